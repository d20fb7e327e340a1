"""The main job: write a data frame to a Delta table through the plug-in, on the local platform.

    python -m korvane_local.demo [--table NAME] [--database DB [--create-database]] [--overwrite]
                                 [--overwrite-schema] [--csv FILE] [--warehouse DIR] [--master URL]
                                 [--remote sc://HOST:PORT]

Exit status: 0 the table was written; 1 the write failed (the plug-in's notification, or the
engine's first line when the plug-in has none for it, is printed), or Spark did not start;
2 a usage error or a bad input (options, CSV file, warehouse folder, a master that cannot be
reached); 3 the plug-in refused the names. With 2 and 3 nothing has been written or created.

Every step (starting Spark, creating the database, the write, the read-back) ends a failure in
one line that names its cause and what to do, with the full text in a log file that the line names
(``faults``). A write that fails removes the data files it created itself (the run keeps their
list: ``runs.spark_runs``, ``spark.own_files``).

The checks that need no third-party package come first, so that a mistake is reported at once,
before Spark starts (and, from scripts/demo.sh, before any set-up).
"""
import argparse
import contextlib
import html
import os
import re
import socket
import sys
import threading
import time

# The platform's settings module and the causes of failures need nothing but the standard library.
from .base import access
from .base import settings as platform_settings
from .base.paths import DEFAULT_MASTER, delta_jars, stop_command
from .base.units import format_bytes, plural
from .runs import faults, spark_runs
from .sessions.session import start_session
from .spark import engine, own_files, pyspark_internals
from .system import processes
from .system.waits import wait_until

PLUGIN_MODULE = "melvaro.transformation_plugins.korvane_write_to_database_table"
PROG = "korvane-demo"

EXIT_WRITTEN = 0
EXIT_WRITE_FAILED = 1
EXIT_USAGE = 2
EXIT_NAMES_REFUSED = 3
EXIT_INTERRUPTED = 130

# Set by scripts/demo.sh to check the arguments before the set-up: parse and check, then stop
# with EXIT_ARGS_OK, which tells the script to go on.
ARGS_ONLY_ENV = platform_settings.env_of("demo_args_only")
EXIT_ARGS_OK = 99
MASTER_TIMEOUT_S = 5.0
EXECUTOR_WAIT_S = 120
# A write shows how long it has been running once it has taken this long.
PROGRESS_AFTER_S = 1.0
# Spark's time per column grows with the number of columns, its read-back's most (one row, on a
# warm engine, bench/wide_frames.py: 10,000 columns written and read back in 22 s, 20,000 in
# 57 s, 30,000 in 129 s; 50,000 were written in 51 s, then the read-back ran a 2 GB engine out
# of heap; 100,000 took 283 s to write and more than 300 s to read back): a frame wider than
# this is warned of before the write.
WIDE_COLUMNS = 10000
# The first line names this many of the frame's columns at most.
SHOWN_COLUMNS = 20
WIDE_TEXT = ("warning: the frame has %s columns; Spark takes about a minute to write and read "
             "back 20,000 (one row), 2 minutes 30,000, more than 9 minutes 100,000: fewer "
             "columns, or rows instead of columns, write in seconds")


