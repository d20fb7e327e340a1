"""Causes recognised from what an error carries (its text, its Java chain, a JVM's exit status),
and the one line with the log file that keeps the full text."""
import errno
import os
import socket
import stat

import pytest

from korvane_local.runs import faults
from korvane_local.spark.memory import DriverMemoryError
from korvane_local.base import paths


class _Captured(Exception):
    """As pyspark keeps a Java error of the classic session: the Java text apart from the message."""

    def __init__(self, message, desc="", stack=""):
        super().__init__(message)
        self._desc = desc
        self._stackTrace = stack


class _EngineMemoryError(DriverMemoryError):
    """The engine's own kind: recognised by the base class's name."""


def _chained(outer, inner):
    try:
        try:
            raise inner
        except Exception as cause:
            raise outer from cause
    except Exception as error:
        return error


# (case, error, status, kind, parts of the line)
CAUSES = [
    ("killed, as subprocess says", None, -9, "signal",
     ["killed by signal 9 (SIGKILL)", "out-of-memory killer", "run the command again"]),
    ("killed, as a shell says", None, 137, "signal", ["signal 9 (SIGKILL)"]),
    ("terminated", None, -15, "signal", ["signal 15 (SIGTERM), sent by another process;"]),
    ("terminated, as a shell says", None, 143, "signal", ["signal 15 (SIGTERM)"]),
    ("interrupted", None, 130, "signal", ["signal 2 (SIGINT)"]),
    ("out of heap", None, 3, "out-of-memory", ["ran out of heap (java.lang.OutOfMemoryError)"]),
    ("out of heap, the guard's own words", DriverMemoryError("the frame needs 3.0 GiB\nmore"), 3,
     "out-of-memory", ["the frame needs 3.0 GiB"]),
    ("refused by the guard", _EngineMemoryError("the frame needs 9.0 GiB; the engine has 1.0 GiB"),
     None, "out-of-memory", ["the frame needs 9.0 GiB; the engine has 1.0 GiB"]),
    ("no space, as OSError", OSError(errno.ENOSPC, "No space left on device", "/nowhere/wh/t/x"),
     None, "disk-full", ["the disk is full", "for /nowhere/wh/t/x (", " free of "]),
    ("quota, as OSError", OSError(errno.EDQUOT, "Disk quota exceeded"), None, "disk-full",
     ["the disk is full: no space left on device; free space there"]),
    ("no space, in Hadoop's text", RuntimeError(
        "An error occurred while calling o88.saveAsTable.\n: org.apache.spark.SparkException: "
        "Task failed while writing rows to file:/nowhere/wh/towns/part-00000.snappy.parquet.\n"
        "Caused by: java.io.IOException: No space left on device"), None, "disk-full",
     ["for /nowhere/wh/towns/part-00000.snappy.parquet ("]),
    ("no space, in a cause of the error", _chained(RuntimeError("the write failed"),
                                                   OSError("[Errno 28] ENOSPC")), None,
     "disk-full", ["the disk is full"]),
    ("metastore held, in the Java chain only", _Captured(
        "Unable to instantiate SessionHiveMetaStoreClient",
        stack="Caused by: ERROR XSDB6: Another instance of Derby may have already booted the "
              "database /nowhere/wh/metastore_db.\n\tat org.apache.derby"), None, "metastore-held",
     ["the metastore /nowhere/wh/metastore_db is in use by another process;"]),
    ("a table name too long", RuntimeError(
        'ERROR 22001: A truncation error was encountered. Attempt to store value "%s" in column '
        '"TBL_NAME" that has maximum length of 128' % ("t" * 130)), None, "name-too-long",
     ["the table name '%s\u2026' is 130 characters long" % ("t" * 20), "at most 128"]),
    ("a column name too long", RuntimeError(
        'Attempt to store value "%s" in column ""COLUMN_NAME"" that has maximum length of 767'
        % ("c" * 800)), None, "name-too-long", ["the column name", "800 characters long"]),
    ("a short value of another column", RuntimeError(
        'Attempt to store value "abc" in column "OWNER" that has maximum length of 2'), None,
     "name-too-long", ["the a name 'abc' is 3 characters long"]),
    ("a port taken, in Spark's text", RuntimeError(
        "java.io.IOException: Failed to bind to address 0.0.0.0/0.0.0.0:65531\n"
        "Caused by: java.net.BindException: Address already in use"), None, "port-in-use",
     ["port 65531 is in use by another process", "choose another port, or 0 for any free one"]),
    ("a port taken, no port said", RuntimeError("java.net.BindException: Address already in use"),
     None, "port-in-use", ["the port is in use by another process;"]),
]


