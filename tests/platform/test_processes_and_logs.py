"""Processes by PID (a reused PID told apart, a zombie ended, who holds a port or a lock), waits
with a deadline, log folders that stay bounded, and where py4j's records go."""
import fcntl
import os
import socket
import stat
import subprocess
import sys
import time

import pytest

from korvane_local.system import logs, processes
from korvane_local.system.waits import wait_until


@pytest.fixture
def child():
    process = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                               stdin=subprocess.PIPE)
    yield process
    process.kill()
    process.wait()


def test_a_process_is_known_by_its_start_and_ends_as_a_zombie(child):
    started = processes.start_time(child.pid)
    assert started is not None and processes.alive(child.pid, started)
    assert processes.exists(child.pid)
    assert not processes.alive(child.pid, started + 1)  # another process with the same PID
    assert processes.started_by(child.pid, time.time())
    assert not processes.started_by(child.pid, time.time() - 3600)  # the PID was taken later
    assert child.pid in processes.children(os.getpid())
    child.stdin.close()
    assert wait_until(lambda: not processes.exists(child.pid), 10)  # a zombie, not reaped yet
    assert processes.start_time(child.pid) is None
    assert not processes.alive(child.pid, started)


@pytest.mark.parametrize("pid", [2 ** 22 + 1, 0, -1])
def test_a_pid_of_no_process(pid):
    assert not processes.exists(pid) if pid > 0 else True
    assert processes.start_time(pid) is None
    assert not processes.alive(pid, 1)
    assert processes.command(pid) == "" and processes.children(pid) == []


def test_who_listens_on_a_port_and_who_holds_a_lock(tmp_path, child):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        assert processes.port_holder(listener.getsockname()[1]) == os.getpid()
    path = tmp_path / "dbex.lck"
    path.write_text("")
    assert processes.metastore_holder(tmp_path) is None
    locker = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_RDWR)\n"
        "fcntl.lockf(fd, fcntl.LOCK_EX); print('locked', flush=True); sys.stdin.read()"),
        str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert locker.stdout.readline() == "locked\n"
        assert processes.metastore_holder(tmp_path) == locker.pid
        assert processes.who(locker.pid).startswith("PID %d, python" % locker.pid)
    finally:
        locker.kill()
        locker.wait()


def test_wait_until_returns_the_first_true_result_or_the_last_at_the_deadline():
    calls = []
    assert wait_until(lambda: calls.append(1) or (len(calls) >= 3 and "done"), 5, 0.01) == "done"
    began = time.monotonic()
    assert wait_until(lambda: None, 0.2, 0.05) is None
    assert 0.2 <= time.monotonic() - began < 2
    assert wait_until(lambda: 0, 30, 0.05, stop=lambda: True) == 0  # nothing left to wait for
    assert wait_until(lambda: "at once", 0) == "at once"


def test_log_folders_keep_the_newest_and_drop_the_old(tmp_path):
    now = time.time()
    for index in range(6):
        path = tmp_path / ("korvane-2026121%d-120000-000-1.log" % index)
        path.write_text("x")
        os.utime(path, (now - index * 60, now - index * 60))
    old = tmp_path / "korvane-20261101-120000-000-1.log"
    old.write_text("x")
    os.utime(old, (now - 30 * 86400, now - 30 * 86400))
    # Other kinds, and a file that is no log of ours, stay.
    for name in ("korvane-run-20261101-120000-000-1.log", "python-20261101-120000-000-1.log",
                 "korvane-notes.log"):
        (tmp_path / name).write_text("x")
        os.utime(tmp_path / name, (now - 30 * 86400, now - 30 * 86400))
    assert logs.prune(str(tmp_path), "korvane", keep=4, days=14, now=now) == 3
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "korvane-20261210-120000-000-1.log", "korvane-20261211-120000-000-1.log",
        "korvane-20261212-120000-000-1.log", "korvane-20261213-120000-000-1.log",
        "korvane-notes.log", "korvane-run-20261101-120000-000-1.log",
        "python-20261101-120000-000-1.log"]


def test_a_failures_log_is_private_and_the_folder_bounded(tmp_path, monkeypatch):
    monkeypatch.setattr(logs, "KEEP_FILES", 3)
    paths = [logs.write_log("failure %d" % n, home=tmp_path) for n in range(5)]
    kept = sorted(os.listdir(tmp_path / "logs"))
    assert len(kept) == 3 and os.path.basename(paths[-1]) in kept
    assert all(os.stat(tmp_path / "logs" / name).st_mode & 0o077 == 0 for name in kept)


def test_a_large_log_is_moved_aside(tmp_path):
    log = tmp_path / "engine.log"
    log.write_text("a" * 100)
    assert not logs.rotate(str(log), limit=1000) and log.exists()
    assert logs.rotate(str(log), limit=100)
    assert not log.exists() and (tmp_path / "engine.log.1").read_text() == "a" * 100


# py4j's call on a connection that the JVM's side reset, in a process where nothing set up logging.
PY4J_LOST_CALL = r"""
import logging, socket, struct, sys, threading

from korvane_local.spark import pyspark_internals
from korvane_local.system import logs
# What start_session() does.
print(logs.to_file(sys.argv[1]))
pyspark_internals.py4j_module_logging_to()
listener = socket.create_server(("127.0.0.1", 0))


def reset_at_first_command():
    connection, _ = listener.accept()
    connection.recv(1024)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


threading.Thread(target=reset_at_first_command, daemon=True).start()
from py4j.java_gateway import GatewayClient

GatewayClient(port=listener.getsockname()[1]).send_command("c\no0\nx\ne\n")
print(logging.getLogger().handlers)
"""


def test_py4j_records_go_to_the_warehouse_log_not_to_the_terminal(tmp_path):
    done = subprocess.run([sys.executable, "-c", PY4J_LOST_CALL, str(tmp_path / "home")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    path, root_handlers = done.stdout.splitlines()
    # The root logger, the user's, is left without a handler.
    assert root_handlers == "[]"
    assert os.path.dirname(path) == str(tmp_path / "home" / "logs")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = open(path).read()
    assert "ERROR py4j.java_gateway: Exception while sending command." in text
    assert "ConnectionResetError" in text
