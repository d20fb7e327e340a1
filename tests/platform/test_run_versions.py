"""What a run wrote and which Delta versions were its own, from the line and the tables' histories."""
import pytest

from korvane_local.runs import spark_runs
TAG = spark_runs.TAG_PREFIX + "0123"


@pytest.mark.parametrize("code,tables", [
    ('df.write.saveAsTable("towns")', ["towns"]),
    ('spark.table("a").write.mode("overwrite").saveAsTable("db.t")', ["db.t"]),
    ('df.write.insertInto("x"); df.writeTo("y"); df.writeStream.toTable("z")', ["x", "z"]),
    ('df.write.saveAsTable("t")\ndf.write.saveAsTable("t")\ndf.write.saveAsTable("u")', ["t", "u"]),
    ('df.write.saveAsTable(name)', []),  # not known before the run
    ('df.write.saveAsTable()', []),
    ('df.write.save("/tmp/t")', []),
    ('df.write.saveAsTable("t"', []),  # not Python
])
def test_written_tables(code, tables):
    assert spark_runs.written_tables(code) == tables


@pytest.mark.parametrize("name,quoted", [
    ("t", "`t`"), ("db.t", "`db`.`t`"), ("spark_catalog.db.t", "`spark_catalog`.`db`.`t`"),
    ("my table", "`my table`"), ("a`b", None), ("", None), ("  ", None),
])
def test_quoted_name(name, quoted):
    assert spark_runs.quoted_name(name) == quoted


@pytest.mark.parametrize("history,versions", [
    ([], (None, None)),  # no table
    ([(3, "the user's"), (2, None)], (3, 3)),  # not changed by the run
    ([(0, TAG)], (None, 0)),  # created by the run
    ([(5, TAG), (4, TAG), (3, None)], (3, 5)),
    ([(6, "another writer"), (5, TAG), (4, None)], (4, 6)),
], ids=["no table", "unchanged", "created", "two commits", "another writer after"])
def test_run_versions(history, versions):
    assert spark_runs.run_versions(history, TAG) == versions


@pytest.mark.parametrize("before,after,sentence", [
    (None, None, "The table `t` was not created."),
    (None, 0, "The table `t` was created (Delta version 0)."),
    (2, None, "The table `t` no longer exists (Delta version 2 before)."),
    (4, 4, "The table `t` did not change (Delta version 4 before and after)."),
    (4, 5, "The table `t` changed: Delta version 4 before, 5 after (the write was committed "
           "before it could be stopped)."),
])
def test_changes_sentence(before, after, sentence):
    assert spark_runs.changes_sentence("t", before, after) == sentence


@pytest.mark.parametrize("stages,text", [
    ([], None),
    ([(4, 4, True)], "Spark: 1 of 1 stage done, 4 of 4 tasks"),
    ([(4, 6, False), (2, 0, False)], "Spark: 0 of 2 stages done, 4 of 6 tasks"),
])
def test_tasks_text(stages, text):
    assert spark_runs.tasks_text(stages) == text
