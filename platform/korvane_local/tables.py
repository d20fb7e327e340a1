"""A table's Delta history, and taking writes back, outside the form.

    python -m korvane_local.tables history NAME [--limit N]
    python -m korvane_local.tables undo NAME
    python -m korvane_local.tables restore NAME --version N
    python -m korvane_local.tables vacuum NAME [--retain-hours H]

each with ``--warehouse DIR`` (as the main job has it) or ``--remote sc://HOST:PORT``. NAME is
``table`` or ``database.table``. ``history`` lists the versions: time, operation, rows and bytes
written, and who wrote them (the form, the main job, an undo, or a plain line); ``undo`` restores
the version before the last write; ``restore`` any version; ``vacuum`` lets the files of old
versions go with Delta's retention and says what Undo then can no longer reach.

Exit status, as the main job's: 0 done; 1 the step failed or would not act (no such table, a
version out of reach), or Spark did not start; 2 a usage error or a bad input (options, name,
warehouse folder); 130 interrupted. A failure is one line on stderr.
"""
import argparse
import math
import re
import sys
import uuid

from .base import access
from .base import settings as platform_settings
from .base.paths import REMOTE_ENV
from .base.units import format_bytes, plural
from .runs import faults, undo
from .runs import history as hist
from .sessions.session import start_session

PROG = "korvane-tables"
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
# A part of a table name: anything but back-quotes and dots, not blank.
_PART = re.compile(r"[^`.]*[^`.\s][^`.]*")


class Failed(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Failed(EXIT_USAGE, "%s (see --help)" % message)


def parse_args(argv):
    parser = _Parser(prog=PROG, description="A table's Delta history, and taking writes back.",
                     epilog="Exit status: 0 done; 1 the step failed or would not act, or Spark "
                            "did not start; 2 usage error or bad input; 130 interrupted.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    helps = {"history": "list the table's versions",
             "undo": "take the last write back (restore the version before it)",
             "restore": "restore the table to a version of its history",
             "vacuum": "let the files of old versions go, with Delta's retention"}
    for name, text in helps.items():
        command = commands.add_parser(name, help=text, description=text)
        command.add_argument("table", metavar="NAME", help="table or database.table")
        command.add_argument("--warehouse", metavar="DIR",
                             help="folder for warehouse and metastore (default: $KORVANE_HOME or "
                                  "~/.cache/korvane-local)")
        command.add_argument("--remote", metavar="URL",
                             help="a Spark Connect server, sc://HOST:PORT (default: $%s)"
                                  % REMOTE_ENV)
        if name == "history":
            command.add_argument("--limit", type=int, metavar="N",
                                 help="the newest N versions only")
        if name == "restore":
            command.add_argument("--version", type=int, required=True, metavar="N",
                                 help="the version to restore")
        if name == "vacuum":
            command.add_argument("--retain-hours", type=float, metavar="H",
                                 help="keep the files that versions of the last H hours need "
                                      "(default: the table's retention, 7 days unless set)")
    args = parser.parse_args(argv)
    if args.remote and args.warehouse:
        raise Failed(EXIT_USAGE, "--remote cannot go with --warehouse: the server holds it "
                                 "(see --help)")
    parts = args.table.split(".")
    if len(parts) > 2 or not all(_PART.fullmatch(part) for part in parts):
        raise Failed(EXIT_USAGE, "not a table name: %r (use table or database.table, without "
                                 "back-quotes)" % args.table)
    if getattr(args, "version", None) is not None and args.version < 0:
        raise Failed(EXIT_USAGE, "--version must be 0 or more (see --help)")
    if getattr(args, "limit", None) is not None and args.limit < 1:
        raise Failed(EXIT_USAGE, "--limit must be 1 or more (see --help)")
    hours = getattr(args, "retain_hours", None)
    if hours is not None and not (math.isfinite(hours) and hours >= 0):
        raise Failed(EXIT_USAGE, "--retain-hours must be a number of 0 or more (see --help)")
    return args


def session(args, settings=None):
    # A warehouse given is no server's: the environment's server does not apply then.
    try:
        settings = platform_settings.from_arguments(
            settings, home=args.warehouse, remote=args.remote or ("" if args.warehouse else None))
    except platform_settings.SettingError as error:
        raise Failed(EXIT_USAGE, str(error))
    remote = settings.remote
    if remote:
        try:
            return start_session(settings=settings), None
        except Exception as error:
            raise Failed(EXIT_FAILED, "no Spark Connect session with %s: %s"
                         % (access.shown(remote), faults.first_line(str(error))))
    home = settings.warehouse
    # A warehouse that does not exist holds no table: nothing is started or created for it.
    if not home.tables.is_dir():
        raise Failed(EXIT_USAGE, "no warehouse in %s: no table has been written there" % home)
    try:
        return start_session(settings=settings), home
    except Exception as error:
        line, _ = faults.describe(error, status=faults.jvm_status(error), home=home,
                                  step="starting Spark", name=PROG)
        raise Failed(EXIT_FAILED, line)


def history_lines(spark, name, limit=None):
    """The table's versions, newest first, as lines of a table; then what the table takes."""
    commits = hist.read_history(spark, name, limit)
    if not commits:
        raise undo.Refusal("there is no table %s" % name)
    detail = hist.read_detail(spark, name)
    rows = [("version", "time", "operation", "rows", "size", "who")]
    for commit in commits:
        stamp = commit.timestamp.strftime("%Y-%m-%d %H:%M:%S") if commit.timestamp else "?"
        rows.append((str(commit.version), stamp, commit.operation,
                     format(commit.rows, ",") if commit.rows is not None else "-",
                     format_bytes(commit.size) if commit.size is not None else "-",
                     hist.origin(commit.metadata)))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row[:5], widths)) + "  " + row[5]
             for row in rows]
    now = "%s: version %d now, %s in %s at %s" % (
        detail.name, commits[0].version, format_bytes(detail.size or 0),
        plural(detail.files or 0, "file"), detail.location)
    folder = undo.folder_size(detail.location)
    if folder is not None and folder > (detail.size or 0):
        now += ("; its folder holds %s with the files that older versions keep (vacuum lets "
                "them go after Delta's retention)" % format_bytes(folder))
    return ["%s: %s" % (detail.name, plural(len(commits), "version") + " shown")] + lines + [
        now + "."]


def run(args):
    spark, home = session(args)
    tag = hist.TAG_PREFIX + uuid.uuid4().hex
    name = args.table
    try:
        if args.command == "history":
            for line in history_lines(spark, name, args.limit):
                print(line)
        elif args.command == "undo":
            print(undo.undo_last(spark, name, tag=tag))
        elif args.command == "restore":
            print(undo.restore_version(spark, name, args.version, tag=tag))
        else:
            print(undo.vacuum(spark, name, args.retain_hours, tag=tag))
    except undo.Refusal as refusal:
        raise Failed(EXIT_FAILED, str(refusal))
    except Exception as error:
        line, _ = faults.describe(error, status=faults.jvm_status(error, home=home), home=home,
                                  step="%s of %s" % (args.command, name), name=PROG)
        raise Failed(EXIT_FAILED, line)
    return EXIT_DONE


def main(argv=None):
    try:
        return run(parse_args(sys.argv[1:] if argv is None else argv))
    except Failed as failed:
        print("%s: %s" % (PROG, failed.text), file=sys.stderr, flush=True)
        return failed.status
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
