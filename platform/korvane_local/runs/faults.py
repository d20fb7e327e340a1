"""Failures named by their cause: one line to show, the full text in a log file that the line names.

The main job prints the line on stderr and the form shows it as its notification; both call
:func:`describe`. A cause is recognised from everything an error carries: its message, the Java
exceptions it was caused by (which pyspark keeps apart from the message), and the exit status of a
JVM that ended. Spark itself is not needed: the main job names causes before Spark starts.
"""
import errno
import os
import re
import shutil
import signal
import subprocess
import time
import traceback

from ..base.units import format_bytes
from ..spark import engine, jvm_death, memory, pyspark_internals
from ..system import logs, processes
from ..system.waits import wait_until
from . import conflicts

_NO_SPACE = re.compile(r"No space left on device|ENOSPC|Disk quota exceeded")
_WRITING_TO = re.compile(r"(?:writing rows to|writing to|path) (?:file:)?(/[^\s,;'\"]+?)\.?(?=[\s,;'\"]|$)")
_DERBY_HELD = re.compile(r"Another instance of Derby may have already booted the database "
                         r"(/\S+?)\.?(?=\s|$)")
_BIND = re.compile(r"BindException|Address already in use|Failed to bind")
_BIND_PORT = re.compile(r"(?:port|:)\s*(\d{1,5})\b")
_TOO_LONG = re.compile(r'Attempt to store value "(.*?)" in column ""?(\w+)""? that has maximum '
                       r'length of (\d+)', re.S)
# A file of a table's Delta log that Spark could not read (cut short, changed, unreadable).
_DAMAGED_LOG = re.compile(r"FAILED_READ_FILE\.\w+\] Encountered error while reading file "
                          r"(?:file:)?/*(/\S*?/_delta_log/\S+?)\.?(?=\s|$)")
_COMMIT = re.compile(r"(\d{20})\.json$")
# A line of an error of no known cause is cut to this (its full text is in the log).
LINE_LIMIT = 300
# A word (a name, a path) longer than this is shown by its two ends.
_LONG_WORD = re.compile(r"\S{81,}")
# The metastore's columns, by what they hold.
_NAME_COLUMNS = {"NAME": "database name", "TBL_NAME": "table name", "COLUMN_NAME": "column name"}


class Cause:
    """A recognised cause: ``kind`` (a short word for tests and callers) and the line without the log."""

    def __init__(self, kind, text):
        self.kind = kind
        self.text = text

    def __repr__(self):
        return "Cause(%r, %r)" % (self.kind, self.text)


# --- what an error carries -----------------------------------------------------------------------

def _java_chain(error):
    """The Java side of a pyspark error: its stack with every "Caused by", as pyspark kept it."""
    parts = []
    for name in ("_stackTrace", "_desc"):
        value = getattr(error, name, None)
        if isinstance(value, str) and value:
            parts.append(value)
    java = getattr(error, "java_exception", None)  # a py4j error not converted by pyspark
    if java is not None:
        try:
            parts.append(str(java))
        except Exception:  # the JVM it lived in has gone
            pass
    return parts


def error_text(error):
    """Everything an exception says: the Python chain with its tracebacks and the Java causes."""
    if error is None:
        return ""
    parts = []
    seen = set()
    current = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        parts.append("".join(traceback.format_exception_only(type(current), current)).rstrip())
        parts.extend(_java_chain(current))
        current = current.__cause__ or current.__context__
    parts.append("".join(traceback.format_exception(type(error), error, error.__traceback__)))
    return "\n".join(parts)


def first_line(error):
    """The first line of an error (or its text) that says something, for a one-line report.

    py4j's "An error occurred while calling ..." names only the call: the Java exception follows
    on the next line. A gRPC error's text (and so a Connect error's made from one) is an object's
    repr: its status and details are said instead.
    """
    text = str(error)
    if _REPR.match(text.lstrip()):
        fields = dict(_GRPC_FIELD.findall(text))
        status = fields.get("status", "").replace("StatusCode.", "")
        said = ": ".join(part for part in (status, fields.get("details")) if part)
        name = type(error).__name__ if isinstance(error, BaseException) else "error"
        return "%s (%s)" % (name, said) if said else name
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if len(lines) > 1 and lines[0].startswith("An error occurred while calling"):
        return lines[1].lstrip(": ")
    if lines:
        return lines[0]
    return type(error).__name__ if isinstance(error, BaseException) else ""


_REPR = re.compile(r"<[\w.]+ (?:object at 0x[0-9a-fA-F]+|of RPC that terminated with:)")
_GRPC_FIELD = re.compile(r'^\s*(status|details) = "?(.*?)"?\s*$', re.M)


