"""The engine's state on disk, in ``<home>/engine/``: one reader and one writer of each file.

``engine.json`` (URL, token, PIDs, settings; written once the server answers, again when the
supervisor finds it damaged, removed when it stops; 0600: it holds the token), ``jvm-exit.json``
(how a JVM that ended by itself ended), and ``clients/`` (one lease per attached process).
"""
import errno
import fcntl
import json
import os
import time
import uuid

from ...base import access
from ...base import settings as platform_settings
from ...base.settings import DEFAULT_IDLE_S, Warehouse
from ...system import processes
from ...system.waits import wait_until

IDLE_ENV = platform_settings.env_of("idle_timeout")


def idle_timeout(value=None, settings=None):
    """Seconds: ``value``, else the settings' (the environment's when none are given)."""
    return platform_settings.from_arguments(settings, idle_timeout=value).idle_timeout


def engine_dir(home):
    return Warehouse.of(home).engine


def state_path(home):
    return Warehouse.of(home).state_file


def check_folders(home):
    """Refuses (access.UntrustedPath) a warehouse or engine folder that another user made or may
    change; a folder not made yet passes."""
    warehouse = Warehouse.of(home)
    for path, what in ((warehouse.home, "the warehouse folder"),
                       (warehouse.engine, "the engine folder")):
        try:
            found = os.lstat(str(path))
        except FileNotFoundError:
            continue
        access.check_owned(path, what, found)


def read_state(home):
    """The state file's object, or None (none, or damaged). One that another user could have
    written is refused (access.UntrustedPath): it names the port the client sends its token to."""
    check_folders(home)
    path = state_path(home)
    what = "the engine's state file"
    try:
        data = access.read_owned(path, what)
    except FileNotFoundError:
        return None
    except access.UntrustedPath:
        raise
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise access.UntrustedPath("%s %s is a symbolic link, which another user may have "
                                       "planted: remove it" % (what, path))
        if error.errno in (errno.EACCES, errno.EPERM):
            raise access.UntrustedPath("%s %s cannot be read by you: another user made it; "
                                       "remove it" % (what, path))
        return None
    try:
        state = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    # A damaged file may still be JSON: only an object is a state.
    return state if isinstance(state, dict) else None


def running(home=None):
    """The state of the warehouse's live engine, or None (no file, or a file left by a crash).

    Its processes must be this user's: a state naming anyone else's is none."""
    state = read_state(home)
    if state and not state.get("stopping") \
            and processes.alive(state.get("pid"), state.get("pid_start")) \
            and processes.alive(state.get("jvm_pid"), state.get("jvm_start")) \
            and processes.mine(state.get("pid")) and processes.mine(state.get("jvm_pid")):
        return state
    return None


# Start times are hundredths of a second since the epoch (system.processes); earlier versions of
# the platform wrote clock ticks since boot, far below this.
_EPOCH_CENTISECONDS = 10 ** 10


def of_an_earlier_version(state):
    """Whether a state file was written by an engine of an earlier version of the platform, whose
    processes this one cannot tell apart from reused PIDs (so never sees as running)."""
    start = (state or {}).get("pid_start")
    return isinstance(start, int) and 0 <= start < _EPOCH_CENTISECONDS


def write_state(home, state):
    path = state_path(home)
    tmp = path.with_name(".%s.%d" % (path.name, os.getpid()))
    with os.fdopen(access.open_private(tmp), "w", encoding="utf-8") as stream:  # holds the token
        stream.write(json.dumps(state, indent=1))
    os.replace(str(tmp), str(path))


def client_url(state):
    """The URL a client connects to the engine of ``state`` with (it holds the token)."""
    return state.get("remote") or state["url"]


# --- leases: who is attached ------------------------------------------------------------------

_leases = {}


def lease(home):
    """Mark this process as attached to the warehouse's engine, for the rest of its life.

    A shared flock on a file of its own: the kernel drops it when the process ends however it ends,
    and the supervisor sees a file it can lock exclusively as a process gone.
    """
    folder = engine_dir(home) / "clients"
    key = str(folder)
    if key in _leases:
        return
    access.private_dir(folder)
    name = "%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
    tmp = folder / (name + ".new")
    fd = access.open_private(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL)
    fcntl.flock(fd, fcntl.LOCK_SH)
    os.replace(str(tmp), str(folder / (name + ".lease")))  # visible only once locked
    _leases[key] = fd


def release_lease(home):
    fd = _leases.pop(str(engine_dir(home) / "clients"), None)
    if fd is not None:
        os.close(fd)


def attached(home):
    """How many processes hold a lease; removes the leases of processes gone."""
    count = 0
    for path in (engine_dir(home) / "clients").glob("*.lease"):
        try:
            fd = os.open(str(path), os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            count += 1
        else:
            path.unlink(missing_ok=True)
        finally:
            os.close(fd)
    return count


def write_exit(home, status, alive_at):
    """Records how the engine's JVM ended by itself, for the sessions whose calls failed with it."""
    try:
        exit_path(home).write_text(json.dumps({"status": status, "time": time.time(),
                                               "alive_at": alive_at}))
    except OSError:
        pass


def exit_path(home):
    """Where the supervisor records the exit status of a JVM that ended by itself."""
    return engine_dir(home) / "jvm-exit.json"


def ended(home=None, wait=5.0):
    """How the warehouse engine's JVM ended if it ended by itself and no engine has started since:
    {"status", "time" (seen ended), "alive_at" (last seen running)}, else None; waits up to
    ``wait`` s for the supervisor to record it."""
    path = exit_path(Warehouse.of(home))

    def record():
        try:
            found = json.loads(path.read_text())
            found["status"] = int(found["status"])
            return found
        except (OSError, ValueError, KeyError, TypeError):
            return None

    return wait_until(record, wait, stop=lambda: running(home))


def ended_status(home=None, wait=5.0):
    """The exit status of the warehouse engine's JVM as ``ended`` finds it, or None."""
    record = ended(home, wait)
    return None if record is None else record["status"]