class Refused(Exception):
    """A mistake the user can mend; carries its exit status and one line of text."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


def usage_error(text):
    return Refused(EXIT_USAGE, text)


def notification_text(message):
    """The HTML of a notification as terminal text.

    A ``<br>`` is a line break; the line break and indentation that follow it or a tag in the
    source are layout of the HTML, not text. The engine's text keeps its own line breaks and
    indentation. More than one blank line in a row is kept as one.
    """
    tag = r"</?(?:b|code|div)\b[^>]*>"  # only the markup notifications use
    text = re.sub(r"<br\s*/?>[ \t]*\n?[ \t]*", "\n", message)
    text = re.sub(r"(%s)[ \t]*\n[ \t]*" % tag, "\\1\n", text)
    text = re.sub(tag, "", text)
    text = html.unescape(text)
    text = re.sub(r"[ \t]+\n", "\n", text)
    text = re.sub(r"\n{3,}", "\n\n", text)
    return text.strip()


def sample_frame():
    import pandas as pd

    return pd.DataFrame({
        "id": [1, 2, 3],
        "city": ["Lisbon", "Oslo", "Quito"],
        "temperature_c": [18.5, 4.0, 14.25],
    })


def _progress(step, text):
    _WriteProgress.clear_shown()
    print("[%s] %s" % (step, text), flush=True)


def _fail(text):
    _WriteProgress.clear_shown()
    print("%s: %s" % (PROG, text), file=sys.stderr, flush=True)


class _Parser(argparse.ArgumentParser):
    # One line and our own status: argparse's 2 would be the same for every kind of mistake.
    def error(self, message):
        raise usage_error("%s (see --help)" % message)


def parse_args(argv):
    parser = _Parser(
        prog=PROG,
        description="Write a data frame to a Delta table through the plug-in on a local Spark.",
        epilog="Exit status: 0 written; 1 the write failed or Spark did not start; 2 usage error or "
               "bad input; 3 the plug-in refused the names; 130 interrupted (Ctrl-C).")
    parser.add_argument("--table", default="demo_table", help="table name (default: demo_table)")
    parser.add_argument("--database", default="", help="database; empty for the default database")
    parser.add_argument("--create-database", action="store_true",
                        help="create the database first if it does not exist (needs --database)")
    parser.add_argument("--overwrite", action="store_true",
                        help='tick "Overwrite table if it already exists"')
    parser.add_argument("--overwrite-schema", action="store_true",
                        help='tick "Overwrite existing table schema"')
    parser.add_argument("--csv", metavar="FILE",
                        help="write this CSV file (with a header line) instead of the sample")
    parser.add_argument("--warehouse", metavar="DIR",
                        help="folder for warehouse and metastore (default: $KORVANE_HOME or "
                             "~/.cache/korvane-local)")
    parser.add_argument("--master", metavar="URL",
                        help="Spark master: local, local[N], local[*] or spark://HOST:PORT "
                             "(default: $KORVANE_SPARK_MASTER or %s)" % DEFAULT_MASTER)
    parser.add_argument("--remote", metavar="URL",
                        help="a Spark Connect server, sc://HOST:PORT, instead of an embedded Spark "
                             "(default: $KORVANE_SPARK_REMOTE); it holds warehouse and master")
    args = parser.parse_args(argv)
    if args.remote and (args.master or args.warehouse):
        raise usage_error("--remote cannot go with --master or --warehouse: the server holds them "
                          "(see --help)")
    if args.create_database and not args.database:
        raise usage_error("--create-database needs --database (see --help)")
    return args


# --- checks that need nothing but the standard library ---------------------------------------

def check_csv_file(path):
    """Refuses a CSV path that cannot be read or is empty; reading and parsing come later."""
    if not os.path.exists(path):
        raise usage_error("cannot read the CSV file %s: there is no such file" % path)
    if os.path.isdir(path):
        raise usage_error("cannot read the CSV file %s: it is a folder" % path)
    try:
        with open(path, "rb") as stream:
            first = stream.read(1)
    except OSError as error:
        raise usage_error("cannot read the CSV file %s: %s" % (path, error.strerror or error))
    if not first:
        raise usage_error("the CSV file %s is empty" % path)


def check_writable_folder(path):
    """Refuses a warehouse folder that cannot be written, without creating anything."""
    path = os.path.abspath(path)
    probe = path
    while not os.path.lexists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    if not os.path.isdir(probe):
        raise usage_error("cannot use %s as the warehouse folder: %s is not a folder" % (path, probe))
    if not os.access(probe, os.W_OK | os.X_OK):
        what = "write to" if probe == path else "create folders in"
        raise usage_error("cannot use %s as the warehouse folder: no permission to %s %s"
                          % (path, what, probe))
    # Refused before anything is written there: another user could have made it (or may change
    # what the platform reads from it), as a folder made with mkdir -m 777 in /tmp.
    for folder, what in ((path, "the warehouse folder"),
                         (os.path.join(path, "engine"), "the engine folder")):
        if os.path.lexists(folder):
            try:
                access.check_owned(folder, what)
            except access.UntrustedPath as error:
                raise usage_error(str(error))
    inner = [os.path.join(path, name) for name in ("warehouse", "metastore_db")]
    for folder in inner:
        if os.path.isdir(folder) and not os.access(folder, os.W_OK | os.X_OK):
            raise usage_error("cannot use %s as the warehouse folder: no permission to write to %s"
                              % (path, folder))


_LOCAL_MASTER = re.compile(r"local(\[(\*|[1-9][0-9]*)(,[0-9]+)?\])?$")
_HOST_PORT = re.compile(r"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):([0-9]{1,5})$")


def master_addresses(master):
    """The (host, port) pairs of a spark:// URL; [] for a local master; refuses anything else."""
    if _LOCAL_MASTER.match(master):
        return []
    if master.startswith("spark://"):
        addresses = []
        for part in master[len("spark://"):].split(","):
            found = _HOST_PORT.match(part)
            if not found or not 0 < int(found.group(2)) < 65536:
                break
            addresses.append((found.group(1).strip("[]"), int(found.group(2))))
        else:
            return addresses
    raise usage_error("unsupported Spark master %r: use local, local[N], local[*] or "
                      "spark://HOST:PORT" % master)