def _memory_error(error):
    """Out of the driver's heap: the platform's own error, or the engine's subclass of it."""
    return isinstance(error, memory.DriverMemoryError)


def _lost_connection(error):
    if _memory_error(error) or isinstance(error, (ConnectionError, EOFError)):
        return True
    try:
        from py4j.protocol import Py4JError, Py4JJavaError
    except ImportError:
        return False
    return isinstance(error, Py4JError) and not isinstance(error, Py4JJavaError)


def jvm_status(error=None, wait=10.0, home=None):
    """The exit status of the Spark JVM that ran the work once it has ended, else None: this
    process's own JVM, or, with ``home``, the JVM of that warehouse's engine when it ended by
    itself. After an error that lost the connection, the JVM is given ``wait`` seconds to be
    reaped: the socket closes a moment before the process can be."""
    status = getattr(error, "jvm_status", None)
    if status is not None:
        return status
    try:
        process = pyspark_internals.jvm_process()
    except ImportError:
        return None
    if process is None:
        if home is None or error is None:
            return None
        wait = min(wait, 5.0)
        if _lost_connection(error) or _CONNECTION_LOST.search(error_text(error)):
            # The connection closes a moment before the JVM is seen ended (on a busy machine
            # longer): until then the engine looks running, and its end's record is not awaited.
            wait_until(lambda: not engine.running(home), wait, interval=0.05)
        return engine.ended_status(home, wait=wait)
    status = process.poll()
    if status is None and error is not None and _lost_connection(error):
        try:
            status = process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            return None
    return status


def jvm_end(error=None, home=None):
    """{"time": when it was seen ended, "engine": whether it was the warehouse engine's JVM} of the
    JVM that ran the work, as far as known; {} while it runs or when nothing is known."""
    if getattr(error, "jvm_end", None):
        return error.jvm_end
    try:
        process = pyspark_internals.jvm_process()
    except ImportError:
        process = None
    if process is not None:
        at = jvm_death.ended_at(process.pid)
        return {"time": at, "engine": False} if at else {}
    if home is None:
        return {"engine": True} if getattr(error, "jvm_status", None) is not None else {}
    record = engine.ended(home, wait=0) or {}
    if record or getattr(error, "jvm_status", None) is not None:
        return {"time": record.get("time"), "engine": True}
    return {}


def home_of(spark):
    """The folder above a session's warehouse when it is on this machine (a local Connect server's
    as well), for the logs; None otherwise."""
    try:
        warehouse = spark.conf.get("spark.sql.warehouse.dir")
    except Exception:  # a session that no longer answers
        return None
    if warehouse.startswith("file:"):
        warehouse = warehouse[len("file:"):]
    home = os.path.dirname(warehouse.rstrip("/"))
    if not warehouse.startswith("/") or not os.path.isdir(home):
        return None
    return home


# --- the causes ------------------------------------------------------------------------------------

def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def _killed(status, ended=None, engine_log=None, of_engine=False):
    """``ended``: when the JVM was seen ended (a time.time()); ``of_engine``: it was the JVM of
    the warehouse's engine, whose logs are ``engine_log``."""
    number = -status if status < 0 else status - 128
    sender = ("another process or the system's out-of-memory killer" if number == signal.SIGKILL
              else "another process")
    at = " at %s" % time.strftime("%H:%M:%S", time.localtime(ended)) if ended else ""
    if of_engine:
        return Cause("signal", "the warehouse's engine stopped (killed by %s%s, sent by %s); the "
                               "session has ended: run the command again, which starts a new "
                               "engine%s" % (signal_name(number), at, sender,
                                             " (its log: %s)" % engine_log if engine_log else ""))
    return Cause("signal", "the Spark JVM was killed by signal %d (%s)%s, sent by %s; the session "
                           "has ended: run the command again"
                 % (number, signal_name(number), at, sender))


# A call on an engine whose Spark context was stopped under it (the engine told to stop), and a
# call whose connection was lost with no answer.
_CONTEXT_STOPPED = re.compile(r"Cannot call methods on a stopped SparkContext|SparkContext (?:was|has "
                              r"been) shut ?down")
# Not the bare "_MultiThreadedRendezvous": every error the server sends back (a schema mismatch,
# status INTERNAL) arrives chained to one.
_CONNECTION_LOST = re.compile(r"StatusCode\.UNAVAILABLE|failed to connect to all addresses|"
                              r"Connection reset by peer|Socket closed")


def engine_logs(home):
    """The engine's logs of ``home`` that exist, as one phrase ('' when none does)."""
    if not home:
        return ""
    found = [str(path) for path in (engine.engine_dir(home) / "engine.log",
                                    engine.engine_dir(home) / "spark.log") if path.is_file()]
    return " and ".join(found)


