"""Processes of this machine by PID: alive or not, which one (a reused PID told apart), who holds
a file lock or a listening port. Through psutil; a process of another user is seen as far as the
system lets us."""
import fcntl
import os
import struct

try:
    import psutil
except ImportError:  # the main job checks its arguments on the system's Python, before set-up
    psutil = None


def exists(pid):
    """Whether a process of that PID runs (another user's too); a zombie has ended."""
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except (psutil.NoSuchProcess, ValueError):
        return False
    except psutil.AccessDenied:
        return True


def start_time(pid):
    """When the process started, in hundredths of a second since the epoch (what tells a reused
    PID apart), or None when it does not run. A zombie has ended, unless it is a leader whose
    other threads still run."""
    try:
        process = psutil.Process(pid)
        with process.oneshot():
            if process.status() == psutil.STATUS_ZOMBIE and process.num_threads() <= 1:
                return None
            return round(process.create_time() * 100)
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError):
        return None


def alive(pid, started):
    """The process ``pid`` runs and is the one that had ``started`` (of :func:`start_time`)."""
    return bool(pid) and started is not None and start_time(pid) == started


def mine(pid):
    """Whether the process ``pid`` runs as this user (its real and effective user both)."""
    try:
        uids = psutil.Process(pid).uids()
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError, TypeError):
        return False
    return uids.real == os.getuid() and uids.effective == os.geteuid()


def listens(pid, port):
    """Whether the process ``pid`` itself holds a listening TCP socket on ``port``."""
    try:
        connections = psutil.Process(pid).net_connections(kind="tcp")
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError, TypeError):
        return False
    return any(connection.status == psutil.CONN_LISTEN and connection.laddr
               and connection.laddr.port == port for connection in connections)


def started_by(pid, since):
    """The process ``pid`` runs and started no later than ``since`` (a time.time() it recorded
    itself), so it is not a later process given the same PID."""
    try:
        return psutil.Process(pid).create_time() <= float(since or 0) + 1.0
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError, TypeError):
        return False


def children(pid):
    """The PIDs of the process's children (none when it does not run)."""
    try:
        return [child.pid for child in psutil.Process(pid).children()]
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError):
        return []


def command(pid, limit=80):
    """The process's command line, cut at ``limit`` characters; '' when not visible."""
    try:
        words = psutil.Process(pid).cmdline()
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError):
        return ""
    text = " ".join(words)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def who(pid):
    """'PID 123, java' (the program's name when visible)."""
    try:
        words = psutil.Process(pid).cmdline()
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError):
        words = []
    name = os.path.basename(words[0]) if words and words[0] else ""
    return "PID %d, %s" % (pid, name) if name else "PID %d" % pid


def maps_file(pid, path):
    """True when the process has ``path`` mapped into its memory."""
    try:
        return any(region.path == str(path) for region in psutil.Process(pid).memory_maps())
    except (psutil.NoSuchProcess, psutil.AccessDenied, ValueError, OSError):
        return False


def port_holder(port):
    """The PID of a process listening on TCP ``port`` on this machine, or None where not visible."""
    try:
        connections = psutil.net_connections(kind="tcp")
    except (psutil.AccessDenied, OSError):
        return None
    for connection in connections:
        if connection.status == psutil.CONN_LISTEN and connection.laddr \
                and connection.laddr.port == port and connection.pid:
            return connection.pid
    return None


def lock_holder(path):
    """The PID holding a POSIX lock on ``path`` (how Java's FileChannel.tryLock locks), or None."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        query = struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, query)
        kind, _, _, _, pid = struct.unpack("@hhqqi4x", answer)
    except OSError:
        return None
    finally:
        os.close(fd)
    return pid if kind != fcntl.F_UNLCK and pid > 0 else None


def metastore_holder(metastore):
    """The PID of the process that has booted the Derby metastore folder, or None when it is free.

    Derby keeps ``dbex.lck`` locked while a JVM has the database booted.
    """
    return lock_holder(os.path.join(str(metastore), "dbex.lck"))
