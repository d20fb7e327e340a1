"""The class archive's plan for one JVM start: make one, use one that fits, never a broken one."""
import json
import os
import time

import pytest

from korvane_local.spark import class_archive
MAGIC = (0xF00BABA8).to_bytes(4, "little")


@pytest.fixture
def archives(tmp_path, monkeypatch):
    monkeypatch.setenv(class_archive.DIR_ENV, str(tmp_path / "class archive é"))
    monkeypatch.delenv(class_archive.ENABLED_ENV, raising=False)
    return tmp_path / "class archive é"


def _made(contents=MAGIC + b"classes"):
    """A first start whose JVM wrote ``contents`` and exited cleanly; returns the archive."""
    plan = class_archive.prepare()
    assert plan.state == "making"
    plan.pending.write_bytes(contents)
    assert plan.finish(clean_exit=True)
    return plan.archive


def test_a_first_start_makes_the_archive_and_the_next_one_uses_it(archives):
    first = class_archive.prepare()
    assert first.state == "making" and first.pending.parent == archives
    assert first.options == ["-XX:ArchiveClassesAtExit=%s" % first.pending] + class_archive.QUIET
    assert first.archive.name.startswith("spark-") and first.archive.suffix == ".jsa"
    pending = first.pending
    pending.write_bytes(MAGIC + b"classes")
    assert first.finish(clean_exit=True) and not pending.exists()
    assert class_archive.fits(first.archive)
    second = class_archive.prepare()
    assert second.state == "used" and second.pending is None
    assert second.options == ["-XX:SharedArchiveFile=%s" % first.archive] + class_archive.QUIET
    assert second.finish() is False


@pytest.mark.parametrize("clean_exit,contents", [(False, MAGIC + b"half"), (True, b"")],
                         ids=["killed while writing", "nothing written"])
def test_a_part_file_is_thrown_away(archives, clean_exit, contents):
    plan = class_archive.prepare()
    pending = plan.pending
    pending.write_bytes(contents)
    assert plan.finish(clean_exit=clean_exit) is False
    assert not pending.exists() and not plan.archive.exists()
    assert class_archive.prepare().state == "making"


def test_a_jvm_that_wrote_nothing_leaves_nothing(archives):
    plan = class_archive.prepare()
    assert plan.finish() is False and list(archives.iterdir()) == []


def _other_magic(archive):
    archive.write_bytes(b"\0\0\0\0" + archive.read_bytes()[4:])


def _grown(archive):
    with open(str(archive), "ab") as stream:
        stream.write(b"more")


def _touched(archive):
    later = time.time() + 10
    os.utime(str(archive), (later, later))


def _no_record(archive):
    archive.with_suffix(".json").unlink()


def _garbage_record(archive):
    archive.with_suffix(".json").write_text('{"size": ')


def _no_archive(archive):
    archive.unlink()


@pytest.mark.parametrize("damage", [_other_magic, _grown, _touched, _no_record, _garbage_record,
                                    _no_archive], ids=lambda f: f.__name__.strip("_"))
def test_an_archive_that_does_not_fit_is_removed_and_made_again(archives, damage):
    archive = _made()
    damage(archive)
    assert not class_archive.fits(archive)
    plan = class_archive.prepare()
    assert plan.state == "did not fit"
    assert not archive.exists() and not archive.with_suffix(".json").exists()
    assert plan.options[0] == "-XX:ArchiveClassesAtExit=%s" % plan.pending


def test_another_jdk_has_an_archive_of_its_own(archives, tmp_path, monkeypatch, fake_java):
    archive = _made()
    monkeypatch.setenv("JAVA_HOME", str(fake_java(tmp_path / "other jdk")))
    plan = class_archive.prepare()
    assert plan.state == "making" and plan.archive != archive and archive.exists()


def test_another_checkouts_class_path_has_an_archive_of_its_own(archives, tmp_path, monkeypatch):
    # Two checkouts on one virtual environment: the JVM refuses an archive of the other's jar.
    archive = _made()
    other = tmp_path / "other checkout" / "korvane-own-files.jar"
    other.parent.mkdir()
    other.write_bytes(b"PK")
    monkeypatch.setenv("KORVANE_OWN_FILES_JAR", str(other))
    plan = class_archive.prepare()
    assert plan.state == "making" and plan.archive != archive and archive.exists()
    monkeypatch.delenv("KORVANE_OWN_FILES_JAR")
    assert class_archive.prepare().archive == archive


@pytest.mark.parametrize("setting", ["off", "no making", "unwritable"])
def test_no_archive_options_when_archives_are_off_or_cannot_be_made(archives, tmp_path,
                                                                   monkeypatch, setting):
    if setting == "off":
        monkeypatch.setenv(class_archive.ENABLED_ENV, "0")
        plan = class_archive.prepare()
    elif setting == "no making":
        plan = class_archive.prepare(make=False)
    else:
        (tmp_path / "a file").write_text("")
        monkeypatch.setenv(class_archive.DIR_ENV, str(tmp_path / "a file" / "cds"))
        plan = class_archive.prepare()
    assert plan.state == "off" and plan.options == [] and plan.pending is None
    assert plan.finish() is False


def test_old_part_files_are_removed_new_ones_kept(archives):
    plan = class_archive.prepare()
    old = plan.archive.parent / (plan.archive.name + ".dead0001.tmp")
    new = plan.archive.parent / (plan.archive.name + ".live0001.tmp")
    for path in (old, new):
        path.write_bytes(MAGIC)
    then = time.time() - class_archive.LEFTOVER_AGE_S - 60
    os.utime(str(old), (then, then))
    class_archive.prepare()
    assert not old.exists() and new.exists()


def test_the_record_is_the_archives_size_and_time(archives):
    archive = _made()
    record = json.loads(archive.with_suffix(".json").read_text())
    assert record == {"size": archive.stat().st_size, "mtime_ns": archive.stat().st_mtime_ns}