def _engine_gone(text, home):
    """The cause of a call that met an engine which stopped or went away, else None."""
    logs_there = engine_logs(home)
    where = " (its log: %s)" % logs_there if logs_there else ""
    if _CONTEXT_STOPPED.search(text):
        return Cause("engine-stopped", "the Spark session's engine stopped during this call (it was "
                                       "told to stop, or stopped when idle)%s; run the command "
                                       "again, which starts it again" % where)
    if _CONNECTION_LOST.search(text) and "SparkConnect" in text:
        return Cause("connection-lost", "the connection to the Spark Connect server was lost "
                                        "during this call (the server ended, or the network "
                                        "failed)%s; run the command again" % where)
    return None


def _free_space(folder):
    probe = folder
    while probe and not os.path.exists(probe):
        probe = os.path.dirname(probe)
    try:
        usage = shutil.disk_usage(probe or "/")
    except OSError:
        return ""
    return " (%s free of %s)" % (format_bytes(usage.free), format_bytes(usage.total))


def _disk_full(text, folder):
    found = _WRITING_TO.search(text)
    if found:
        folder = found.group(1)
    where = " for %s%s" % (folder, _free_space(folder)) if folder else ""
    return Cause("disk-full", "the disk is full: no space left on device%s; free space there, or "
                              "write to another folder, and run again" % where)


def metastore_held(path, pid=None):
    pid = pid or processes.metastore_holder(path)
    who = " (%s)" % processes.who(pid) if pid else ""
    return Cause("metastore-held", "the metastore %s is in use by another process%s; stop that "
                                   "process, or use another warehouse folder, and run again"
                 % (path, who))


def port_in_use(port):
    pid = processes.port_holder(port) if port else None
    who = " by another process (%s)" % processes.who(pid) if pid else " by another process"
    what = "port %d is in use" % port if port else "the port is in use"
    return Cause("port-in-use", "%s%s; choose another port, or 0 for any free one" % (what, who))


def _too_long(found):
    value, column, limit = found.group(1), found.group(2), int(found.group(3))
    what = _NAME_COLUMNS.get(column.upper(), "a name")
    shown = value if len(value) <= 24 else value[:20] + "\u2026"
    return Cause("name-too-long", "the %s %r is %d characters long, and the metastore keeps at most "
                                  "%d; choose a shorter name" % (what, shown, len(value), limit))


def _damaged_log(path, text):
    """A Delta log file that cannot be read: which, and how to get the table back."""
    path = os.path.normpath("/" + path.lstrip("/"))
    folder, name = os.path.split(path)
    why = " (its checksum does not match: it was cut short or changed)" if (
        "ChecksumException" in text or "Checksum error" in text) else ""
    found = _COMMIT.match(name)
    if found:
        version = int(found.group(1))
        try:
            latest = max(int(m.group(1)) for m in map(_COMMIT.match, os.listdir(folder)) if m)
        except (OSError, ValueError):
            latest = None
        if latest == version and version > 0:
            todo = ("move that file and its .crc out of %s to go back to version %d (the change "
                    "of version %d is lost), or restore the file from a backup"
                    % (folder, version - 1, version))
        else:
            todo = "restore that file, or the table's folder, from a backup of an earlier version"
        what = "its commit file %s (version %d)" % (path, version)
    else:
        what = "the file %s" % path
        todo = "restore that file, or the table's folder, from a backup of an earlier version"
    return Cause("damaged-log", "the table's Delta log is damaged: %s cannot be read%s; %s, and "
                                "run again" % (what, why, todo))


def shortened(text, limit=LINE_LIMIT):
    """``text`` in at most ``limit`` characters: long words (names, paths) by their two ends,
    then the end cut; the full text is in the log."""
    if len(text) <= limit:
        return text
    text = _LONG_WORD.sub(lambda m: m.group(0)[:48] + "\u2026" + m.group(0)[-24:], text)
    return text if len(text) <= limit else text[:limit - 1].rstrip() + "\u2026"


