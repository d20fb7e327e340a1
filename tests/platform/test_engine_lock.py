"""Starting, finding and stopping the warehouse's engine by its lock, with stand-in engines: no JVM.

A stand-in is a small process that does what a supervisor does to the warehouse (takes the
lock, writes its record, writes the state file) at the moments a test chooses.
"""
import json
import os
import shlex
import signal
import subprocess
import sys
import time

import pytest

from integration.processes import wait_until

CALL_TIMEOUT_S = 120

# argv: home, seconds with the lock taken and no record, kind ("-" for none: let go instead),
# seconds before the state file (-1: none), archive state, seconds SIGTERM is ignored.
STAND_IN = r"""
import fcntl, json, os, signal, sys, time
from korvane_local.spark import engine
from korvane_local.system import processes
home, gap, kind, state_after, archive, deaf = sys.argv[1:7]
signal.signal(signal.SIGTERM, signal.SIG_IGN if float(deaf) else signal.SIG_DFL)
os.makedirs(home, exist_ok=True)
fd = os.open(os.path.join(home, "metastore.lock"), os.O_RDWR | os.O_CREAT)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(float(gap))
if kind == "-":
    os.close(fd)
    sys.stdin.read()
    sys.exit(0)
os.ftruncate(fd, 0)
os.pwrite(fd, json.dumps({"kind": kind, "pid": os.getpid(), "since": time.time()}).encode(), 0)
if float(state_after) >= 0:
    time.sleep(float(state_after))
    me = os.getpid()
    engine.engine_dir(home).mkdir(parents=True, exist_ok=True)
    engine.write_state(home, {"url": "sc://127.0.0.1:1", "pid": me,
                               "pid_start": processes.start_time(me), "jvm_pid": me,
                               "jvm_start": processes.start_time(me), "started": time.time(),
                               "idle_timeout": 60, "archive": archive})
if float(deaf):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    deadline = time.monotonic() + float(deaf)
    while time.monotonic() < deadline:
        time.sleep(0.05)
    sys.exit(0)
sys.stdin.read()
"""


