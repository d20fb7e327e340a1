"""When a Spark JVM ends, nothing of it lives on: its children die, and every wait on it returns.

A JVM killed by a signal leaves its children running: a helper it had just spawned to run a
command holds a copy of every descriptor the JVM had (its sockets, the warehouse lock it shares,
the metastore's files) until it is killed. Its sockets then never close, so a call blocked on
one waits for ever, and the warehouse stays locked by a process that nobody knows. So the JVM
starts as the leader of a process group of its own, and a thread waits for its end: then it
kills what is left of the group and makes the waits on the JVM's sockets return.
"""
import atexit
import os
import signal
import socket
import threading
import time
import weakref

from . import pyspark_internals


# PID of a watched JVM -> when it was seen ended (a time.time()), for the line that names its end.
_ended_at = {}


def ended_at(pid):
    """When the watched JVM ``pid`` was seen ended, or None (not ended, or not watched)."""
    return _ended_at.get(pid)


def kill_group(leader):
    """SIGKILL to what is left of the process group that ``leader`` led."""
    try:
        os.killpg(leader, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):  # none left, or not ours
        pass


def _wait_for_end(pid):
    # Without reaping it: while the JVM is a zombie its PID, and so its group's, cannot be reused.
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    except ChildProcessError:  # reaped already by a caller's wait
        pass


def watch(process, then=()):
    """A thread that, when ``process`` (a group leader: ``start_new_session``) has ended, kills
    the rest of its group, then calls each of ``then``."""
    killed = threading.Event()

    def run():
        _wait_for_end(process.pid)
        _ended_at[process.pid] = time.time()
        kill_group(process.pid)
        killed.set()
        for call in then:
            try:
                call()
            except Exception:  # the next one still runs
                pass

    def at_exit():
        # This process may end right after the JVM did, before the thread has run.
        if not killed.is_set() and process.poll() is not None:
            kill_group(process.pid)

    atexit.register(at_exit)
    thread = threading.Thread(target=run, name="korvane-jvm-watch", daemon=True)
    thread.start()
    return thread


def track_connections(gateway):
    """A function that shuts down every socket of a py4j gateway's client, so that the calls
    blocked reading one return at once (with py4j's network error) instead of waiting for a
    peer that has gone."""
    client = pyspark_internals.gateway_client(gateway)
    connections = weakref.WeakSet(pyspark_internals.pooled_connections(client))
    create_name = pyspark_internals.connection_factory_name(client)
    create = getattr(client, create_name)

    def tracked(*args, **kwargs):
        connection = create(*args, **kwargs)
        connections.add(connection)
        return connection

    setattr(client, create_name, tracked)

    def shut_down():
        for connection in list(connections):
            sock = getattr(connection, "socket", None)
            if sock is None:
                continue
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:  # closed meanwhile
                pass

    return shut_down