_REMOTE = re.compile(r"sc://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(?::([0-9]{1,5}))?(?:/.*)?$")


def remote_addresses(remote):
    """The (host, port) of an sc:// URL (Spark Connect's default port is 15002)."""
    found = _REMOTE.match(remote)
    if not found or not 0 < int(found.group(2) or 15002) < 65536:
        raise usage_error("unsupported Spark Connect URL %r: use sc://HOST:PORT"
                          % access.shown(remote))
    return [(found.group(1).strip("[]"), int(found.group(2) or 15002))]


def check_reachable(what, addresses, timeout=MASTER_TIMEOUT_S):
    """Spark would retry an unreachable master for minutes; one bounded connection attempt each."""
    reasons = []
    for host, port in addresses:
        try:
            with socket.create_connection((host, port), timeout=timeout):
                return
        except socket.timeout:
            reasons.append("no answer within %g s" % timeout)
        except OSError as error:
            reasons.append(error.strerror or str(error))
    raise usage_error("cannot reach the %s: %s" % (what, "; ".join(reasons)))


def job_settings(args, environ=None):
    """The job's settings: its options, then the environment. A master or warehouse given is
    no server's: the environment's server does not apply then."""
    try:
        return platform_settings.load(
            environ, home=args.warehouse, master=args.master,
            remote=args.remote or ("" if args.master or args.warehouse else None))
    except platform_settings.SettingError as error:
        raise usage_error(str(error))


def check_inputs(args, settings):
    """Everything that can be refused before any third-party package is imported."""
    if args.csv:
        check_csv_file(args.csv)
    if settings.remote:
        return remote_addresses(settings.remote)

    check_writable_folder(str(settings.home))
    return master_addresses(settings.master)


# --- the steps that need the packages ---------------------------------------------------------

def failed(error, step, home=None, folder=None, table=None):
    """The Refused of a step that raised: the one line of its cause, the full text in a log."""
    line, _ = faults.describe(error, status=faults.jvm_status(error, home=home), home=home,
                              step=step, folder=folder, name=PROG, table=table)
    return Refused(EXIT_WRITE_FAILED, line)


