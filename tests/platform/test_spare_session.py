"""The engine's spare session: claimed by one process only, and only a spare of the engine that runs;
made again after a claim and replaced before Connect would drop it. No JVM: the sessions here are
stand-ins that record what was done to them."""
import json
import os
import stat
import threading

import pytest

from korvane_local.spark.engine import spare
from korvane_local.spark.engine.state import engine_dir

# Turns a hang into a failure; never a measure.
HANG_S = 30

STATE = {"remote": "sc://localhost:1234/;token=t", "port": 1234, "jvm_pid": 4321}


class FakeClient:
    def __init__(self, session_id):
        self._server_session_id = "engine-" + session_id


class FakeSession:
    def __init__(self, session_id, log):
        self.session_id = session_id
        self.client = FakeClient(session_id)
        self.release_session_on_close = True
        self.log = log

    def stop(self):
        self.log.append(("stop", self.session_id, self.release_session_on_close))


def write_spare(home, name, **changes):
    folder = spare.spare_dir(home)
    folder.mkdir(parents=True, exist_ok=True)
    record = {"session_id": name, "server_session": "engine-" + name, "user_id": spare.user_id(), "made": 0,
              "jvm_pid": STATE["jvm_pid"], "port": STATE["port"]}
    record.update(changes)
    (folder / name).write_text(json.dumps(record))


@pytest.mark.parametrize("changes, claimed", [
    ({}, True),
    ({"jvm_pid": 1}, False),         # made by an earlier engine
    ({"port": 1}, False),
    ({"user_id": "someone-else"}, False),  # Connect keys sessions by user too
    ({"session_id": "other"}, False),  # a file that does not name itself
])
def test_a_spare_is_claimed_once_and_only_by_a_client_of_its_engine(tmp_path, changes, claimed):
    write_spare(tmp_path, "s1", **changes)
    url = spare.claim(tmp_path, STATE)
    assert url == (("sc://localhost:1234/;token=t;session_id=s1", "engine-s1") if claimed
                   else None)
    # Claimed, it is gone; another's stays for its own.
    assert [p.name for p in spare.spare_dir(tmp_path).iterdir()] == ([] if claimed else ["s1"])
    assert spare.claim(tmp_path, STATE) is None


def test_a_damaged_file_or_no_folder_gives_no_spare(tmp_path):
    assert spare.claim(tmp_path, STATE) is None
    folder = spare.spare_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "broken").write_text("{not json")
    (folder / ".s2.new").write_text("{}")  # still being written
    write_spare(tmp_path, "s3")
    assert spare.claim(tmp_path, STATE)[0].endswith(";session_id=s3")
    assert sorted(p.name for p in folder.iterdir()) == [".s2.new", "broken"]


def test_of_many_processes_claiming_at_once_one_gets_the_spare(tmp_path):
    write_spare(tmp_path, "only")
    got, start = [], threading.Barrier(8)

    def one():
        start.wait(HANG_S)
        got.append(spare.claim(tmp_path, STATE))

    threads = [threading.Thread(target=one) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(HANG_S)
    assert got.count(None) == 7
    assert [g for g in got if g] == [("sc://localhost:1234/;token=t;session_id=only", "engine-only")]


def spares(tmp_path, warm, **kwargs):
    log, lines = [], []
    keeper = spare.Spares(tmp_path, STATE, lines.append, warm=warm, **kwargs)
    keeper._connect = lambda session_id: FakeSession(session_id, log)
    return keeper, log, lines


def wait_for(condition):
    done = threading.Event()
    for _ in range(int(HANG_S / 0.05)):
        if condition():
            return
        done.wait(0.05)
    raise AssertionError("not within %d s" % HANG_S)


def test_a_spare_is_warmed_kept_open_on_the_engine_and_private(tmp_path):
    warmed = []
    keeper, log, _ = spares(tmp_path, lambda spark, folder: warmed.append((spark, folder)))
    path = keeper._make()
    spark, folder = warmed[0]
    assert folder == str(engine_dir(tmp_path) / "spare-warm-up")
    # Closed on this side without ending the session on the engine.
    assert log == [("stop", spark.session_id, False)]
    assert path.name == spark.session_id
    record = json.loads(path.read_text())
    # What the claimant checks the engine's session against.
    assert record["session_id"] == spark.session_id
    assert record["server_session"] == "engine-" + spark.session_id
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700


def test_a_failed_warm_up_ends_its_session_and_leaves_no_spare(tmp_path):
    def fails(spark, folder):
        raise RuntimeError("the engine has gone")

    keeper, log, _ = spares(tmp_path, fails)
    with pytest.raises(RuntimeError):
        keeper._make()
    assert [(what, released) for what, _, released in log] == [("stop", True)]
    assert list(spare.spare_dir(tmp_path).glob("*")) == []


def listed(home):
    """The spares on offer; not one being written (a dot file until it is whole)."""
    return sorted(n for n in os.listdir(spare.spare_dir(home)) if not n.startswith("."))


def test_a_claimed_spare_is_made_again_and_an_old_one_replaced(tmp_path):
    keeper, log, lines = spares(tmp_path, lambda spark, folder: None, pause=0.0)
    left = engine_dir(tmp_path) / "spare-warm-up" / "_delta_log"
    left.mkdir(parents=True)  # an earlier engine's commits: the table starts anew
    write_spare(tmp_path, "earlier-engine", jvm_pid=1)
    keeper.start()
    assert not left.parent.exists()
    assert "earlier-engine" not in listed(tmp_path)
    try:
        wait_for(lambda: len(listed(tmp_path)) == 1)
        first = spare.claim(tmp_path, STATE)
        assert first
        wait_for(lambda: len(listed(tmp_path)) == 1)
        assert spare.claim(tmp_path, STATE) not in (None, first)
        # One past its age: released on the engine (a stop that ends it) and replaced.
        wait_for(lambda: len(listed(tmp_path)) == 1)
        old = listed(tmp_path)[0]
        keeper._max_age = 0.0
        wait_for(lambda: ("stop", old, True) in log)
        keeper._max_age = spare.MAX_AGE_S
        wait_for(lambda: listed(tmp_path) not in ([], [old]))
    finally:
        keeper.cancel()
        keeper.join(HANG_S)
    assert not keeper._thread.is_alive()
    assert lines == []


def test_three_failures_in_a_row_end_the_keeper_and_say_so(tmp_path, monkeypatch):
    def fails(spark, folder):
        raise RuntimeError("no engine\nsecond line")

    keeper, _, lines = spares(tmp_path, fails)
    monkeypatch.setattr(keeper._cancelled, "wait", lambda timeout=None: False)
    keeper.start()
    keeper.join(HANG_S)
    assert not keeper._thread.is_alive()
    assert lines == ["spare session failed: no engine"] * 3


@pytest.mark.parametrize("value, on", [(None, True), ("1", True), ("0", False), (" 0 ", False)])
def test_the_spare_can_be_turned_off(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv(spare.SPARE_ENV, raising=False)
    else:
        monkeypatch.setenv(spare.SPARE_ENV, value)
    assert spare.enabled() is on
