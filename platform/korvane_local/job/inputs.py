"""The main job's inputs and their checks: its options, its settings, the CSV file (or the sample
frame), the warehouse folder, and whether the master or server answers.

The checks that need no third-party package come first, so that a mistake is reported at once,
before Spark starts (and, from scripts/demo.sh, before any set-up): pandas is imported only to
read the frame.
"""
import argparse
import os
import re
import socket

from ..base import access
from ..base import settings as platform_settings
from ..base.paths import DEFAULT_MASTER
from ..base.units import format_bytes
from ..runs import faults
from .exits import PROG, usage_error

MASTER_TIMEOUT_S = 5.0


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


# --- the data frame ---------------------------------------------------------------------------

def sample_frame():
    import pandas as pd

    return pd.DataFrame({
        "id": [1, 2, 3],
        "city": ["Lisbon", "Oslo", "Quito"],
        "temperature_c": [18.5, 4.0, 14.25],
    })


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


def check_server(settings, addresses):
    """The master or Connect server answers (a local master has no address to try)."""
    if addresses:
        check_reachable("Spark Connect server " + access.shown(settings.remote) if settings.remote
                        else "Spark master " + settings.master,
                        addresses)


def data_frame(args):
    """The frame to write, and where it came from, in the words of the job's first line."""
    if args.csv:
        return read_csv(args.csv), "CSV file %s" % args.csv
    return sample_frame(), "sample data"