def start_failed(error, head, step, home):
    """A session that did not start: the line of its cause, else ``head`` and the first line."""
    if isinstance(error, access.UntrustedPath):
        raise usage_error(str(error))
    line = faults.known_line(error, home, step, str(home), name=PROG,
                             status=faults.jvm_status(error))
    if line is None:
        line = faults.first_line(error)
        # The engine's own error says already that it did not start.
        _fail(line if line.startswith(head) else "%s: %s" % (head, line))
        return EXIT_WRITE_FAILED
    raise Refused(EXIT_WRITE_FAILED, line)


@contextlib.contextmanager
def handled(step, home=None, folder=None):
    """Runs one step of the job so that whatever it raises ends the job with one line."""
    try:
        yield
    except Refused:
        raise
    except Exception as error:
        raise failed(error, step, home, folder) from None


def wait_for_executor(spark, seconds):
    """On a cluster a write waits, without end, for an executor; a master without a free worker
    would hang the job. The driver itself counts as one executor."""
    return wait_until(lambda: len(pyspark_internals.executor_infos(spark.sparkContext)) >= 2,
                      seconds, interval=0.5)


def read_csv(path):
    import pandas as pd

    try:
        frame = pd.read_csv(path)
    except pd.errors.EmptyDataError:
        raise usage_error("the CSV file %s holds no header line (only blank lines)" % path)
    except pd.errors.ParserError as error:
        raise usage_error("the CSV file %s cannot be parsed: %s" % (path, faults.first_line(error)))
    except UnicodeDecodeError as error:
        # pandas counts the offset from the start of its own buffer; the file's is found again.
        found = faults.bad_utf8(path)
        where = ("byte 0x%02X at offset %d, line %d" % (found[1], found[0], found[2]) if found
                 else "byte %d" % error.start)
        raise usage_error("the CSV file %s is not UTF-8 text (%s: %s); save it as UTF-8"
                          % (path, where, error.reason))
    except (OSError, ValueError) as error:
        raise usage_error("cannot read the CSV file %s: %s" % (path, faults.first_line(error)))
    except MemoryError:
        raise usage_error("cannot read the CSV file %s: it does not fit in memory%s; use a smaller "
                          "file, or give the process more memory" % (path, _memory_limit()))
    if len(frame) == 0:
        raise usage_error("the CSV file %s has a header line but no rows" % path)
    twice = repeated_column(csv_header(path) or [str(c) for c in frame.columns])
    if twice:
        first, again = twice
        how = "" if first == again else " (as %r and %r: Spark does not tell names apart by " \
                                         "case)" % (first, again)
        raise usage_error("the CSV file %s names the column %r twice%s; rename one of them"
                          % (path, first, how))
    return frame


def _memory_limit():
    import resource

    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit == resource.RLIM_INFINITY:
        return ""
    return " (the address space is limited to %s: ulimit -v)" % format_bytes(limit)


def csv_header(path):
    """The header's names as the file has them (pandas renames a name met again, ``a`` to
    ``a.1``); None when it cannot be read so (a field larger than the csv module takes)."""
    import csv

    try:
        with open(path, newline="", encoding="utf-8") as stream:
            for row in csv.reader(stream):
                if any(field.strip() for field in row):
                    return row
    except (csv.Error, OSError, UnicodeDecodeError, MemoryError):
        return None
    return None


def repeated_column(names):
    """The first column name met again by Spark's rules (case does not count): ``[first, again]``
    as written, or None. Blank names are pandas' "Unnamed: N", each its own."""
    seen = {}
    for name in names:
        if not name.strip():
            continue
        key = name.lower()
        if key in seen:
            return [seen[key], name]
        seen[key] = name
    return None


