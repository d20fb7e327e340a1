"""What the form says after a run, and the buttons it offers: the table a write changed, read
from Delta's own commit, with Undo; for a missing database, "Create database X and write".

The host calls ``run.outcome(error)`` after each run (``melvaro.runhooks``); this module makes
that ``Outcome`` for the platform's runs. Its actions run through the host as runs do: each
begins a run of its own kind (``spark_runs``), so Stop and the progress work for them too.
"""
import re

from ..base.units import format_bytes, plural
from . import history as hist
from . import undo

# Spark's and Hive's words for a database that does not exist.
_MISSING_DATABASE = re.compile(r"SCHEMA_NOT_FOUND|NoSuchDatabaseException|NoSuchNamespaceException"
                               r"|Database '[^']*' not found")


class Written:
    """What the run did to one table, from its history and DESCRIBE DETAIL after it."""

    def __init__(self, write, commits, detail, columns, took):
        self.write = write
        self.commits = commits  # the run's own, newest first
        self.detail = detail
        self.columns = columns
        self.took = took

    @property
    def rows(self):
        counts = [commit.rows for commit in self.commits if commit.rows is not None]
        return sum(counts) if counts else None

    def line(self):
        """"default.people: 3 rows × 3 columns written in 1.2 s; Delta version 4 → 5; the table
        lives at file:/…/people." """
        write = self.write
        what = []
        if self.rows is not None:
            what.append(plural(self.rows, "row"))
        if self.columns is not None:
            what.append(plural(self.columns, "column"))
        head = "%s: %s written" % (write.shown, " \u00d7 ".join(what) if what else "data")
        if self.took is not None:
            head += " in %.1f s" % self.took
        if write.before is None:
            versions = "a new table, version %d" % write.after
        else:
            versions = "Delta version %d \u2192 %d" % (write.before, write.after)
        size = sum(commit.size or 0 for commit in self.commits)
        parts = [head, versions + (" (%s)" % format_bytes(size) if size else "")]
        if self.detail is not None and self.detail.location:
            parts.append("the table lives at %s" % self.detail.location)
        return "; ".join(parts) + "."


def written(run, name):
    """What the run ``run`` wrote to the table ``name``, None when it did not change it."""
    spark = run.spark
    place, history = hist.read_recent(spark, name, undo.HISTORY_LIMIT)
    if not history:
        return None
    if run.marked:
        commits = hist.run_commits(history, run.tag)
        tag = run.tag
    else:
        # The session keeps commit metadata of its own: the commits after the version read
        # before the run are taken for its own.
        if name not in run.before:
            return None
        before = run.before[name]
        commits = [commit for commit in history
                   if commit.version > (-1 if before is None else before)]
        tag = None
    if not commits:
        return None
    first = min(commit.version for commit in commits)
    write = undo.Write(name, place.name, first - 1 if first > 0 else None, commits[0].version,
                       tag)
    try:
        columns = len(spark.table(hist.sql_name(name)).columns)
    except Exception:  # the table went again meanwhile: the line says what is known
        columns = None
    return Written(write, commits, place, columns, run.took)


def outcome(run, error):
    """The ``Outcome`` of a platform run: the lines on what it wrote and Undo after a committed
    write; "Create database X and write" after a write to a missing database."""
    from melvaro import runhooks

    if error is None and run.tables:
        lines, actions = [], []
        for name in run.tables:
            done = written(run, name)
            if done is None:
                continue
            lines.append(done.line())
            # Without a tag of its own, only a run of one commit is surely its own.
            if done.write.tag is not None or len(done.commits) == 1:
                actions.append(UndoAction(run, done.write))
        # One Undo for a run of one table: the line writes one.
        return runhooks.Outcome(lines, actions if len(actions) == 1 else ())
    database = missing_database(error, run.tables)
    if database is not None:
        return runhooks.Outcome((), [CreateDatabaseAction(run, database)])
    return None


def missing_database(error, tables):
    """The database the line names when the write failed for want of it, else None."""
    if error is None or len(tables) != 1 or tables[0].count(".") != 1:
        return None
    if not _MISSING_DATABASE.search(str(error)):
        return None
    database = tables[0].split(".")[0]
    return database if hist.quoted_name(database) else None


class UndoAction:
    """Undo: restores the table to the version before the run, or drops the table the run
    created once the user has confirmed. (The host's ``runhooks.Action``, by its attributes.)"""

    label = "Undo"
    confirm = None
    confirm_label = None
    then_run = False

    def __init__(self, run, write):
        self.run = run
        self.write = write
        self._step = None
        if write.before is None:
            self.confirm = ("Drop %s? This run created it: dropping it deletes the table and its "
                            "data." % write.shown)
            self.confirm_label = "Drop %s" % write.shown

    def begin(self):
        self._step = self.run.step([self.write.name], "Undo in the form")
        if self.write.before is None:
            self._step.headline_text = "Dropping %s\u2026" % self.write.shown
        else:
            self._step.headline_text = "Restoring %s to version %d\u2026" % (self.write.shown,
                                                                          self.write.before)
        return self._step

    def perform(self):
        from melvaro import runhooks

        tag = self._step.tag if self._step is not None else None
        try:
            return undo.undo_write(self.run.spark, self.write, tag=tag)
        except undo.Refusal as refusal:
            raise runhooks.Refused(str(refusal)) from None


class CreateDatabaseAction:
    """Creates the missing database, then the form runs the write again."""

    confirm = None
    confirm_label = None
    then_run = True

    def __init__(self, run, database):
        self.run = run
        self.database = database
        self.label = "Create database %s and write" % database

    def begin(self):
        step = self.run.step([], "the form")
        step.headline_text = "Creating the database %s\u2026" % self.database
        return step

    def perform(self):
        self.run.spark.sql("CREATE DATABASE IF NOT EXISTS %s"
                           % hist.sql_name(self.database)).collect()
        return "Created the database %s." % self.database