@pytest.mark.parametrize("error,status,kind,parts", [c[1:] for c in CAUSES],
                         ids=[c[0] for c in CAUSES])
def test_a_cause_is_one_line_naming_it(error, status, kind, parts):
    cause = faults.recognise(error, status=status)
    assert cause is not None and cause.kind == kind, cause
    assert "\n" not in cause.text
    for part in parts:
        assert part in cause.text, cause.text


@pytest.mark.parametrize("error,status", [
    (None, None),
    (None, 0),
    (None, 1),  # an exit status of no known cause
    (None, 200),  # above 128, but no signal's
    (ValueError("could not convert string to float: 'x'"), None),
    (RuntimeError("An error occurred while calling o1.sql.\n: java.lang.RuntimeException: boom"),
     None),
    (RuntimeError("java.util.ConcurrentModificationException"), None),
], ids=["nothing", "status 0", "status 1", "status 200", "a Python error", "a Java error",
        "the JDK's concurrent modification"])
def test_no_cause_is_made_up(error, status):
    assert faults.recognise(error, status=status) is None


def test_the_folder_written_is_named_when_the_text_names_none(tmp_path):
    cause = faults.recognise(RuntimeError("java.io.IOException: No space left on device"),
                             folder=str(tmp_path / "wh" / "towns"))
    assert cause.kind == "disk-full"
    assert "for %s (" % (tmp_path / "wh" / "towns") in cause.text


def test_a_port_taken_names_the_process_listening_on_it():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        cause = faults.recognise(OSError(errno.EADDRINUSE, "Address already in use"), port=port)
    assert cause.kind == "port-in-use"
    assert cause.text.startswith("port %d is in use by another process (PID %d, "
                                 % (port, os.getpid())), cause.text


@pytest.mark.parametrize("text,line", [
    ("", ""),
    ("one\ntwo", "one"),
    ("\n   \n  said  \nmore", "said"),
    ("An error occurred while calling o42.saveAsTable.\n: java.lang.IllegalStateException: x",
     "java.lang.IllegalStateException: x"),
    ("An error occurred while calling o42.saveAsTable.", "An error occurred while calling "
                                                         "o42.saveAsTable."),
    # An error rather than its text: a gRPC error's repr is said as its status and details.
    (RuntimeError("<_MultiThreadedRendezvous of RPC that terminated with:\n"
                  "\tstatus = StatusCode.UNAVAILABLE\n\tdetails = \"failed to connect to all "
                  "addresses\"\n\tdebug_error_string = \"UNKNOWN\"\n>"),
     "RuntimeError (UNAVAILABLE: failed to connect to all addresses)"),
    (RuntimeError("<grpc.Channel object at 0x7f00aa>"), "RuntimeError"),
    (RuntimeError("An error occurred while calling o9.sql.\n: java.lang.Error: x"),
     "java.lang.Error: x"),
    (ValueError(""), "ValueError"),
])
def test_first_line(text, line):
    assert faults.first_line(text) == line


@pytest.mark.parametrize("number,name", [(9, "SIGKILL"), (15, "SIGTERM"), (99, "signal 99")])
def test_signal_name(number, name):
    assert faults.signal_name(number) == name


# --- the line and its log --------------------------------------------------------------------------

# (case, arguments of describe, the line before " (full text: ...)", parts of the log)
DESCRIBED = [
    ("a known cause", dict(status=-9), "the Spark JVM was killed by signal 9 (SIGKILL)",
     ["exit status: -9"]),
    ("a step", dict(error=OSError(errno.ENOSPC, "No space left on device"),
                    step="the write"), "the write failed: the disk is full",
     ["OSError: [Errno 28] No space left on device"]),
    ("no known cause", dict(error=ValueError("bad value\nsecond line")), "ValueError: bad value",
     ["second line"]),
    ("no message", dict(error=RuntimeError("")), "RuntimeError: (no message)", []),
    ("a Java error", dict(error=RuntimeError("An error occurred while calling o1.sql.\n: "
                                             "java.lang.RuntimeException: boom")),
     "RuntimeError: java.lang.RuntimeException: boom", ["An error occurred while calling o1.sql."]),
    ("an exit status alone", dict(status=1), "ended with exit status 1", ["exit status: 1"]),
    ("a cause found before", dict(cause=faults.Cause("metastore-held", "held by PID 1"),
                                  log_text="the server's own log"), "held by PID 1",
     ["the server's own log"]),
]