class _WriteProgress:
    """While a write takes longer than a second: the rows, the time so far and the engine's
    progress, as the form shows them (``runner.progress``).

    On a terminal one line is updated in place every second; in a log a line every ten seconds.
    """

    # The one being shown: any other line printed meanwhile clears it first.
    _current = None
    _lock = threading.Lock()

    def __init__(self, rows, runner=None, stream=sys.stdout):
        self.rows = rows
        self.runner = runner
        self.stream = stream
        self.tty = stream.isatty()
        self.done = threading.Event()
        self.shown = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.started = time.monotonic()
        _WriteProgress._current = self
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        _WriteProgress._current = None
        self._clear()

    def _clear(self):
        with self._lock:
            if self.shown and self.tty:
                self.stream.write("\r\033[K")
                self.stream.flush()
            self.shown = False

    @classmethod
    def clear_shown(cls):
        current = cls._current
        if current is not None:
            current._clear()

    def line(self, elapsed):
        progress = getattr(self.runner, "progress", None)
        return "    writing %s, %d s so far%s" % (plural(self.rows, "row"), elapsed,
                                                  "; " + progress if progress else "")

    def _run(self):
        if self.done.wait(PROGRESS_AFTER_S):
            return
        step = 1.0 if self.tty else 10.0
        while True:
            line = self.line(time.monotonic() - self.started)
            with self._lock:
                if self.tty:
                    self.stream.write("\r" + line + "\033[K")
                else:
                    self.stream.write(line + "\n")
                self.stream.flush()
                self.shown = True
            if self.done.wait(step):
                return


def interrupted_text(result):
    """The one line for a Ctrl-C during the write: whether, and how, the table changed."""
    if result is None or result.status != "stopped":
        return "interrupted"
    if result.exception is None:
        head = "interrupted after the write was done"
    else:
        head = "interrupted: the write was stopped"
    return "%s. %s" % (head, result.changes or "Whether the table changed is not known.")


