"""What others can make the engine write: a connection to the driver's ports without the secret
is at most one short line in the owner's log, however it is refused."""
import os
import re
import shutil
import socket
import struct
import tempfile
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.spark


@pytest.fixture(scope="module")
def engine_home():
    from korvane_local.spark import engine
    home = Path(tempfile.mkdtemp(prefix="korvane-noise-")) / "home"
    try:
        state, _ = engine.ensure(home)
        # Its own start (the spare session, the warm-up) has logged what it logs.
        log, last, quiet = home / "engine" / "spark.log", -1, 0
        for _ in range(240):
            size = log.stat().st_size
            quiet = quiet + 1 if size == last else 0
            if quiet >= 10:
                break
            last = size
            time.sleep(0.5)
        yield home, state
    finally:
        engine.stop(home)
        shutil.rmtree(str(home.parent), ignore_errors=True)


def _frame(kind, body):
    message = struct.pack(">b", kind) + body
    return struct.pack(">q", 8 + len(message)) + message


# (case, what is sent to the port): what a user without the secret can send.
SENT = [
    ("RPC without SASL", _frame(3, struct.pack(">qi", 42, 5) + b"hello")),
    ("one-way message", _frame(9, struct.pack(">i", 5) + b"hello")),
    ("noise", os.urandom(4096)),
    ("a frame too large", struct.pack(">q", 1 << 40)),
    ("a message of no kind", _frame(99, b"x" * 20)),
]


def _send(port, data):
    """Sends ``data`` on a connection of its own; returns the connection's own port."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        mine = sock.getsockname()[1]
        sock.sendall(data)
        sock.settimeout(2)
        try:
            while sock.recv(65536):
                pass
        except OSError:  # the server has closed it, or keeps it open: either will do
            pass
    return mine


_RECORD = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)


def _records(text):
    """The log's records, each with the lines (a stack) that follow it."""
    starts = [m.start() for m in _RECORD.finditer(text)] + [len(text)]
    return [text[a:b].rstrip("\n") for a, b in zip(starts, starts[1:])]


@pytest.mark.parametrize("data", [c[1] for c in SENT], ids=[c[0] for c in SENT])
def test_a_refused_connection_is_at_most_one_short_line_in_the_log(engine_home, data):
    import psutil

    home, state = engine_home
    log = home / "engine" / "spark.log"
    ports = sorted({c.laddr.port for c in psutil.Process(state["jvm_pid"]).net_connections("tcp")
                    if c.status == psutil.CONN_LISTEN} - {state["port"]})
    assert ports
    before = log.stat().st_size
    tries = 3
    mine = {_send(port, data) for port in ports for _ in range(tries)}
    time.sleep(1.0)  # what the server logs of them has reached the file
    with open(str(log), "rb") as stream:
        stream.seek(before)
        text = stream.read().decode("utf-8", "replace")
    # The engine's own records (its sessions') may come in between: those of the connections
    # made here name their address, or Spark's transport classes.
    ours = [record for record in _records(text)
            if any(":%d" % port in record for port in mine) or "org.apache.spark.network" in record]
    assert len(ours) <= tries * len(ports), "\n".join(ours[:40])
    for record in ours:
        assert "\n" not in record and len(record) <= 300, record
    assert psutil.pid_exists(state["jvm_pid"])