def stand_in(home, gap=0.0, kind="engine", state_after=-1.0, archive="used", deaf=0.0,
             stale=None):
    """A process holding ``home``'s lock as described; returns once it has the lock."""
    os.makedirs(str(home), exist_ok=True)
    if stale is not None:  # the record a previous holder left
        (home / "metastore.lock").write_text(json.dumps(stale))
    process = subprocess.Popen([sys.executable, "-c", STAND_IN, str(home), str(gap), kind,
                                str(state_after), archive, str(deaf)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "locked\n"
    return process


@pytest.fixture
def processes():
    started = []
    yield started
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()


def engine_cli(home, *words):
    return subprocess.run([sys.executable, "-m", "korvane_local.engine", *words, "--warehouse",
                           str(home)], capture_output=True, text=True, timeout=CALL_TIMEOUT_S)


def dead_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


@pytest.mark.parametrize("case", ["record written late", "let go", "a gone holder's record"])
def test_a_record_being_written_is_waited_for_never_taken_for_another_holder(tmp_path, processes,
                                                                            case):
    from korvane_local.system.lock import WarehouseInUse, WarehouseLock

    home = tmp_path / "home"
    stale = {"kind": "classic", "pid": dead_pid(), "since": 1.0} if "gone" in case else None
    holder = stand_in(home, gap=1.5, kind="-" if case == "let go" else "connect", stale=stale)
    processes.append(holder)
    if case == "let go":
        lock = WarehouseLock(home).acquire("classic")
        assert json.loads((home / "metastore.lock").read_text())["pid"] == os.getpid()
        lock.release()
        return
    with pytest.raises(WarehouseInUse) as refused:
        WarehouseLock(home).acquire("classic")
    assert refused.value.holder["pid"] == holder.pid and refused.value.holder["kind"] == "connect"
    assert "a Spark Connect server (PID %d" % holder.pid in str(refused.value)


ENSURE = r"""
import json, sys
from korvane_local.spark import engine
from korvane_local.system import processes
state, started = engine.ensure(sys.argv[1], timeout=60)
print(json.dumps({"pid": state["pid"], "started": started}))
"""


def test_starters_wait_for_an_engine_whose_lock_record_is_not_written_yet(tmp_path, processes):
    home = tmp_path / "home"
    # An engine starting: the lock taken, its record a moment later, its state file later still.
    starting = stand_in(home, gap=1.5, kind="engine", state_after=2.0)
    processes.append(starting)
    starters = [subprocess.Popen([sys.executable, "-c", ENSURE, str(home)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(6)]
    processes.extend(starters)
    for starter in starters:
        out, err = starter.communicate(timeout=CALL_TIMEOUT_S)
        assert starter.returncode == 0, err
        assert json.loads(out) == {"pid": starting.pid, "started": False}


@pytest.mark.parametrize("damage", [None, b"", b'{"url": "sc://127.0', b"\x00\xffnot json"],
                         ids=["no state file", "empty", "partial", "garbage"])
def test_status_and_stop_find_an_engine_by_its_lock(tmp_path, processes, damage):
    from korvane_local.spark import engine
    home = tmp_path / "home"
    holder = stand_in(home)  # an engine that has not written its state file (yet)
    processes.append(holder)
    if damage is not None:
        engine.engine_dir(home).mkdir(parents=True)
        engine.state_path(home).write_bytes(damage)
    status = engine_cli(home, "status")
    assert status.returncode == 0, status.stderr
    assert status.stdout.startswith("The engine of warehouse %s (PID %d) is starting"
                                    % (home, holder.pid)), status.stdout
    stopped = engine_cli(home, "stop")
    assert stopped.returncode == 0, stopped.stderr
    assert "Engine stopped after" in stopped.stdout and "PID %d" % holder.pid in stopped.stdout
    assert holder.wait(timeout=CALL_TIMEOUT_S) == -signal.SIGTERM


def test_a_lock_record_naming_a_later_process_is_no_engine(tmp_path, processes):
    from korvane_local.spark import engine
    home = tmp_path / "home"
    # A lock held by a process whose record names a PID now used by a process started later.
    later = subprocess.Popen(["sleep", "600"])
    processes.append(later)
    keeper = stand_in(home, gap=30, kind="classic")
    processes.append(keeper)
    (home / "metastore.lock").write_text(json.dumps({"kind": "engine", "pid": later.pid,
                                                     "since": time.time() - 3600}))
    assert engine.from_lock(home) is None
    assert engine.stop(home) is None
    assert later.poll() is None


@pytest.mark.parametrize("archive, line", [
    ("making", "Waiting for the engine to write its class archive"),
    ("used", "Waiting for the engine to stop..."),
])
def test_stop_says_what_it_waits_for(tmp_path, processes, archive, line):
    home = tmp_path / "home"
    holder = stand_in(home, state_after=0, archive=archive, deaf=3)
    processes.append(holder)
    from korvane_local.spark import engine
    wait_until(lambda: engine.running(home) is not None, "running", CALL_TIMEOUT_S,
               interval=0.05)
    stopped = engine_cli(home, "stop")
    assert stopped.returncode == 0, stopped.stderr
    lines = stopped.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith(line) and lines[1].startswith("Engine stopped")


def test_the_stop_hint_runs_from_anywhere(tmp_path):
    from korvane_local.base.paths import stop_command

    home = tmp_path / "my wh" / "é"
    hint = stop_command(home)
    words = shlex.split(hint)
    assert os.path.isabs(words[0]) and words[1:] == ["-m", "korvane_local.engine", "stop",
                                                     "--warehouse", str(home)]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = "/usr/bin:/bin"
    ran = subprocess.run(words, cwd="/", env=env, capture_output=True, text=True,
                         timeout=CALL_TIMEOUT_S)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "No engine is running on warehouse %s." % home


@pytest.mark.parametrize("record, answering, said", [
    ({"alive_at": 105.0, "time": 106.0}, None, " during this call"),
    ({"alive_at": 90.0, "time": 95.0}, None, " before this call (at "),
    # Seen alive before the call and dead after its start: when it died is not known.
    ({"alive_at": 99.5, "time": 100.5}, None, ""),
    (None, True, " during this call"),
    (None, False, " before this call"),
    (None, None, ""),
])
def test_a_dead_engine_is_said_to_have_died_during_the_call_only_when_it_did(record, answering,
                                                                           said):
    from korvane_local.sessions.file_route import _when

    text = _when(record, 100.0, answering)
    assert text.startswith(said) and (said or text == "")


def test_a_server_refused_its_temporary_folder_leaves_the_warehouse_unlocked(tmp_path, monkeypatch):
    from korvane_local.base import paths
    from korvane_local.spark.connect_server import ConnectServer
    from korvane_local.system.lock import WarehouseLock

    # The user's folder in the shared temporary folder, made first as a link by someone else.
    monkeypatch.setattr(paths.tempfile, "gettempdir", lambda: str(tmp_path))
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / ("korvane-%d" % os.getuid())).symlink_to(tmp_path / "elsewhere")
    home = tmp_path / "home"
    with pytest.raises(PermissionError):
        ConnectServer(home=home).start()
    WarehouseLock(home).acquire("classic").release()  # WarehouseInUse if the start kept it
    assert os.listdir(str(tmp_path / "elsewhere")) == []
