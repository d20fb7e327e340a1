"""A failed write's own files removed against the table's Delta log: what a commit refers to stays."""
import json
import os
import subprocess
import time
from pathlib import Path
from urllib.parse import quote

import pytest

from korvane_local.spark import own_files
from korvane_local.system import processes
def _commit(table, version, *paths, garbage=False):
    lines = [json.dumps({"commitInfo": {"operation": "WRITE"}})]
    lines += [json.dumps({"add": {"path": path, "size": 1}}) for path in paths]
    if garbage:  # a line cut short
        lines.append('{"add": {"path": "part-')
    log = table / "_delta_log"
    log.mkdir(parents=True, exist_ok=True)
    (log / ("%020d.json" % version)).write_text("\n".join(lines) + "\n")


def _file(path, size=3):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)
    return path


@pytest.fixture
def table(tmp_path):
    """A table with two commits: a relative path, and an absolute URL with an escaped space."""
    root = tmp_path / "wh" / "towns"
    _file(root / "part-0.parquet")
    _file(root / "city=Évora" / "part-1 x.parquet")
    _commit(root, 0, "part-0.parquet")
    _commit(root, 1, "file:" + quote(str(root / "city=Évora" / "part-1 x.parquet")), garbage=True)
    return root


def _listed(tmp_path, *paths):
    listing = tmp_path / "write.files"
    listing.write_text("".join("%s\n" % p for p in paths))
    return listing


def test_only_files_no_commit_refers_to_are_removed(tmp_path, table):
    committed = [table / "part-0.parquet", table / "city=Évora" / "part-1 x.parquet"]
    mine = _file(table / "part-2.parquet", size=5)
    crc = _file(table / ".part-2.parquet.crc", size=2)
    outside = _file(tmp_path / "scratch" / "spill.bin", size=7)  # in no Delta table
    listing = _listed(tmp_path, *committed, mine, mine, outside, tmp_path / "never made",
                      "relative/ignored.parquet")
    assert own_files.remove_listed(listing) == (2, 5 + 2 + 7)
    assert all(path.exists() for path in committed)
    assert not mine.exists() and not crc.exists() and not outside.exists()


@pytest.mark.parametrize("content", [None, "", "\n\n"], ids=["no list", "empty", "blank lines"])
def test_an_empty_or_missing_list_removes_nothing(tmp_path, table, content):
    listing = tmp_path / "write.files"
    if content is not None:
        listing.write_text(content)
    assert own_files.remove_listed(listing) == (0, 0)
    assert (table / "part-0.parquet").exists()


def _folders(root):
    return sorted(str(Path(folder).relative_to(root.parent)) for folder, _, _ in os.walk(str(root)))


@pytest.mark.parametrize("committed,other", [(False, False), (False, True), (True, True)],
                         ids=["first write", "first write beside another", "overwrite"])
def test_a_failed_write_leaves_no_empty_folder_it_made(tmp_path, committed, other):
    """A first write leaves nothing of the table; an overwrite its empty partitions only, while
    what the table had before (Delta's own folders, an empty partition of an earlier commit)
    and another writer's files stay."""
    root = tmp_path / "wh" / "towns"
    log = root / "_delta_log"
    (log / "_staged_commits").mkdir(parents=True)
    before = []
    if committed:
        _file(root / "part-0.parquet")
        _commit(root, 0, "part-0.parquet")
        (root / "city=Old").mkdir()
        old = time.time() - 3600
        for folder in (root / "city=Old", log / "_staged_commits"):
            os.utime(str(folder), (old, old))
        before = _folders(root)
    since = time.time()
    mine = [_file(root / "city=Faro" / "part-1.parquet"),
            _file(root / "city=Porto" / "sub=1" / "part-2.parquet")]
    if other:
        _file(root / "city=Beja" / "part-9-another-writer.parquet")
        before = sorted(set(before + ["towns", "towns/city=Beja"]))

    assert own_files.remove_listed(_listed(tmp_path, *mine), since=since) == (2, 6)
    assert (_folders(root) if root.exists() else []) == before
    assert root.parent.is_dir()


