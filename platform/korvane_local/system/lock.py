"""Who uses a warehouse's metastore: one lock file per warehouse, held for the user's whole life.

The embedded Derby metastore admits one process. Every process that boots it (the engine, a
Connect server, an in-process session) first takes an exclusive ``flock`` on
``<warehouse>/metastore.lock`` and writes who it is into the file. The kernel drops the lock when
the last process sharing the open file ends (the JVM inherits it), so a crash never leaves it held
and two holders are never possible. No Spark: the main job takes it before Spark starts.
"""
import errno
import fcntl
import json
import os
import time

from ..base.access import check_owned, private_dir
from ..base.paths import stop_command
from . import processes
from .waits import wait_until

LOCK_NAME = "metastore.lock"
# The holder writes its record just after it takes the lock: a starter that finds the lock taken
# and no record yet waits this long for it.
RECORD_WAIT_S = 10.0


class WarehouseInUse(RuntimeError):
    """The warehouse's metastore is held by another process; ``holder`` says by whom, if known."""

    def __init__(self, home, holder):
        self.home = str(home)
        self.holder = holder or {}
        if self.holder.get("kind") == "engine":
            advice = ("attach to it (start_session() without classic=True) or stop it: %s"
                      % stop_command(self.home))
        else:
            advice = "end that process first, or use another warehouse"
        super().__init__("the metastore of warehouse %s is in use by %s; %s"
                         % (self.home, describe(self.holder), advice))


def describe(holder):
    """'the warehouse's engine (PID 123)', 'an in-process Spark session (PID 45: python ...)'."""
    kinds = {"engine": "the warehouse's engine", "classic": "an in-process Spark session",
             "connect": "a Spark Connect server", "derby": "another Spark process"}
    text = kinds.get(holder.get("kind"), "another process")
    if holder.get("pid"):
        command = holder.get("command") if holder.get("kind") != "engine" else ""
        text += " (PID %s%s)" % (holder["pid"], ": " + command if command else "")
    return text


def read_holder(home):
    """What the lock file says about its holder (may be stale when nobody holds it)."""
    try:
        fd = os.open(os.path.join(str(home), LOCK_NAME), os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        with open(fd, encoding="utf-8") as stream:
            return json.loads(stream.read() or "{}")
    except (OSError, ValueError):
        return {}


def _complete(holder):
    pid = holder.get("pid")
    return bool(holder.get("kind")) and isinstance(pid, int) and pid > 0 and processes.exists(pid)


def held_by(home, wait=RECORD_WAIT_S):
    """The record of the lock's holder while the lock is held; None when it is free.

    A record being written (empty, partial, or still the last holder's, naming a process gone)
    belongs to a holder that is starting: it is waited for, up to ``wait`` s, then returned as
    it is.
    """
    found = {}

    def complete():
        found["holder"] = None if is_free(home) else read_holder(home)
        return found["holder"] is None or _complete(found["holder"])

    wait_until(complete, wait, interval=0.05)
    return found["holder"]


def derby_holder(home):
    """The PID holding Derby's own file lock on the metastore, or None."""
    return processes.metastore_holder(os.path.join(str(home), "metastore_db"))


class WarehouseLock:
    """``acquire(kind)`` takes the warehouse's metastore or raises WarehouseInUse at once."""

    def __init__(self, home):
        self.home = str(home)
        self.path = os.path.join(self.home, LOCK_NAME)
        self.fd = None

    def acquire(self, kind, **details):
        private_dir(self.home, "the warehouse folder")
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
        try:
            check_owned(self.path, "the warehouse's lock file", found=os.fstat(fd))
        except OSError:
            os.close(fd)
            raise
        deadline = time.monotonic() + RECORD_WAIT_S
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    os.close(fd)
                    raise
            # Taken: by someone whose record may not be written yet (or by a probe of is_free,
            # gone a moment later: then it is tried again).
            holder = held_by(self.home, max(0.0, deadline - time.monotonic()))
            if holder is not None or time.monotonic() >= deadline:
                os.close(fd)
                raise WarehouseInUse(self.home, holder or read_holder(self.home))
        # Ours now; Derby may still be held by a process that does not take this lock.
        pid = derby_holder(self.home)
        if pid and pid != os.getpid():
            fcntl.flock(fd, fcntl.LOCK_UN)
            os.close(fd)
            raise WarehouseInUse(self.home, {"kind": "derby", "pid": pid, "command": processes.command(pid)})
        me = dict(details, kind=kind, pid=os.getpid(), command=processes.command(os.getpid()),
                  since=time.time())
        os.ftruncate(fd, 0)
        os.pwrite(fd, json.dumps(me).encode(), 0)
        self.fd = fd
        return self

    def release(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)  # the lock goes with the last descriptor of this open file


def is_free(home):
    """True when nobody holds the warehouse's lock (probes by taking it and letting go)."""
    path = os.path.join(str(home), LOCK_NAME)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