def recognise(error=None, status=None, folder=None, port=None, table=None, home=None, ended=None):
    """The :class:`Cause` of an error or of a JVM's exit status, or None for one of no known cause.

    ``status`` is the exit status of the JVM that ran the work when it has ended (negative: the
    signal that killed it, as subprocess reports it); ``folder`` the folder being written (for a
    full disk); ``port`` the port being bound; ``table`` the table being written (for a write that
    lost to another one, where Delta's message does not name it); ``home`` the warehouse, whose
    engine's logs a line names; ``ended`` how the JVM ended (:func:`jvm_end`).
    """
    if status is not None and status != 0:
        if status < 0 or status > 128 and status - 128 in signal.valid_signals():
            ended = ended or {}
            return _killed(status, ended.get("time"), engine_logs(home), ended.get("engine"))
        if status == memory.OUT_OF_MEMORY_STATUS:
            if _memory_error(error):
                return Cause("out-of-memory", first_line(str(error)))
            return Cause("out-of-memory", "the Spark JVM ran out of heap "
                                          "(java.lang.OutOfMemoryError) and stopped; the session "
                                          "has ended")
    if error is not None and _memory_error(error) and status is None:
        return Cause("out-of-memory", first_line(str(error)))
    if isinstance(error, OSError) and error.errno == errno.EADDRINUSE:
        return port_in_use(port)
    if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
        return _disk_full("", folder or getattr(error, "filename", None))
    text = error_text(error)
    line = conflicts.describe(text, table)
    if line is not None:
        return Cause("concurrent-write", line)
    if _NO_SPACE.search(text):
        return _disk_full(text, folder)
    gone = _engine_gone(text, home)
    if gone is not None:
        return gone
    found = _DERBY_HELD.search(text)
    if found:
        return metastore_held(found.group(1))
    found = _TOO_LONG.search(text)
    if found:
        return _too_long(found)
    found = _DAMAGED_LOG.search(text)
    if found:
        return _damaged_log(found.group(1), text)
    if _BIND.search(text):
        if port is None:
            found = _BIND_PORT.search(text[_BIND.search(text).start():])
            port = int(found.group(1)) if found else None
        return port_in_use(port)
    return None


# --- the line and the log ------------------------------------------------------------------------

def describe(error=None, status=None, home=None, step=None, folder=None, port=None, log_text=None,
             name="korvane", cause=None, table=None):
    """``(line, log_path)`` for an error or a JVM's exit status: one line naming the cause and what
    to do (or, for no known cause, the error's first line), and the file holding the full text.

    ``step`` says what was being done ("creating the database"); ``log_text`` is more to keep in
    the log (a server's own log, say); ``cause`` one found beforehand (a metastore found held
    before Spark starts). See :func:`recognise` for ``status``, ``folder``, ``port``, ``table``.
    """
    cause = cause or recognise(error, status, folder, port, table, home=home,
                               ended=jvm_end(error, home) if status else None)
    if cause is not None:
        text = cause.text
    elif error is not None:
        text = "%s: %s" % (type(error).__name__, first_line(str(error)) or "(no message)")
    else:
        text = "ended with exit status %s" % status
    if step:
        text = "%s failed: %s" % (step, text)
    full = [text, ""]
    if status is not None:
        full.append("exit status: %s" % status)
    full.append(error_text(error))
    if log_text:
        full += ["", log_text]
    path = logs.write_log("\n".join(full) + "\n", home, name)
    where = " (full text: %s)" % path if path else ""
    if cause is None:  # an error's own words, which may hold a whole name or plan
        # Shown after the program's name ("korvane-demo: ").
        text = shortened(text, max(120, LINE_LIMIT - len(where) - len(name) - 2))
    return text + where, path


def known_line(error, home=None, step=None, folder=None, table=None, name="korvane", status=None):
    """The one line of an error of known cause (a killed JVM, a full disk, ...), its full text in
    a log; None for any other error, which its caller shows in its own words. What the main job,
    the run hook and the command lines show. ``status`` defaults to :func:`jvm_status`'s."""
    if status is None:
        status = jvm_status(error, home=home)
    cause = recognise(error, status=status, folder=folder, table=table, home=home,
                      ended=jvm_end(error, home) if status else None)
    if cause is None:
        return None
    line, _ = describe(error, status=status, home=home, step=step, folder=folder, name=name,
                       cause=cause)
    return line


# --- a bad byte in a text file ---------------------------------------------------------------------

def bad_utf8(path, chunk=1 << 20):
    """``(offset, byte, line)`` of the first byte of ``path`` that is not UTF-8, or None.

    The offset counts from the start of the file (a reader's error counts from its own buffer),
    the line from 1.
    """
    offset = 0  # of buffer[0] in the file
    lines = 1
    carry = b""
    with open(path, "rb") as stream:
        while True:
            data = stream.read(chunk)
            buffer = carry + data
            carry = b""
            try:
                buffer.decode("utf-8")
            except UnicodeDecodeError as error:
                if data and error.end == len(buffer) and "end of data" in error.reason:
                    # A character cut by the end of the chunk: decoded with the next one.
                    buffer, carry = buffer[:error.start], buffer[error.start:]
                else:
                    lines += buffer.count(b"\n", 0, error.start)
                    return offset + error.start, buffer[error.start], lines
            if not data:
                return None
            lines += buffer.count(b"\n")
            offset += len(buffer)

