"""A table's history as the platform tells it, and the undo's checks, without a JVM: the marks a
run leaves in its commits, the lines after a write, an undo, a vacuum, and the refusals that keep
an undo from taking another writer's work back (on a stand-in session that records its SQL)."""
import datetime
import subprocess
import sys

import pytest

from korvane_local import tables
from korvane_local.runs import history as hist
from korvane_local.runs import outcomes, spark_runs, undo

TAG = hist.TAG_PREFIX + "0f" * 16
OTHER = hist.TAG_PREFIX + "a1" * 16


@pytest.mark.parametrize("origin", ["the form", "the main job", "Undo in the form"])
def test_a_runs_mark_names_where_who_and_when_and_keeps_its_tag(origin, monkeypatch):
    monkeypatch.setattr(hist, "who_am_i", lambda: "ana@box")
    when = datetime.datetime(2027, 1, 4, 7, 30, 12, tzinfo=datetime.timezone.utc).timestamp()
    mark = hist.mark_text(TAG, origin, when)
    assert mark == "korvane: %s, ana@box, 2027-01-04 07:30:12 UTC [%s]" % (origin, TAG)
    assert hist.run_tag(mark) == TAG
    assert hist.origin(mark) == "%s (ana@box, 2027-01-04 07:30:12 UTC)" % origin
    assert hist.short_origin(mark) == origin
    # What reads the history finds the run's commits by the tag in the mark.
    assert spark_runs.run_versions([(5, mark), (4, None)], TAG) == (4, 5)


def test_user_and_host_names_cannot_break_the_mark(monkeypatch):
    monkeypatch.setattr(hist.getpass, "getuser", lambda: "an, a [x]")
    monkeypatch.setattr(hist.socket, "gethostname", lambda: "box]1")
    mark = hist.mark_text(TAG, "the form, [really]")
    assert hist.run_tag(mark) == TAG and hist.short_origin(mark) == "the form   really"


@pytest.mark.parametrize("metadata,tag,origin", [
    (TAG, TAG, "the form or the main job"),  # as runs before the mark left it
    ("my own notes", None, 'a plain line ("my own notes")'),
    (None, None, "a plain line"),
    ("korvane: forged [%s] and more" % TAG, None, 'a plain line ("korvane: forged [%s] and more")'
     % TAG),
])
def test_commits_without_a_mark(metadata, tag, origin):
    assert hist.run_tag(metadata) == tag
    assert hist.origin(metadata) == origin


@pytest.mark.parametrize("code,replaces", [
    ('spark.createDataFrame(df).write.mode("overwrite").saveAsTable("t")', True),
    ('spark.createDataFrame(df).write.mode("OVERWRITE").saveAsTable("t")', True),
    ('spark.createDataFrame(df).write.saveAsTable("t")', False),
    ('df.write.mode("append").saveAsTable("t")', False),
    ('df.write.mode("overwrite"', False),
])
def test_which_lines_replace_their_table(code, replaces):
    assert spark_runs.overwrites(code) is replaces


def commit(version, operation="WRITE", metadata=None, rows=None, size=None, read=None,
           when=None, parameters=None, metrics=None):
    found = dict(metrics or {})
    if rows is not None:
        found["numOutputRows"] = str(rows)
    if size is not None:
        found["numOutputBytes"] = str(size)
    return hist.Commit(version, when, operation, parameters, found, metadata, read)


def written(before, after, commits, location="file:/w/warehouse/people", columns=3, took=1.24):
    write = undo.Write("people", "default.people", before, after, TAG)
    detail = hist.Detail("default.people", location, 1000, 1, "delta")
    return outcomes.Written(write, commits, detail, columns, took)