def test_a_commit_older_than_the_write_does_not_keep_its_files(tmp_path, table):
    # A commit cannot refer to a file of a write that began after it.
    mine = _file(table / "part-3.parquet")
    _commit(table, 2, "part-3.parquet")
    old = time.time() - 3600
    os.utime(str(table / "_delta_log" / ("%020d.json" % 2)), (old, old))
    assert own_files.remove_listed(_listed(tmp_path, mine), since=time.time()) == (1, 3)
    assert own_files.remove_listed(_listed(tmp_path, table / "part-0.parquet"), since=0) == (0, 0)


def _dead_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


@pytest.mark.parametrize("owner,swept", [
    ("ended", True),
    ("running", False),
    ("a reused PID", True),
    ("not a list's name", False),
])
def test_sweep_removes_the_files_of_writes_whose_jvm_has_ended(tmp_path, table, owner, swept):
    home = tmp_path
    mine = _file(table / "part-9.parquet")
    me = os.getpid()
    names = {
        "ended": "%d-%s-%d-abc.files" % (_dead_pid(), "12345", 1000 * time.time()),
        "running": "%d-%s-%d-abc.files" % (me, processes.start_time(me), 1000 * time.time()),
        "a reused PID": "%d-%s-%d-abc.files" % (me, "1", 1000 * time.time()),
        "not a list's name": "notes-x.files",
    }
    folder = home / own_files.LISTS
    folder.mkdir(parents=True)
    listing = folder / names[owner]
    listing.write_text("%s\n%s\n" % (mine, table / "part-0.parquet"))
    assert own_files.sweep(home) == ((1, 3) if swept else (0, 0))
    assert mine.exists() is not swept and listing.exists() is not swept
    assert (table / "part-0.parquet").exists()


def test_sweep_without_lists(tmp_path):
    assert own_files.sweep(tmp_path) == (0, 0)


@pytest.mark.parametrize("classes, settings", [
    # A jar built from the sources of this checkout.
    ((own_files.CLASS, own_files.CONTEXT_CLASS),
     {"spark.hadoop.fs.file.impl": own_files.CLASS,
      "spark.hadoop.fs.AbstractFileSystem.file.impl": own_files.CONTEXT_CLASS}),
    # Built before the checkout was updated: Spark is not told of a class it cannot load.
    ((own_files.CLASS,), {"spark.hadoop.fs.file.impl": own_files.CLASS}),
    ((), {}),
])
def test_only_the_classes_the_jar_holds_are_named_to_spark(tmp_path, monkeypatch, classes,
                                                           settings):
    import zipfile

    path = tmp_path / "own-files.jar"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        for name in classes:
            archive.writestr(name.replace(".", "/") + ".class", b"\xca\xfe\xba\xbe")
    monkeypatch.setenv(own_files.JAR_ENV, str(path))
    conf = dict(own_files.with_settings([("spark.master", "local[2]")]))
    assert {k: v for k, v in conf.items() if k.startswith("spark.hadoop.")} == settings
    assert (conf.get("spark.driver.extraClassPath") == str(path)) == bool(settings)
    assert (own_files.jar() == str(path)) == bool(settings)


