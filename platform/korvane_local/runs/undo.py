"""Taking writes back: Delta's RESTORE to the version before a write, or dropping the table that a
run created, and VACUUM, which lets old versions go. Never over another writer's work: a write
committed after the one to undo makes the undo refuse, in one line that names it.

Each step says what it did in one line; a step that would not act raises ``Refusal`` with its
line. The form's Undo (``runs.outcomes``) and ``python -m korvane_local.tables`` share them.
"""
import contextlib
import datetime
import os
from urllib.parse import unquote, urlparse

from ..base.units import format_bytes, plural
from . import history as hist

# Enough of the newest commits to find a run's own and every later one.
HISTORY_LIMIT = 50
RETENTION_CHECK = "spark.databricks.delta.retentionDurationCheck.enabled"
# Delta's words for a version whose files VACUUM has removed.
_GONE = ("DELTA_UNSUPPORTED_TIME_TRAVEL_BEYOND_DELETED_FILE_RETENTION_DURATION",
         "DELTA_RESTORE_MISSED_DATA_FILES", "RESTORE_MISSED_DATA_FILES",
         "DELTA_FILE_NOT_FOUND", "FileNotFoundException",
         "Not all files from version")


class Refusal(Exception):
    """A step that did not act; its text is the one line that says why."""


@contextlib.contextmanager
def marked(spark, tag, origin):
    """While inside, the session's commits carry the mark of ``tag`` from ``origin``; a session
    with commit metadata of its own (the user's, or a run's already) keeps it."""
    if tag is None or spark.conf.get(hist.USER_METADATA, None) is not None:
        yield
        return
    spark.conf.set(hist.USER_METADATA, hist.mark_text(tag, origin))
    try:
        yield
    finally:
        spark.conf.unset(hist.USER_METADATA)


class Write:
    """What one run did to one table: ``name`` as the line wrote it, ``shown`` as
    ``database.table``, the version ``before`` it (None: the run created the table), the run's
    last version ``after``, and the run's ``tag`` (None: its commits carry none of ours)."""

    def __init__(self, name, shown, before, after, tag):
        self.name = name
        self.shown = shown
        self.before = before
        self.after = after
        self.tag = tag


def later_line(shown, later, what="an undo"):
    """The refusal for writes committed after the one to take back (oldest first)."""
    first = later[0]
    if len(later) == 1:
        return "Not undone: %s has a later write, %s; %s now would take it back too." % (
            shown, first.described(), what)
    return ("Not undone: %s has %d later writes, the first %s; %s now would take them back too."
            % (shown, len(later), first.described(), what))


def undo_write(spark, write, tag=None, origin="Undo in the form"):
    """Takes ``write`` back: the table restored to the version before it, or dropped if the write
    created it. Refuses when another commit changed the table after the write."""
    history = hist.read_history(spark, write.name, HISTORY_LIMIT)
    shown = write.shown
    if not history:
        raise Refusal("Not undone: %s no longer exists." % shown)
    own = {commit.version: commit for commit in history}.get(write.after)
    if own is None or (write.tag is not None and own.tag != write.tag):
        raise Refusal("Not undone: %s is no longer the table this run wrote (its version %d is "
                      "another write's)." % (shown, write.after))
    later = hist.later_writes(history, write.after)
    if later:
        raise Refusal(later_line(shown, later))
    if write.before is None:
        spark.sql("DROP TABLE %s" % hist.sql_name(write.name)).collect()
        return "%s, which this run created, was dropped." % shown
    commit = restore_to(spark, write.name, write.before, tag, origin)
    # Checked against the newest version seen: a vacuum's commits after the run's are no one's.
    return restored_line(shown, write.before, commit, history[0].version, "undo")


def undo_last(spark, name, tag=None, origin="tables undo"):
    """Takes the table's last write back (the newest commit that changed data)."""
    history = hist.read_history(spark, name)
    if not history:
        raise Refusal("Not undone: there is no table %s." % name)
    shown = hist.read_place(spark, name).name
    last = next((commit for commit in history if commit.changes_data), None)
    if last is None:
        raise Refusal("Not undone: none of the last %d versions of %s changed its data; "
                      "`tables history` lists them, `tables restore --version N` goes back to "
                      "one." % (len(history), shown))
    if last.version == 0:
        raise Refusal("Not undone: version 0 made %s and there is no version before it (DROP "
                      "TABLE %s removes the table)." % (shown, shown))
    commit = restore_to(spark, name, last.version - 1, tag, origin)
    return "%s It took back %s." % (
        restored_line(shown, last.version - 1, commit, history[0].version, "undo"),
        last.described())


def restore_version(spark, name, version, tag=None, origin="tables restore"):
    """Restores the table to any version its history holds."""
    history = hist.read_history(spark, name)
    if not history:
        raise Refusal("Not restored: there is no table %s." % name)
    shown = hist.read_place(spark, name).name
    versions = [commit.version for commit in history]
    if version not in versions:
        raise Refusal("Not restored: %s has no version %d (its history holds versions %d to %d)."
                      % (shown, version, min(versions), max(versions)))
    if version == versions[0]:
        return "%s is at version %d already: nothing to restore." % (shown, version)
    commit = restore_to(spark, name, version, tag, origin)
    return restored_line(shown, version, commit, versions[0], "restore")