@pytest.mark.parametrize("done,line", [
    (written(4, 5, [commit(5, rows=3, size=1024)]),
     "default.people: 3 rows \u00d7 3 columns written in 1.2 s; Delta version 4 \u2192 5 "
     "(1.0 KB); the table lives at file:/w/warehouse/people."),
    (written(None, 0, [commit(0, rows=1_000_000, size=12_100_000)]),
     "default.people: 1,000,000 rows \u00d7 3 columns written in 1.2 s; a new table, version 0 "
     "(12.1 MB); the table lives at file:/w/warehouse/people."),
    (written(2, 4, [commit(4, rows=2), commit(3, rows=1)], location=None, columns=1, took=None),
     "default.people: 3 rows \u00d7 1 column written; Delta version 2 \u2192 4."),
], ids=["overwrite", "created", "two commits"])
def test_the_line_after_a_write(done, line):
    assert done.line() == line


@pytest.mark.parametrize("error,tables,database", [
    ("[SCHEMA_NOT_FOUND] The schema `sales` cannot be found.", ["sales.people"], "sales"),
    ("org.apache.spark.sql.catalyst.analysis.NoSuchDatabaseException: x", ["s.t"], "s"),
    ("[SCHEMA_NOT_FOUND] The schema `sales` cannot be found.", ["people"], None),
    ("[TABLE_OR_VIEW_ALREADY_EXISTS] x", ["sales.people"], None),
    ("[SCHEMA_NOT_FOUND] x", ["a.b.c"], None),
    (None, ["sales.people"], None),
])
def test_a_missing_database_offers_to_create_it(error, tables, database):
    found = outcomes.missing_database(None if error is None else RuntimeError(error), tables)
    assert found == database


class Rows:
    def __init__(self, rows):
        self.rows = rows

    def collect(self):
        return self.rows

    def first(self):
        return self.rows[0]


class Conf:
    def __init__(self, values):
        self.values = values

    def get(self, key, default=None):
        return self.values.get(key, default)

    def set(self, key, value):
        self.values[key] = value

    def unset(self, key):
        self.values.pop(key, None)


class StandIn:
    """A session that answers DESCRIBE HISTORY from ``commits`` (newest first), commits a
    RESTORE with the session's commit metadata, and records every statement."""

    def __init__(self, commits):
        self.commits = commits
        self.statements = []
        self.conf_values = {}
        self.conf = Conf(self.conf_values)
        self.catalog = self

    def tableExists(self, name):
        return bool(self.commits)

    def sql(self, query):
        self.statements.append(query)
        if query.startswith("DESCRIBE HISTORY"):
            return Rows([{"version": c.version, "timestamp": c.timestamp,
                          "operation": c.operation, "operationParameters": c.parameters,
                          "operationMetrics": c.metrics, "userMetadata": c.metadata,
                          "readVersion": c.read_version} for c in self.commits])
        if query.startswith("RESTORE"):
            version = self.commits[0].version + 1
            self.commits.insert(0, commit(version, "RESTORE", self.conf.get(hist.USER_METADATA),
                                          read=version - 1,
                                          parameters={"version": query.rsplit(" ", 1)[1]}))
        return Rows([])


@pytest.fixture
def session():
    return StandIn


MINE = "korvane: the form, ana@box, 2027-01-04 07:30:12 UTC [%s]" % TAG


@pytest.mark.parametrize("commits,line", [
    ([commit(6, "WRITE", None), commit(5, metadata=MINE), commit(4)],
     "Not undone: default.people has a later write, version 6 (WRITE, a plain line); an undo "
     "now would take it back too."),
    ([commit(7, "WRITE", "korvane: the main job, bo@box, 2027-01-04 07:40:00 UTC [%s]" % OTHER),
      commit(6, "DELETE"), commit(5, metadata=MINE)],
     "Not undone: default.people has 2 later writes, the first version 6 (DELETE, a plain line); "
     "an undo now would take them back too."),
    ([commit(2, metadata=None), commit(1), commit(0)],
     "Not undone: default.people is no longer the table this run wrote (its version 5 is "
     "another write's)."),
    ([], "Not undone: default.people no longer exists."),
], ids=["a later write", "two later writes", "table made anew", "table gone"])
def test_undo_refuses_over_another_writers_work(session, commits, line):
    spark = session(commits)
    with pytest.raises(undo.Refusal) as refused:
        undo.undo_write(spark, undo.Write("people", "default.people", 4, 5, TAG))
    assert str(refused.value) == line
    assert not [q for q in spark.statements if q.startswith(("RESTORE", "DROP"))]


