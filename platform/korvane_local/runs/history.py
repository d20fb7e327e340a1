"""A Delta table's history as the platform tells it: each commit's version, time, operation, what
it wrote, and where it came from.

A run of the form or the main job has Delta record a mark with each commit it makes (the
session's commit metadata): where the write came from, by whom, when, and the run's tag, which
tells its commits apart from every other's. A commit without a mark of ours is "a plain line": a
line typed in a notebook, or another program.
"""
import datetime
import getpass
import json
import os
import re
import socket
import time
from urllib.parse import unquote, urlparse

TAG_PREFIX = "korvane-run-"
# Delta's session setting for the text it records with each commit.
USER_METADATA = "spark.databricks.delta.commitInfo.userMetadata"
# "korvane: the form, ana@box, 2027-01-04 07:30:12 UTC [korvane-run-<hex>]"
_MARK = re.compile(r"korvane: (?P<origin>[^,\[\]]+), (?P<who>[^,\[\]]+), (?P<when>[^,\[\]]+) "
                   r"\[(?P<tag>%s[0-9a-f]+)\]$" % TAG_PREFIX)
_BARE_TAG = re.compile(r"%s[0-9a-f]+$" % TAG_PREFIX)
# Commits that change no data: an undo across them takes nobody's work back.
NO_DATA_CHANGE = ("VACUUM START", "VACUUM END")
# Operations whose commit holds every row of the table after it.
WHOLE_TABLE = ("CREATE TABLE AS SELECT", "REPLACE TABLE AS SELECT",
               "CREATE OR REPLACE TABLE AS SELECT")
PLAIN_LINE = "a plain line"


def _clean(text):
    # The mark's own separators cannot come from a user or host name.
    return re.sub(r"[,\[\]\s]+", "-", str(text)).strip("-") or "?"


def who_am_i():
    try:
        user = getpass.getuser()
    except Exception:  # no user name to be had (a container without one)
        user = "?"
    return "%s@%s" % (_clean(user), _clean(socket.gethostname()))


def mark_text(tag, origin, when=None):
    """The commit metadata of a run: where it came from, who, when (UTC), and its tag."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(time.time() if when is None
                                                               else when))
    where = re.sub(r"[,\[\]]+", " ", str(origin)).strip() or "?"
    return "korvane: %s, %s, %s [%s]" % (where, who_am_i(), stamp, tag)


def run_tag(metadata):
    """The run's tag in a commit's metadata (a mark, or a bare tag as older runs left), else None."""
    if not metadata:
        return None
    found = _MARK.match(metadata)
    if found:
        return found.group("tag")
    return metadata if _BARE_TAG.match(metadata) else None


def origin(metadata):
    """Where a commit came from: "the form", "the main job", ... or "a plain line"."""
    found = _MARK.match(metadata or "")
    if found:
        return "%s (%s, %s)" % (found.group("origin"), found.group("who"), found.group("when"))
    if run_tag(metadata):
        return "the form or the main job"
    if metadata:
        return '%s ("%s")' % (PLAIN_LINE, metadata)
    return PLAIN_LINE


def short_origin(metadata):
    found = _MARK.match(metadata or "")
    if found:
        return found.group("origin")
    return "the form or the main job" if run_tag(metadata) else PLAIN_LINE


class Commit:
    """One version of a table's history."""

    def __init__(self, version, timestamp=None, operation=None, parameters=None, metrics=None,
                 metadata=None, read_version=None):
        self.version = version
        self.timestamp = timestamp
        self.operation = operation or ""
        self.parameters = dict(parameters or {})
        self.metrics = dict(metrics or {})
        self.metadata = metadata
        self.read_version = read_version

    @classmethod
    def from_row(cls, row):
        return cls(row["version"], row["timestamp"], row["operation"], row["operationParameters"],
                   row["operationMetrics"], row["userMetadata"], row["readVersion"])

    @property
    def tag(self):
        return run_tag(self.metadata)

    @property
    def changes_data(self):
        return self.operation not in NO_DATA_CHANGE

    def metric(self, name):
        """One of Delta's operation metrics as an int, None when the commit has none."""
        try:
            return int(self.metrics[name])
        except (KeyError, TypeError, ValueError):
            return None

    @property
    def rows(self):
        """Rows the commit wrote (Delta's numOutputRows), None for one that wrote none."""
        return self.metric("numOutputRows")

    @property
    def table_rows(self):
        """Rows of the whole table at this version where the commit replaced all of it (a table
        made or replaced by a query, a plain overwrite), from its metrics; else None."""
        whole = self.operation in WHOLE_TABLE or (
            self.operation == "WRITE" and self.parameters.get("mode") == "Overwrite"
            and not self.parameters.get("predicate")
            and "partitionOverwriteMode" not in self.parameters)
        return self.rows if whole else None

    @property
    def size(self):
        """Bytes of the files it added (numOutputBytes; a restore's restoredFilesSize)."""
        size = self.metric("numOutputBytes")
        return size if size is not None else self.metric("restoredFilesSize")

    @property
    def creates(self):
        """Whether this commit made the table (its first version)."""
        return self.version == 0

    def described(self):
        """"version 6 (WRITE, a plain line)": for a line that names it."""
        return "version %d (%s, %s)" % (self.version, self.operation or "?",
                                        short_origin(self.metadata))

    def __repr__(self):
        return "Commit(%r, %r, %r)" % (self.version, self.operation, self.metadata)