@pytest.mark.parametrize("classes, master, asked, listeners", [
    ((own_files.CLASS, own_files.CONTEXT_CLASS, own_files.NEXT_SNAPSHOT_CLASS), "local[2]", None,
     own_files.NEXT_SNAPSHOT_CLASS),
    # The caller's own listeners stay, first; the engine's is named once.
    ((own_files.CLASS, own_files.CONTEXT_CLASS, own_files.NEXT_SNAPSHOT_CLASS), "local[2]",
     "a.Mine, b.Theirs", "a.Mine, b.Theirs,%s" % own_files.NEXT_SNAPSHOT_CLASS),
    ((own_files.CLASS, own_files.CONTEXT_CLASS, own_files.NEXT_SNAPSHOT_CLASS), "local[2]",
     " %s" % own_files.NEXT_SNAPSHOT_CLASS, " %s" % own_files.NEXT_SNAPSHOT_CLASS),
    # On a cluster the jar is not on the JVM's class path: Spark would not start on a class it
    # cannot load, and no commit would be told anyway.
    ((own_files.CLASS, own_files.CONTEXT_CLASS, own_files.NEXT_SNAPSHOT_CLASS),
     "spark://127.0.0.1:7077", "a.Mine", "a.Mine"),
    # A jar built before the listener existed.
    ((own_files.CLASS, own_files.CONTEXT_CLASS), "local[2]", "a.Mine", "a.Mine"),
    ((own_files.CLASS, own_files.CONTEXT_CLASS), "local[2]", None, None),
])
def test_the_engine_keeps_the_next_snapshot_ready_where_the_jar_can(tmp_path, monkeypatch, classes,
                                                                    master, asked, listeners):
    import zipfile

    path = tmp_path / "own-files.jar"
    with zipfile.ZipFile(path, "w") as archive:
        for name in classes:
            archive.writestr(name.replace(".", "/") + ".class", b"\xca\xfe\xba\xbe")
    monkeypatch.setenv(own_files.JAR_ENV, str(path))
    conf = [("spark.master", master), ("other", "kept")] + (
        [(own_files.LISTENERS, asked)] if asked is not None else [])
    got = dict(own_files.with_next_snapshot(own_files.with_settings(conf)))
    assert got.get(own_files.LISTENERS) == listeners and got["other"] == "kept"


class _ConnectSession:
    """What ``undo`` asks of a Spark Connect session: no status tracker, a settable conf."""

    class conf:
        @staticmethod
        def unset(key):
            pass

    @property
    def sparkContext(self):
        raise RuntimeError("not on Spark Connect")


def _list_of(tmp_path, jvm):
    own = own_files.OwnFilesList(_ConnectSession(), tmp_path)
    own.path, own.since, own._jvm = tmp_path / "write.files", time.time(), jvm
    own.path.touch()
    return own


def test_a_stopped_write_waits_for_its_tasks_then_removes_what_they_made(tmp_path, table):
    """A task still writing when the call returned makes its file late: it goes once the task
    has marked its end."""
    own = _list_of(tmp_path, (os.getpid(), processes.start_time(os.getpid())))
    early, late = table / "part-8.parquet", table / "part-9.parquet"
    own.path.write_text("+task 7\n%s\n+task 8\n%s\n" % (early, late))
    _file(early)

    def task_goes_on():
        time.sleep(0.5)
        _file(late)
        with open(str(tmp_path / "write.files"), "a") as listing:
            listing.write("-task 7\n-task 8\n")

    import threading
    writer = threading.Thread(target=task_goes_on)
    writer.start()
    try:
        removed = own.undo(settle=10.0, quiet=0.2)
    finally:
        writer.join()
    assert removed == (2, 6) and not early.exists() and not late.exists()
    assert own.path is None and not (tmp_path / "write.files").exists()


@pytest.mark.parametrize("jvm", ["running", "gone"])
def test_a_task_that_never_marks_its_end(tmp_path, table, jvm):
    """Its JVM still running, the list stays for a later sweep; gone, no task can still write."""
    if jvm == "running":
        owner = (os.getpid(), processes.start_time(os.getpid()))
    else:
        ended = subprocess.Popen(["true"])
        ended.wait()
        owner = (ended.pid, "the start of an ended process")
    own = _list_of(tmp_path, owner)
    listing = tmp_path / "write.files"
    stuck = _file(table / "part-9.parquet")
    listing.write_text("+task 3\n%s\n" % stuck)
    assert own.undo(settle=1.0, quiet=0.1) == (1, 3)
    assert not stuck.exists()
    assert listing.exists() == (jvm == "running")