@pytest.mark.parametrize("sneaks,line", [
    (False, "default.people is back at version 4; the undo is version 8."),
    # Another write committed between the check and the restore: it is taken back, and said.
    (True, "default.people is back at version 4; the undo is version 9: version 8 was committed "
           "just before it and is taken back too (restoring version 8 brings it back)."),
], ids=["restored", "a write came between"])
def test_undo_restores_across_a_vacuum_and_says_the_versions(session, sneaks, line):
    spark = session([commit(7, "VACUUM END"), commit(6, "VACUUM START"),
                     commit(5, metadata=MINE), commit(4)])
    if sneaks:
        restore = spark.sql

        def sql(query):
            if query.startswith("RESTORE"):
                spark.commits.insert(0, commit(8, "WRITE"))
            return restore(query)

        spark.sql = sql
    done = undo.undo_write(spark, undo.Write("people", "default.people", 4, 5, TAG), tag=OTHER)
    assert "RESTORE TABLE `people` TO VERSION AS OF 4" in spark.statements
    # The undo's own commit carries a mark of its own; the session's setting is left as it was.
    assert hist.run_tag(spark.commits[0].metadata) == OTHER
    assert spark.conf_values == {}
    assert done == line


def test_undo_drops_only_the_table_the_run_created(session):
    spark = session([commit(0, "CREATE TABLE AS SELECT", MINE)])
    line = undo.undo_write(spark, undo.Write("people", "default.people", None, 0, TAG))
    assert spark.statements[-1] == "DROP TABLE `people`"
    assert line == "default.people, which this run created, was dropped."


@pytest.mark.parametrize("read,line", [
    (5, "default.people is back at version 4; the undo is version 6."),
    (None, "default.people is back at version 4; the undo is version 6."),
])
def test_restored_line(read, line):
    assert undo.restored_line("default.people", 4, commit(6, "RESTORE", read=read), 5,
                              "undo") == line


T0 = datetime.datetime(2027, 1, 4, 8, 0, 0)


def vacuum_commits(deleted, retention_ms, size=2100):
    start = commit(9, "VACUUM START", when=T0, parameters={
        "defaultRetentionMillis": str(retention_ms)}, metrics={
        "numFilesToDelete": str(deleted), "sizeOfDataToDelete": str(size)})
    end = commit(10, "VACUUM END", when=T0, metrics={"numDeletedFiles": str(deleted)})
    return [end, start]


BEFORE = [commit(v, when=T0 - datetime.timedelta(hours=10 - v)) for v in range(8, -1, -1)]


@pytest.mark.parametrize("after,line", [
    (vacuum_commits(0, 7 * 24 * 3600 * 1000),
     "Vacuumed default.people: no file was old enough to go (Delta's retention 7 days); Undo and "
     "restore still reach versions 0 to 8."),
    (vacuum_commits(2, 0),
     "Vacuumed default.people: removed 2 files (2.1 KB) (Delta's retention 0 hours); Undo and "
     "restore surely reach versions 8 to 8; of versions 0 to 7, those whose files went can no "
     "longer be restored."),
    (vacuum_commits(3, 5 * 3600 * 1000),
     "Vacuumed default.people: removed 3 files (2.1 KB) (Delta's retention 5 hours); Undo and "
     "restore surely reach versions 5 to 8; of versions 0 to 4, those whose files went can no "
     "longer be restored."),
    ([commit(9, "RESTORE")], "Vacuumed default.people (Delta recorded no figures of it)."),
], ids=["nothing old enough", "all but the last", "five hours", "no figures"])
def test_what_a_vacuum_says_undo_can_no_longer_reach(after, line):
    assert undo.vacuumed_line("default.people", BEFORE, after) == line