def quoted_name(name):
    """``a.b`` as `` `a`.`b` ``; None for a name this cannot quote safely (back-quotes in it)."""
    if "`" in name or not name.strip():
        return None
    return ".".join("`%s`" % part for part in name.split("."))


def sql_name(name):
    quoted = quoted_name(name)
    if quoted is None:
        raise ValueError("cannot name the table %r in SQL" % name)
    return quoted


def read_history(spark, name, limit=None):
    """The table's commits, newest first; [] when there is no such table."""
    quoted = sql_name(name)
    if not spark.catalog.tableExists(name):
        return []
    query = "DESCRIBE HISTORY %s" % quoted
    if limit is not None:
        query += " LIMIT %d" % int(limit)
    return [Commit.from_row(row) for row in spark.sql(query).collect()]


def read_recent(spark, name, limit):
    """(the table's place, its newest ``limit`` commits) for a write's own lines: a local table's
    from its log, another's from Spark; (None, []) when there is no such table."""
    sql_name(name)  # a name that cannot be quoted fails here, as in every read
    # Asked first: a query on a missing table has pyspark log its error on stderr.
    if not spark.catalog.tableExists(name):
        return None, []
    place = read_place(spark, name)
    commits = read_local_history(place.location, limit)
    if commits is None:
        commits = read_history(spark, name, limit)
    return place, commits


def read_local_history(location, limit):
    """The newest ``limit`` commits of a table on this machine, newest first, read from its Delta
    log's commit files (what DESCRIBE HISTORY reads, with the times the commits record); None
    where that cannot be done (not a local folder, no commit files, one that does not read), for
    the caller to ask Spark.

    A write's success line needs its own commit only: Spark's DESCRIBE HISTORY costs 0.2 s of a
    warm small write's 0.5, this a few milliseconds."""
    parsed = urlparse(location or "")
    if parsed.scheme not in ("", "file") or not parsed.path:
        return None
    log = os.path.join(unquote(parsed.path), "_delta_log")
    try:
        names = os.listdir(log)
    except OSError:
        return None
    versions = sorted((int(n[:-5]) for n in names if n.endswith(".json") and n[:-5].isdigit()),
                      reverse=True)[:limit]
    commits = []
    for version in versions:
        info = None
        try:
            with open(os.path.join(log, "%020d.json" % version), encoding="utf-8") as commit:
                for line in commit:
                    action = json.loads(line) if line.strip() else {}
                    if "commitInfo" in action:
                        info = action["commitInfo"]
                        break
        except (OSError, ValueError):
            return None
        if info is None:
            return None
        stamp = info.get("inCommitTimestamp", info.get("timestamp"))
        commits.append(Commit(
            version, datetime.datetime.fromtimestamp(stamp / 1000.0) if stamp else None,
            info.get("operation"), _as_text(info.get("operationParameters")),
            _as_text(info.get("operationMetrics")), info.get("userMetadata"),
            info.get("readVersion")))
    return commits or None


def _as_text(values):
    """A commit's parameters or figures as DESCRIBE HISTORY gives them: every value a string (a
    number or a list in its JSON form), or None."""
    return {key: value if value is None or isinstance(value, str) else json.dumps(value)
            for key, value in (values or {}).items()}


class Detail:
    """What DESCRIBE DETAIL says of a table: its name (``database.table``), where it lives, its
    size and files now, its format."""

    def __init__(self, name, location, size, files, table_format):
        self.name = name
        self.location = location
        self.size = size
        self.files = files
        self.format = table_format


def read_detail(spark, name):
    row = spark.sql("DESCRIBE DETAIL %s" % sql_name(name)).first()
    return Detail(shown_name(row["name"] or name), row["location"], row["sizeInBytes"],
                  row["numFiles"], row["format"])


def read_place(spark, name):
    """The table's ``database.table`` and location from the catalog (DESCRIBE TABLE EXTENDED):
    a tenth of DESCRIBE DETAIL's time, which works out the table's size and files. Its size and
    files are None here."""
    rows = [tuple(row) for row in spark.sql("DESCRIBE TABLE EXTENDED %s" % sql_name(name))
            .collect()]
    # The details come after every column: from the last heading on, no column can be read.
    heading = max((n for n, row in enumerate(rows) if row[0] == "# Detailed Table Information"),
                  default=len(rows))
    found = {row[0]: row[1] for row in rows[heading + 1:]}
    if found.get("Database") and found.get("Table"):
        shown = "%s.%s" % (found["Database"], found["Table"])
    else:
        shown = full_name(spark, name)
    return Detail(shown, found.get("Location"), None, None, found.get("Provider"))


def shown_name(name):
    """The table as the user names it: the session catalog's own prefix says nothing to them."""
    return re.sub(r"^spark_catalog\.", "", name)


def full_name(spark, name):
    """``database.table`` for a name that may leave the database out."""
    if "." in name:
        return shown_name(name)
    return "%s.%s" % (spark.catalog.currentDatabase(), name)


def run_commits(history, tag):
    """The commits of the run ``tag``, newest first."""
    return [commit for commit in history if commit.tag == tag]


def later_writes(history, version):
    """The commits after ``version`` that change data, oldest first."""
    return sorted((c for c in history if c.version > version and c.changes_data),
                  key=lambda c: c.version)