def restore_to(spark, name, version, tag, origin):
    """RESTORE TABLE … TO VERSION AS OF ``version``; the restore's own commit."""
    try:
        with marked(spark, tag, origin):
            spark.sql("RESTORE TABLE %s TO VERSION AS OF %d"
                      % (hist.sql_name(name), int(version))).collect()
    except Exception as error:
        if any(word in str(error) for word in _GONE):
            raise Refusal("Not restored: version %d of %s can no longer be reached: VACUUM has "
                          "removed its files." % (version, hist.shown_name(name))) from None
        raise
    history = hist.read_history(spark, name, 10)
    restores = [commit for commit in history if commit.operation == "RESTORE"
                and commit.parameters.get("version") == str(version)]
    mine = [commit for commit in restores if tag is not None and commit.tag == tag]
    return (mine or restores or history)[0]


def restored_line(shown, version, commit, expected_read, what):
    """"default.people is back at version 3; the undo is version 5." A restore that read a
    newer version than the one checked took that commit back too: it says so."""
    line = "%s is back at version %d; the %s is version %d." % (shown, version, what,
                                                               commit.version)
    if commit.read_version is not None and commit.read_version != expected_read:
        line = line[:-1] + (": version %d was committed just before it and is taken back too "
                            "(restoring version %d brings it back)." % (
                                commit.read_version, commit.read_version))
    return line


def vacuum(spark, name, retain_hours=None, tag=None, origin="tables vacuum"):
    """VACUUM: the files that no version within Delta's retention needs go. The line says what
    went and how far back Undo and restore reach now."""
    history = hist.read_history(spark, name)
    if not history:
        raise Refusal("Not vacuumed: there is no table %s." % name)
    shown = hist.read_place(spark, name).name
    query = "VACUUM %s" % hist.sql_name(name)
    check = None
    if retain_hours is not None:
        query += " RETAIN %s HOURS" % _number(retain_hours)
        # The user asked for a shorter retention than the table's: Delta checks that otherwise.
        check = spark.conf.get(RETENTION_CHECK, None)
        spark.conf.set(RETENTION_CHECK, "false")
    try:
        with marked(spark, tag, origin):
            spark.sql(query).collect()
    finally:
        if retain_hours is not None:
            if check is None:
                spark.conf.unset(RETENTION_CHECK)
            else:
                spark.conf.set(RETENTION_CHECK, check)
    after = hist.read_history(spark, name, 5)
    return vacuumed_line(shown, history, after)


def _number(value):
    return ("%f" % value).rstrip("0").rstrip(".")


def vacuumed_line(shown, before, after):
    """What a VACUUM did, from Delta's VACUUM START and END commits in ``after``, and which of
    the versions in ``before`` (newest first) can still be restored."""
    start = next((c for c in after if c.operation == "VACUUM START"), None)
    end = next((c for c in after if c.operation == "VACUUM END"), None)
    if start is None:
        return "Vacuumed %s (Delta recorded no figures of it)." % shown
    deleted = end.metric("numDeletedFiles") if end is not None else None
    if deleted is None:
        deleted = start.metric("numFilesToDelete") or 0
    size = start.metric("sizeOfDataToDelete")
    retention = start.parameters.get("specifiedRetentionMillis") or start.parameters.get(
        "defaultRetentionMillis")
    kept = ("Delta's retention %s" % _hours(int(retention)) if retention is not None
            else "Delta's retention")
    first, last = before[-1].version, before[0].version
    if not deleted:
        return ("Vacuumed %s: no file was old enough to go (%s); Undo and restore still reach "
                "versions %d to %d." % (shown, kept, first, last))
    went = plural(deleted, "file") + (" (%s)" % format_bytes(size) if size is not None else "")
    reach = reached(before, start.timestamp, int(retention) if retention is not None else None)
    if reach is None or reach == first:
        where = "Undo and restore still reach versions %d to %d" % (first, last)
    else:
        # An older version whose files are all still there (the current ones) stays reachable.
        where = ("Undo and restore surely reach versions %d to %d; of versions %d to %d, those "
                 "whose files went can no longer be restored" % (reach, last, first, reach - 1))
    return "Vacuumed %s: removed %s (%s); %s." % (shown, went, kept, where)


def reached(before, started, retention_ms):
    """The oldest version whose files a vacuum begun at ``started`` kept: the newest one
    committed before its cut-off (files that later commits removed go only after it)."""
    if started is None or retention_ms is None:
        return None
    cutoff = started - datetime.timedelta(milliseconds=retention_ms)
    older = [c.version for c in before if c.timestamp is not None and c.timestamp <= cutoff]
    return max(older) if older else None


def _hours(ms):
    hours = ms / 3600000
    if hours >= 24 and hours % 24 == 0:
        return plural(int(hours // 24), "day")
    return "%s hour%s" % (_number(hours), "" if hours == 1 else "s")


def folder_size(location):
    """Bytes under a table's folder on this machine (every version's files); None elsewhere."""
    parsed = urlparse(location or "")
    if parsed.scheme not in ("", "file"):
        return None
    path = unquote(parsed.path)
    if not os.path.isdir(path):
        return None
    total = 0
    for root, _dirs, files in os.walk(path):
        for file_name in files:
            try:
                total += os.lstat(os.path.join(root, file_name)).st_size
            except OSError:
                pass
    return total
