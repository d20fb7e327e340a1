"""Nothing that another user could have made is trusted: the warehouse and engine folders, the
state file, the lock and the log folders are the user's own and not writable by others, or refused
in one line before anything is written there or connected to; a client sends its token only to a
port that its own engine JVM holds.

"Another user" is uid 65534 (nobody): root gives it folders and files, and runs its processes.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from korvane_local.base import access, paths
from korvane_local.sessions.session import start_session
from korvane_local.spark import engine
from korvane_local.system import processes

NOBODY = 65534
SYSTEM_PYTHON = shutil.which("python3", path="/usr/bin:/bin")
# Listens on a port of its own choosing, prints it, and counts the connections it is offered.
LISTENER = r"""
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
count = 0
server.settimeout(0.2)
while True:
    try:
        conn, _ = server.accept()
        count += 1
        conn.close()
        with open(sys.argv[1], "w") as out:
            out.write(str(count))
    except socket.timeout:
        pass
"""


def _need_root():
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")


def _give_away(path):
    os.chown(str(path), NOBODY, NOBODY)


@pytest.fixture
def listener(tmp_path):
    """start(as_nobody) -> (port, connections()): a listening process that is not our JVM."""
    started = []

    def start(as_nobody):
        counter = tmp_path / ("connections-%d" % len(started))
        if as_nobody:
            _need_root()
            if SYSTEM_PYTHON is None:
                pytest.skip("no system python3 for another user to run")
            folder = tmp_path / ("nobody-%d" % len(started))
            folder.mkdir(mode=0o777)
            folder.chmod(0o777)
            counter = folder / "connections"
            command, kwargs = [SYSTEM_PYTHON, "-c", LISTENER, str(counter)], {"user": NOBODY,
                                                                             "group": NOBODY,
                                                                             "extra_groups": []}
        else:
            command, kwargs = [sys.executable, "-c", LISTENER, str(counter)], {}
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **kwargs)
        started.append(process)
        port = int(process.stdout.readline())

        def connections():
            time.sleep(0.5)  # an accept in flight is counted
            return int(counter.read_text()) if counter.exists() else 0

        return port, process, connections

    yield start
    for process in started:
        process.kill()
        process.wait()


def _state(port, pid=None):
    pid = pid or os.getpid()
    start = processes.start_time(pid)
    return {"url": "sc://127.0.0.1:%d" % port, "remote": "sc://localhost:%d/;token=secret" % port,
            "port": port, "pid": pid, "pid_start": start, "jvm_pid": pid, "jvm_start": start,
            "started": time.time(), "idle_timeout": 60, "master": "local[*]", "version": "x"}


def _write_raw_state(home, state, mode=0o600):
    path = engine.state_path(home)
    path.write_text(json.dumps(state))
    path.chmod(mode)
    return path


def _nothing_in(folder):
    return sorted(os.listdir(str(folder))) == []


# --- the warehouse folder ------------------------------------------------------------------------

def _warehouse(tmp_path, how):
    home = tmp_path / "open" / "wh"
    home.parent.mkdir()
    home.parent.chmod(0o755)
    if how == "link to another user's folder":
        target = tmp_path / "theirs"
        target.mkdir(mode=0o700)
        _need_root()
        _give_away(target)
        home.symlink_to(target)
        return home, target
    home.mkdir()
    mode = {"another user's, 0777": 0o777, "own, 0777": 0o777, "own, 0770": 0o770,
            "own, 0702": 0o702, "another user's, 0700": 0o700}[how]
    home.chmod(mode)
    if how.startswith("another user's"):
        _need_root()
        _give_away(home)
    return home, home


UNTRUSTED_WAREHOUSES = ["another user's, 0777", "another user's, 0700", "own, 0777", "own, 0770",
                        "own, 0702", "link to another user's folder"]


@pytest.mark.parametrize("how", UNTRUSTED_WAREHOUSES)
def test_a_warehouse_folder_another_user_made_or_may_change_is_refused(tmp_path, how):
    home, folder = _warehouse(tmp_path, how)
    with pytest.raises(access.UntrustedPath) as refused:
        start_session(home=str(home))
    text = str(refused.value)
    assert "\n" not in text and "the warehouse folder %s" % folder in text
    assert ("chmod go-w" in text) == how.startswith("own"), text
    assert _nothing_in(folder)


@pytest.mark.parametrize("how", ["another user's, 0777", "own, 0777"])
def test_the_main_job_refuses_such_a_folder_in_one_line_before_anything_is_written(tmp_path, how):
    home, folder = _warehouse(tmp_path, how)
    env = dict(os.environ, KORVANE_SKIP_SETUP="1")
    done = subprocess.run([sys.executable, "-m", "korvane_local.demo", "--warehouse", str(home),
                           "--table", "t"], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 2, done.stdout + done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "the warehouse folder %s" % folder in lines[0], done.stderr
    assert _nothing_in(folder)


def test_a_folder_of_ones_own_that_others_may_only_read_is_used(tmp_path):
    home = tmp_path / "mine"
    home.mkdir()
    home.chmod(0o755)
    assert access.private_dir(home, "the warehouse folder") == str(home)
    access.private_dir(engine.engine_dir(home))
    engine.write_state(home, _state(1))
    assert engine.read_state(home)["port"] == 1


# --- the engine folder and its state file --------------------------------------------------------

@pytest.mark.parametrize("forgery", ["another user's engine folder", "another user's state file",
                                     "a state file others may write", "a link as state file"])
def test_a_forged_state_file_is_refused_and_nothing_is_sent_to_its_port(tmp_path, listener,
                                                                        forgery):
    port, _, connections = listener(as_nobody=forgery.startswith("another"))
    home = tmp_path / "wh"
    folder = engine.engine_dir(home)
    access.private_dir(folder)
    state = _state(port)
    if forgery == "another user's engine folder":
        _write_raw_state(home, state)
        _give_away(engine.state_path(home))
        _give_away(folder)
        what = "the engine folder %s" % folder
    elif forgery == "another user's state file":
        _give_away(_write_raw_state(home, state, 0o644))
        what = "the engine's state file"
    elif forgery == "a state file others may write":
        _write_raw_state(home, state, 0o666)
        what = "chmod go-w"
    else:
        elsewhere = _write_raw_state(home, state)
        elsewhere.rename(tmp_path / "elsewhere.json")
        engine.state_path(home).symlink_to(tmp_path / "elsewhere.json")
        what = "symbolic link"
    with pytest.raises(access.UntrustedPath) as refused:
        start_session(home=str(home))
    assert what in str(refused.value) and "\n" not in str(refused.value)
    assert connections() == 0
    assert not (folder / "clients").exists()  # no lease: nothing written there


def test_a_state_naming_another_users_processes_is_no_engine(tmp_path):
    _need_root()
    sleeper = subprocess.Popen(["sleep", "60"], user=NOBODY, group=NOBODY, extra_groups=[])
    try:
        home = tmp_path / "wh"
        access.private_dir(engine.engine_dir(home))
        engine.write_state(home, _state(1, pid=sleeper.pid))
        assert processes.alive(sleeper.pid, engine.read_state(home)["pid_start"])
        assert engine.running(home) is None
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.parametrize("holder", ["another user's process", "another process of ours",
                                    "nobody"])
def test_a_client_connects_only_to_a_port_its_engines_jvm_holds(tmp_path, listener, holder):
    if holder == "nobody":
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        connections = None
    else:
        port, _, connections = listener(as_nobody=holder == "another user's process")
    home = tmp_path / "wh"
    access.private_dir(engine.engine_dir(home))
    engine.write_state(home, _state(port))  # ours, naming this live process as its JVM
    with pytest.raises(engine.EngineError) as refused:
        start_session(home=str(home))
    text = str(refused.value)
    assert "not a port held by its JVM (PID %d)" % os.getpid() in text and "secret" not in text
    if connections is not None:
        assert connections() == 0
    assert not (engine.engine_dir(home) / "clients").exists()


# --- the log folder of a session on another machine's server -------------------------------------

@pytest.mark.parametrize("made_by", ["another user", "a symbolic link", "a folder others may write"])
def test_a_remote_session_refuses_a_log_folder_another_user_made(tmp_path, monkeypatch, listener,
                                                                   made_by):
    port, _, connections = listener(as_nobody=False)
    monkeypatch.setattr(paths.tempfile, "gettempdir", lambda: str(tmp_path))
    folder = tmp_path / ("korvane-logs-%d" % os.getuid())
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if made_by == "a symbolic link":
        folder.symlink_to(elsewhere)
    else:
        folder.mkdir()
        folder.chmod(0o777)
        if made_by == "another user":
            _need_root()
            _give_away(folder)
    with pytest.raises(access.UntrustedPath) as refused:
        start_session(remote="sc://localhost:%d" % port)
    assert "the log folder %s" % folder in str(refused.value)
    assert connections() == 0
    assert _nothing_in(elsewhere) and (made_by == "a symbolic link" or _nothing_in(folder))


@pytest.mark.parametrize("planted", ["a link", "a file of another user's"])
def test_new_files_are_not_made_through_what_was_planted_where_they_go(tmp_path, planted):
    target = tmp_path / "target"
    target.write_text("theirs")
    path = tmp_path / "new.log"
    if planted == "a link":
        path.symlink_to(target)
    else:
        _need_root()
        path.write_text("theirs")
        _give_away(path)
    with pytest.raises(OSError):
        os.close(access.open_new(path))
    with pytest.raises(OSError):
        os.close(access.open_private(path))
    assert target.read_text() == "theirs"