@pytest.mark.parametrize("argv,text", [
    (["history"], "the following arguments are required: NAME"),
    (["history", "a`b"], "not a table name: 'a`b'"),
    (["history", "a.b.c"], "not a table name: 'a.b.c'"),
    (["history", "db."], "not a table name: 'db.'"),
    (["restore", "t"], "the following arguments are required: --version"),
    (["restore", "t", "--version", "-1"], "--version must be 0 or more"),
    (["vacuum", "t", "--retain-hours", "-2"], "--retain-hours must be a number of 0 or more"),
    (["vacuum", "t", "--retain-hours", "nan"], "--retain-hours must be a number of 0 or more"),
    (["vacuum", "t", "--retain-hours", "inf"], "--retain-hours must be a number of 0 or more"),
    (["undo", "t", "--remote", "sc://h:1", "--warehouse", "/w"], "--remote cannot go with"),
    (["drop", "t"], "invalid choice: 'drop'"),
])
def test_the_tables_command_refuses_bad_input_in_one_line(argv, text, capsys):
    assert tables.main(argv) == tables.EXIT_USAGE
    err = capsys.readouterr().err
    assert err.startswith("korvane-tables: ") and text in err and err.count("\n") == 1


def test_the_tables_command_starts_nothing_for_a_warehouse_without_tables(tmp_path):
    done = subprocess.run([sys.executable, "-m", "korvane_local.tables", "history", "people",
                           "--warehouse", str(tmp_path / "none")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == tables.EXIT_USAGE
    assert done.stderr == "korvane-tables: no warehouse in %s: no table has been written there\n" \
        % (tmp_path / "none")
    assert not (tmp_path / "none").exists()


def test_undo_of_a_table_whose_recent_versions_change_no_data_refuses_in_one_line(monkeypatch):
    recent = [commit(v, "VACUUM END" if v % 2 else "VACUUM START") for v in range(60, 10, -1)]
    monkeypatch.setattr(hist, "read_history", lambda spark, name, limit=None: recent)
    monkeypatch.setattr(hist, "read_place", lambda spark, name: hist.Detail(
        "default.people", "file:/w/people", None, None, "delta"))
    with pytest.raises(undo.Refusal) as refused:
        undo.undo_last(object(), "people")
    assert str(refused.value) == ("Not undone: none of the last 50 versions of default.people "
                                  "changed its data; `tables history` lists them, `tables restore "
                                  "--version N` goes back to one.")


@pytest.mark.parametrize("operation,parameters,rows", [
    ("CREATE OR REPLACE TABLE AS SELECT", {}, 7),
    ("CREATE TABLE AS SELECT", {}, 7),
    ("WRITE", {"mode": "Overwrite"}, 7),
    ("WRITE", {"mode": "Append"}, None),
    ("WRITE", {"mode": "Overwrite", "predicate": '["(city = Oslo)"]'}, None),
    ("WRITE", {"mode": "Overwrite", "partitionOverwriteMode": "DYNAMIC"}, None),
    ("MERGE", {}, None),
    ("RESTORE", {"version": "2"}, None),
], ids=["replace", "create", "overwrite", "append", "replace where", "dynamic partitions", "merge",
        "restore"])
def test_a_commits_figures_tell_the_tables_rows_only_where_it_replaced_all_of_it(operation,
                                                                                 parameters, rows):
    """What an overwrite replaces is said without a count only where the commit wrote the whole
    table: an append's or a partial overwrite's rows are not the table's."""
    assert commit(4, operation, rows=7, parameters=parameters).table_rows == rows


class _DescribeExtended:
    """spark.sql("DESCRIBE TABLE EXTENDED …").collect(): a column named as a detail first."""

    def __init__(self, rows):
        self.rows = rows

    def sql(self, query):
        assert query == "DESCRIBE TABLE EXTENDED `people`"
        return self

    def collect(self):
        return self.rows


def test_a_tables_place_is_read_after_its_columns():
    rows = [("Location", "string", None), ("# Detailed Table Information", "string", None),
            ("Table", "int", None), ("", "", ""), ("# Detailed Table Information", "", ""),
            ("Catalog", "spark_catalog", ""), ("Database", "db2", ""), ("Table", "people", ""),
            ("Location", "file:/w/warehouse/db2.db/people", ""), ("Provider", "delta", "")]
    place = hist.read_place(_DescribeExtended(rows), "people")
    assert (place.name, place.location, place.format) == (
        "db2.people", "file:/w/warehouse/db2.db/people", "delta")