def run(args, settings=None):
    settings = settings or job_settings(args)
    remote, master = settings.remote, settings.master
    addresses = check_inputs(args, settings)
    if settings.demo_args_only:
        return EXIT_ARGS_OK

    import importlib

    from melvaro.plugins import MelvaroError
    from melvaro.runner import PluginRunner

    # The names first, by the plug-in's own check: nothing is created for names it refuses.
    plugin_class = importlib.import_module(PLUGIN_MODULE).KorvaneWriteToDatabaseTable
    namespace = {}
    runner = PluginRunner(plugin_class, namespace)
    plugin = runner.plugin
    plugin.database.value = args.database
    plugin.table.value = args.table
    plugin.overwrite_existing_table.value = args.overwrite
    plugin.overwrite_schema.value = args.overwrite_schema
    try:
        plugin.is_valid_transformation()
    except MelvaroError as error:
        text = notification_text(str(error.args[0]) if error.args else "")
        raise Refused(EXIT_NAMES_REFUSED, "the names were refused: " + text)

    if args.csv:
        frame = read_csv(args.csv)
        source = "CSV file %s" % args.csv
    else:
        frame = sample_frame()
        source = "sample data"
    runner.df = frame
    if len(frame.columns) > WIDE_COLUMNS:
        _fail(WIDE_TEXT % format(len(frame.columns), ","))
    names = ", ".join(map(str, frame.columns[:SHOWN_COLUMNS]))
    if len(frame.columns) > SHOWN_COLUMNS:  # a wide frame's names would fill the screen
        names += " and %s more" % format(len(frame.columns) - SHOWN_COLUMNS, ",")
    _progress("1/4", "Data frame (%s): %s, %s %s"
              % (source, plural(len(frame), "row"), "column" if len(frame.columns) == 1
                 else "columns", names))

    if addresses:
        check_reachable("Spark Connect server " + access.shown(remote) if remote
                        else "Spark master " + master,
                        addresses)


    if remote:
        _progress("2/4", "Connecting to the Spark Connect server %s..." % access.shown(remote))
        started = time.monotonic()
        try:
            spark = start_session(settings=settings)
        except access.UntrustedPath as error:  # its log folder
            raise usage_error(str(error))
        except Exception as error:
            _fail("no Spark Connect session with %s: %s" % (access.shown(remote), faults.first_line(error)))
            return EXIT_WRITE_FAILED
        _progress("2/4", "Connected to Spark %s after %.1f s" % (spark.version,
                                                                time.monotonic() - started))
        return write_and_read_back(args, spark, namespace, runner, frame)

    home = settings.warehouse
    import pyspark

    try:
        jars = delta_jars(settings=settings)
    except FileNotFoundError as error:  # the set-up has not run
        _fail(faults.first_line(error))
        return EXIT_WRITE_FAILED
    delta = [os.path.basename(j)[:-4] for j in jars if os.path.basename(j).startswith("delta-spark_")]
    started = time.monotonic()
    # The warehouse's engine, unless the session is asked to be in-process or the master is a
    # cluster whose executors are awaited through the classic API.
    if not addresses and not settings.classic:
        warm = engine.running(home)
        if warm:
            _progress("2/4", "Attaching to the warehouse's engine at %s..." % warm["url"])
        else:
            _progress("2/4", "Starting the warehouse's engine: Spark %s with %s (master %s, "
                             "warehouse %s); it stays warm for the next runs..."
                      % (pyspark.__version__, delta[0], master, home))
        try:
            # A master left to the default is whatever the running engine has.
            spark = start_session(settings=settings)
        except Exception as error:
            return start_failed(error, "the engine did not start", "starting the engine", home)
        state = engine.running(home) or {}
        _progress("2/4", "%s the engine at %s after %.1f s (Spark %s, master %s; stop it with: "
                         "%s)"
                  % ("Attached to" if warm else "Started", state.get("url"),
                     time.monotonic() - started, spark.version, state.get("master"),
                     stop_command(home)))
        return write_and_read_back(args, spark, namespace, runner, frame, home)
    # A metastore booted by another JVM fails only after a minute of the metastore's own retries.
    holder = processes.metastore_holder(home.metastore)
    if holder:
        raise Refused(EXIT_WRITE_FAILED, faults.describe(
            cause=faults.metastore_held(home.metastore, holder), home=home, name=PROG,
            step="starting Spark")[0])
    _progress("2/4", "Starting Spark %s with %s (master %s, warehouse %s); the JVM takes a few "
                     "seconds to start..." % (pyspark.__version__, delta[0], master, home))
    try:
        spark = start_session(classic=True, log_level=settings.spark_log_level,
                              settings=settings)
    except Exception as error:
        return start_failed(error, "Spark did not start", "starting Spark", home)
    if addresses and not wait_for_executor(spark, EXECUTOR_WAIT_S):
        _fail("the Spark master %s started no executor within %d s (does it have a worker with "
              "free cores and memory?)" % (master, EXECUTOR_WAIT_S))
        return EXIT_WRITE_FAILED
    _progress("2/4", "Spark is up after %.1f s" % (time.monotonic() - started))
    return write_and_read_back(args, spark, namespace, runner, frame, home)