@pytest.mark.parametrize("arguments,text,logged", [c[1:] for c in DESCRIBED],
                         ids=[c[0] for c in DESCRIBED])
def test_describe_gives_one_line_and_a_private_log(tmp_path, arguments, text, logged):
    line, path = faults.describe(home=tmp_path, **arguments)
    assert line.startswith(text), line
    assert line.endswith(" (full text: %s)" % path) and "\n" not in line
    assert os.path.dirname(path) == str(tmp_path / paths.LOG_FOLDER)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    with open(path, encoding="utf-8") as stream:
        full = stream.read()
    assert full.startswith(line[:-len(" (full text: %s)" % path)] + "\n")
    for part in logged:
        assert part in full, full


def test_a_log_that_cannot_go_to_the_warehouse_goes_to_the_temporary_folder(tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    home = tmp_path / "a file"
    home.write_text("")
    line, path = faults.describe(ValueError("x"), home=home)
    # The temporary folder's own for this user.
    folder = tmp_path / "tmp" / ("korvane-logs-%d" % os.getuid())
    assert path == os.path.join(str(folder), os.path.basename(path))
    assert os.path.isfile(path) and line.endswith("(full text: %s)" % path)


# --- a Delta log that cannot be read ------------------------------------------------------------

def _read_failed(path, checksum=True):
    """Spark's error for a log file it could not read, as the Connect client shows it."""
    return _Captured("[FAILED_READ_FILE.NO_HINT] Encountered error while reading file file://%s.  "
                     "SQLSTATE: KD001" % path,
                     stack="org.apache.spark.SparkException\nCaused by: "
                           + ("org.apache.hadoop.fs.ChecksumException: Checksum error: file:%s at "
                              "0 exp: 1 got: 2" % path if checksum
                              else "com.fasterxml.jackson.core.io.JsonEOFException: Unexpected "
                                   "end-of-input"))


@pytest.mark.parametrize("commits,damaged,checksum,parts", [
    # The latest commit: moving it aside takes the table back one version.
    (3, "00000000000000000002.json", True,
     ["its commit file {log}/00000000000000000002.json (version 2) cannot be read (its checksum "
      "does not match: it was cut short or changed); move that file and its .crc out of {log} "
      "to go back to version 1 (the change of version 2 is lost)"]),
    # An earlier one, or the table's only one: only a backup has it.
    (3, "00000000000000000001.json", False,
     ["its commit file {log}/00000000000000000001.json (version 1) cannot be read; restore that "
      "file, or the table's folder, from a backup of an earlier version, and run again"]),
    (1, "00000000000000000000.json", True, ["(version 0) cannot be read (its checksum", "backup"]),
    (2, "00000000000000000001.checkpoint.parquet", False,
     ["the file {log}/00000000000000000001.checkpoint.parquet cannot be read; restore"]),
], ids=["latest commit", "earlier commit", "only commit", "checkpoint"])
def test_a_damaged_delta_log_names_its_file_and_what_to_do(tmp_path, commits, damaged, checksum,
                                                           parts):
    log = tmp_path / "wh" / "towns" / "_delta_log"
    log.mkdir(parents=True)
    for version in range(commits):
        (log / ("%020d.json" % version)).write_text("{}\n")
    cause = faults.recognise(_read_failed(log / damaged, checksum))
    assert cause.kind == "damaged-log"
    assert cause.text.startswith("the table's Delta log is damaged: ")
    for part in parts:
        assert part.format(log=log) in cause.text, cause.text


@pytest.mark.parametrize("error,kept,end", [
    # A 5000-character name in Delta's words: shown by its two ends.
    (RuntimeError("[DELTA_CANNOT_CREATE_LOG_PATH] Cannot create file:/wh/" + "a" * 5000
                  + "/_delta_log"), "[DELTA_CANNOT_CREATE_LOG_PATH] Cannot create file:/wh/aaaa",
     "a\u2026" + "a" * 13 + "/_delta_log"),
    # Many short words: cut at the end.
    (RuntimeError("word " * 400), "the write failed: RuntimeError: word word", "\u2026"),
], ids=["long name", "long text"])
def test_an_error_of_no_known_cause_is_a_short_line(tmp_path, error, kept, end):
    line, path = faults.describe(error, home=tmp_path, step="the write")
    assert len("korvane: " + line) <= faults.LINE_LIMIT and "\n" not in line, line
    assert kept in line and line.endswith(end + " (full text: %s)" % path), line
    with open(path, encoding="utf-8") as stream:
        assert str(error) in stream.read()  # the whole of it in the log


# --- the first byte that is not UTF-8 --------------------------------------------------------------

@pytest.mark.parametrize("data,chunk,found", [
    (b"id,city\n1,\xc3\x89vora\n", 4, None),  # "É" cut by a chunk's end is whole
    (b"", 4, None),
    (b"id,city\n1,\xe9vora\n", 1 << 20, (10, 0xE9, 2)),
    (b"id,city\n1,ok\n2,\xff\n", 3, (15, 0xFF, 3)),
    (b"id\n\xc3", 2, (3, 0xC3, 2)),  # a character cut by the end of the file
], ids=["whole across chunks", "empty", "latin-1", "in a later chunk", "cut at the end"])
def test_bad_utf8(tmp_path, data, chunk, found):
    path = tmp_path / "data.csv"
    path.write_bytes(data)
    assert faults.bad_utf8(str(path), chunk=chunk) == found


class SparkConnectGrpcException(Exception):
    """Named as pyspark's: a Connect call's error."""


STOPPED = RuntimeError("(java.lang.IllegalStateException) Cannot call methods on a stopped "
                       "SparkContext.\nThis stopped SparkContext was created at:\n\torg.apache.spark")
LOST = SparkConnectGrpcException(
    "<_MultiThreadedRendezvous of RPC that terminated with:\n\tstatus = StatusCode.UNAVAILABLE\n"
    "\tdetails = \"Socket closed\"\n>")


# (case, error, status, the engine's logs made, the JVM's end, what the line starts with, and
# what it names)
ENGINE_ENDS = [
    ("stopped under a call", STOPPED, None, ["engine.log"], None,
     "the Spark session's engine stopped during this call", ["engine/engine.log);"]),
    ("stopped, no log yet", STOPPED, None, [], None,
     "the Spark session's engine stopped during this call", []),
    ("connection lost", LOST, None, ["engine.log", "spark.log"], None,
     "the connection to the Spark Connect server was lost during this call",
     ["engine/engine.log and ", "engine/spark.log);"]),
    ("the engine's JVM killed", LOST, -9, ["engine.log"], {"time": 1797670024.0, "engine": True},
     "the warehouse's engine stopped (killed by SIGKILL at ", ["run the command again, which starts "
                                                               "a new engine (its log: "]),
    ("an in-process JVM killed", None, -9, [], {"time": 1797670024.0, "engine": False},
     "the Spark JVM was killed by signal 9 (SIGKILL) at ", [", sent by another process"]),
]


@pytest.mark.parametrize("error,status,made,ended,head,names", [c[1:] for c in ENGINE_ENDS],
                         ids=[c[0] for c in ENGINE_ENDS])
def test_an_engine_that_ended_under_a_call_is_one_line_naming_its_logs(
        tmp_path, error, status, made, ended, head, names):
    (tmp_path / "engine").mkdir()
    for name in made:
        (tmp_path / "engine" / name).write_text("what the engine said\n")
    cause = faults.recognise(error, status=status, home=tmp_path, ended=ended)
    assert cause is not None and cause.text.startswith(head), cause
    assert "\n" not in cause.text and "_MultiThreadedRendezvous" not in cause.text
    for part in names:
        assert part in cause.text, cause.text
    if not made:
        assert "log" not in cause.text, cause.text


def test_an_error_the_server_sent_back_is_not_a_lost_connection(tmp_path):
    # Every error of a Connect call comes chained to the call's rendezvous; only its status tells
    # a connection lost (UNAVAILABLE) from the server's answer (here INTERNAL, a schema mismatch).
    (tmp_path / "engine").mkdir()
    (tmp_path / "engine" / "engine.log").write_text("what the engine said\n")
    answered = SparkConnectGrpcException(
        "[DELTA_METADATA_MISMATCH] A metadata mismatch was detected when writing to the Delta "
        "table.\nJVM stacktrace:\n\tat org.apache.spark.sql.connect.service.SessionHolder\n"
        "grpc._channel._MultiThreadedRendezvous: <_MultiThreadedRendezvous of RPC that terminated "
        "with:\n\tstatus = StatusCode.INTERNAL\n\tdetails = \"[DELTA_METADATA_MISMATCH] ...\"\n>")
    cause = faults.recognise(answered, home=tmp_path)
    assert cause is None or cause.kind != "connection-lost", cause


ANSWERED = SparkConnectGrpcException(
    "<_MultiThreadedRendezvous of RPC that terminated with:\n\tstatus = StatusCode.INTERNAL\n"
    "\tdetails = \"[DELTA_METADATA_MISMATCH] ...\"\n>")


@pytest.mark.parametrize("error,status", [
    (LOST, -9), (ConnectionError("reset"), -9), (ANSWERED, None),
], ids=["connect call lost", "socket reset", "the server answered"])
def test_a_lost_connection_waits_for_the_engine_to_be_seen_ended(tmp_path, monkeypatch, error,
                                                                  status):
    """The engine's JVM killed: the connection is lost a moment before the JVM is seen ended and
    the supervisor records how (on two busy cores, after the client asked). An error the server
    sent back is no sign of its end: no wait."""
    import threading
    import time

    from korvane_local.spark import engine

    home = tmp_path / "home"
    (home / "engine").mkdir(parents=True, mode=0o700)
    seen_running = threading.Event()
    seen_running.set()

    def running(home=None):
        return {"pid": 1} if seen_running.is_set() else None

    def the_end():
        seen_running.clear()
        engine.state.write_exit(home, -9, time.time())

    monkeypatch.setattr(engine, "running", running)
    monkeypatch.setattr(engine.state, "running", running)
    supervisor = threading.Timer(0.5, the_end)
    supervisor.start()
    started = time.monotonic()
    try:
        found = faults.jvm_status(error, home=home)
    finally:
        supervisor.cancel()
    assert found == status
    if status is None:
        assert time.monotonic() - started < 0.4


@pytest.mark.parametrize("status,kind,memory_error,said", [
    (3, "EngineStoppedError", True, "stopped during this call (it ends at once when it runs out of heap"),
    (1, "EngineExitedError", False, "stopped by itself (exit status 1) during this call"),
    (0, "EngineExitedError", False, "stopped by itself (exit status 0) during this call"),
    (-9, "EngineKilledError", False, "stopped (killed by SIGKILL at "),
], ids=["out of heap", "an error", "exit 0", "killed"])
def test_an_engine_that_ends_during_a_call_is_named_by_how_it_ended(tmp_path, monkeypatch, status,
                                                                     kind, memory_error, said):
    """Only an engine that ran out of heap is said to be a matter of memory (with its advice)."""
    import time

    from korvane_local.sessions import file_route
    from korvane_local.spark import engine

    home = tmp_path / "home"
    (home / "engine").mkdir(parents=True, mode=0o700)
    engine.state.write_exit(home, status, time.time() + 60)
    route = file_route.FileRoute.__new__(file_route.FileRoute)
    route.home, route.host, route.port, route._heap = home, "localhost", 4321, ("4g", 4 << 30)
    monkeypatch.setattr(route, "engine_ended", lambda error, wait=0: True)

    def call():
        raise ConnectionError("the server went away")

    with pytest.raises(Exception) as raised:
        route.guarded(call)
    assert type(raised.value).__name__ == kind
    assert isinstance(raised.value, DriverMemoryError) == memory_error
    assert said in str(raised.value), str(raised.value)
    assert raised.value.jvm_status == status
    if kind == "EngineExitedError":
        assert str(home / "engine" / "engine.log") in str(raised.value)
