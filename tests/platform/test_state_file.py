"""The engine's state file: what a live engine wrote is found, a damaged one or one that names
ended (or reused) processes is none."""
import json
import os
import stat
import subprocess

import pytest

from korvane_local.base import access
from korvane_local.spark import engine
from korvane_local.system import processes
def _dead_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def _state(**changes):
    me = os.getpid()
    state = {"url": "sc://localhost:1/;token=t", "pid": me, "pid_start": processes.start_time(me),
             "jvm_pid": me, "jvm_start": processes.start_time(me), "started": 1.0,
             "idle_timeout": 60}
    state.update(changes)
    return state


@pytest.fixture
def home(tmp_path):
    access.private_dir(engine.engine_dir(tmp_path))
    return tmp_path


@pytest.mark.parametrize("content", [
    None, b"", b'{"url": "sc://127.0', b"\x00\xffnot json", b"1", b"null", b'["pid"]', b'"x"',
], ids=["no file", "empty", "partial", "garbage", "a number", "null", "a list", "a string"])
def test_a_damaged_state_file_is_no_state(home, content):
    if content is not None:
        engine.state_path(home).write_bytes(content)
    assert engine.read_state(home) is None
    assert engine.running(home) is None


@pytest.mark.parametrize("changes", [
    {"pid": "dead"}, {"jvm_pid": "dead"}, {"pid_start": 1}, {"jvm_start": 1}, {"pid": None},
    {"jvm_pid": 0}, {"stopping": True},
], ids=["supervisor ended", "JVM ended", "supervisor PID reused", "JVM PID reused",
        "no supervisor PID", "no JVM PID", "stopping"])
def test_a_state_naming_no_live_engine_is_not_running(home, changes):
    changes = {k: _dead_pid() if v == "dead" else v for k, v in changes.items()}
    state = _state(**changes)
    engine.write_state(home, state)
    assert engine.read_state(home) == state
    assert engine.running(home) is None


def test_a_live_engines_state_is_running(home):
    engine.write_state(home, _state())
    assert engine.running(home) == _state()


def test_the_state_is_written_whole_and_for_its_owner_alone(home):
    path = engine.state_path(home)
    path.write_text("{}")
    os.chmod(str(path), 0o644)
    engine.write_state(home, _state(url="sc://localhost:2/;token=secret"))
    assert json.loads(path.read_text()) == _state(url="sc://localhost:2/;token=secret")
    assert stat.S_IMODE(os.stat(str(path)).st_mode) == 0o600
    assert sorted(os.listdir(str(engine.engine_dir(home)))) == ["engine.json"]


def test_the_client_url_holds_the_token():
    assert engine.client_url({"url": "sc://localhost:1", "remote": "sc://localhost:1/;token=t"}) \
        == "sc://localhost:1/;token=t"
    assert engine.client_url({"url": "sc://localhost:1"}) == "sc://localhost:1"


@pytest.mark.parametrize("state, earlier", [
    ({"pid": 1, "pid_start": 1_234_567}, True),                     # clock ticks since boot
    ({"pid": 1, "pid_start": processes.start_time(os.getpid())}, False),
    ({"pid": 1}, False), ({}, False), (None, False), ({"pid_start": "x"}, False),
])
def test_a_state_file_of_an_earlier_version_is_told_apart(state, earlier):
    assert engine.state.of_an_earlier_version(state) is earlier


def test_an_engine_of_an_earlier_version_is_replaced(monkeypatch, home):
    from korvane_local.spark.engine import control

    holders = [{"kind": "engine", "pid": 4242, "since": 1.0}, None]
    stopped, spawned = [], []
    monkeypatch.setattr(control, "running", lambda home=None: None)
    monkeypatch.setattr(control, "held_by", lambda home: holders.pop(0))
    monkeypatch.setattr(control, "read_state", lambda home: {"pid": 4242, "pid_start": 99})
    monkeypatch.setattr(control, "stop", lambda home=None: stopped.append(home))
    monkeypatch.setattr(control, "_spawn", lambda home, settings, env: spawned.append(home))
    monkeypatch.setattr(control, "_read_handshake",
                        lambda process, deadline: {"ready": {"pid": 1}})
    assert control.ensure(home, timeout=5) == ({"pid": 1}, True)
    assert len(stopped) == 1 and len(spawned) == 1