def write_and_read_back(args, spark, namespace, runner, frame, home=None):
    """``home``: the warehouse of a local session; a server's is found from its settings."""
    plugin = runner.plugin
    namespace["spark"] = spark
    home = home or faults.home_of(spark)
    warehouse = os.path.join(home, "warehouse") if home else None
    if args.create_database:
        with handled("creating the database", home, warehouse):
            spark.sql("CREATE DATABASE IF NOT EXISTS `%s`" % args.database.replace("`", "``"))
    if home:
        with handled("checking for what earlier writes left", home, warehouse):
            recover_earlier_writes(spark, home, args)

    _progress("3/4", "Running the plug-in (database %r, table %r, overwrite %s, overwrite schema %s)"
              % (args.database, args.table, args.overwrite, args.overwrite_schema))
    print("Generated line:\n    " + plugin.get_code(), flush=True)
    started = time.monotonic()
    table = ".".join(p for p in (args.database, args.table) if p)
    # The run keeps the list of the files its write creates and removes them if it fails.
    stop_listening = spark_runs.listen_for_removed_files(_say_removed)
    spark_runs.set_origin("the main job")
    try:
        with _WriteProgress(len(frame), runner):
            result = runner.execute()
    except KeyboardInterrupt:  # the runner has stopped the write's Spark jobs
        _fail(interrupted_text(runner.last_result))
        return EXIT_INTERRUPTED
    except Exception as error:  # the plug-in has no message for it: its cause, or Spark's words
        return write_failed(error, home, warehouse, table)
    finally:
        stop_listening()
    if result.status == "error":
        line = faults.known_line(result.exception, home, "the write", warehouse, table, PROG)
        if line is not None:
            _fail(line)
            return EXIT_WRITE_FAILED
    if result.status != "success":
        print(notification_text(result.message.message), file=sys.stderr, flush=True)
        return EXIT_NAMES_REFUSED if result.status == "invalid" else EXIT_WRITE_FAILED
    # What the write changed, from Delta's own commit (runs.outcomes), in one line.
    lines = result.outcome.lines if result.outcome is not None else ()
    _progress("3/4", " ".join(lines) or "Written in %.1f s" % (time.monotonic() - started))

    parts = [args.database, args.table] if args.database else [args.table]
    name = ".".join("`%s`" % part.replace("`", "``") for part in parts)
    _progress("4/4", "Reading back %s" % name)
    with handled("reading the table back", home, warehouse):
        table = spark.table(name)
        table.show(20, truncate=False)
        detail = spark.sql("DESCRIBE DETAIL %s" % name).select("format", "location").first()
        print("%s; format %s at %s" % (plural(table.count(), "row"), detail["format"],
                                       detail["location"]))
    return EXIT_WRITTEN


def recover_earlier_writes(spark, home, args):
    """Files of writes whose JVM ended before they could remove them, and a first write of this
    table stopped before its catalog entry: each found is mended and said in one line."""
    count, size = own_files.sweep(home)
    if count:
        _progress("3/4", "Removed %s (%s) left by earlier writes that stopped before they could "
                         "remove them" % (plural(count, "file"), format_bytes(size)))
    try:
        line = own_files.recover_first_write(spark, home, args.database, args.table)
    except Exception as error:
        # A missing database: the write itself says so, in the plug-in's words.
        if "SCHEMA_NOT_FOUND" in str(error) or "NoSuchDatabase" in type(error).__name__:
            return
        raise
    if line:
        _progress("3/4", line[0].upper() + line[1:])


def _say_removed(count, size):
    _progress("3/4", "Removed the %s (%s) that this write had created" % (
        plural(count, "file"), format_bytes(size)))


def write_failed(error, home, warehouse, table=None):
    """The write raised: the line of its cause, else Spark's own first line; both name the
    log that holds the full text."""
    status = faults.jvm_status(error, home=home)
    line = faults.known_line(error, home, "the write", warehouse, table, PROG, status)
    if line is not None:
        _fail(line)
        return EXIT_WRITE_FAILED
    _, log = faults.describe(error, status=status, home=home, step="the write", name=PROG)
    where = " (full text: %s)" % log if log else ""
    said = "%s: %s" % (type(error).__name__, faults.first_line(error))
    _fail("the write failed, and the plug-in has no message for this error:\n%s%s"
          % (faults.shortened(said, max(120, faults.LINE_LIMIT - len(where))), where))
    return EXIT_WRITE_FAILED


def main(argv=None):
    try:
        return run(parse_args(sys.argv[1:] if argv is None else argv))
    except Refused as refused:
        _fail(refused.text)
        return refused.status
    except access.UntrustedPath as error:  # found after the first checks (a state file)
        _fail(str(error))
        return EXIT_USAGE
    except KeyboardInterrupt:
        _fail("interrupted")
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
