"""The plug-in's line run through the host runner on real Spark with Delta Lake."""
import html

import pandas as pd
import pytest

pytestmark = pytest.mark.spark

TABLE_LABEL = "Overwrite table if it already exists"
SCHEMA_LABEL = "Overwrite existing table schema"
NOT_ON_PLATFORM = ("It seems like you are not within Korvane. This feature only works within the "
                   "Korvane platform.")
NO_DATABASE = ("It seems like the database does not exist yet.<br>\n"
               "                Please write to a database that already exists or create a new database.")
TABLE_EXISTS = ("The table already exists. If you want to overwrite the existing table, please select "
                "the <b>" + TABLE_LABEL + "</b> option.")
INVALID_COLUMNS = (
    "There are invalid characters e.g. \" ,;{}()\\n\\t=\" in the column names.<br>\n"
    "                Please remove the invalid characters via renaming the column names.<br>\n"
    "                <br>\n"
    "                If you are interested in the Private Preview of arbitrary column name support in "
    "Delta tables please contact Korvane.")
SCHEMA_DIFFERS_HEAD = (
    "The existing table has a different schema than your current table.<br>\n"
    "                If you want to overwrite the schema, please select the <b>" + SCHEMA_LABEL
    + "</b> option.<br>\n                <br>\n                <br>\n"
    "                <b>You can compare the schemas as part of the following error message:</b>\n"
    "                ")

FIRST = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
SECOND = pd.DataFrame({"id": [7, 8], "city": ["Accra", "Hanoi"]})


def rows(spark, name):
    return sorted(tuple(r) for r in spark.table(name).collect())


def frame_rows(frame):
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def qualified(database, table):
    return "%s.%s" % (database, table) if database else table


def assert_error(result, message):
    assert result.status == "error"
    assert result.message.type == "error"
    assert result.message.message == message


@pytest.mark.parametrize("with_database", [False, True], ids=["default-db", "named-db"])
@pytest.mark.parametrize("overwrite,schema", [(False, False), (True, False), (False, True), (True, True)],
                         ids=["plain", "overwrite", "merge-schema", "overwrite+merge-schema"])
def test_each_checkbox_combination_writes_a_delta_table(spark, run, request, table_name, with_database,
                                                        overwrite, schema):
    database = request.getfixturevalue("database") if with_database else ""
    name = qualified(database, table_name)

    result = run({"spark": spark}, FIRST, table_name, database, overwrite, schema)

    assert result.status == "success", result.exception
    assert result.message.type == "success"
    assert "<code>%s</code>" % html.escape(result.code) in result.message.message
    assert result.code.endswith('.saveAsTable("%s")' % name)
    assert rows(spark, name) == frame_rows(FIRST)
    detail = spark.sql("DESCRIBE DETAIL %s" % name).first()
    assert detail["format"] == "delta"
    expected_dir = "%s.db/%s" % (database, table_name) if database else "warehouse/" + table_name
    assert detail["location"].endswith(expected_dir)

    if overwrite:
        # A second run with other rows really replaces the first ones.
        again = run({"spark": spark}, SECOND, table_name, database, overwrite, schema)
        assert again.status == "success", again.exception
        assert rows(spark, name) == frame_rows(SECOND)
        history = spark.sql("DESCRIBE HISTORY %s" % name).select("version").collect()
        assert sorted(r.version for r in history) == [0, 1]


def test_schema_checkbox_with_overwrite_takes_an_extra_column(spark, run, table_name):
    assert run({"spark": spark}, FIRST, table_name).status == "success"
    wider = SECOND.assign(population=[2_500_000, 8_000_000])

    result = run({"spark": spark}, wider, table_name, overwrite=True, schema=True)

    assert result.status == "success", result.exception
    assert spark.table(table_name).columns == ["id", "city", "population"]
    assert rows(spark, table_name) == frame_rows(wider)


# The five situations in which the line fails, produced for real.

def test_no_spark_in_the_namespace(run, table_name):
    result = run({}, FIRST, table_name)
    assert isinstance(result.exception, NameError)
    assert_error(result, NOT_ON_PLATFORM)


@pytest.mark.parametrize("overwrite", [False, True], ids=["plain", "overwrite"])
def test_database_that_does_not_exist(spark, run, table_name, overwrite):
    result = run({"spark": spark}, FIRST, table_name, database="no_such_db", overwrite=overwrite)
    assert_error(result, NO_DATABASE)
    assert not spark.catalog.databaseExists("no_such_db")


@pytest.mark.parametrize("with_database", [False, True], ids=["default-db", "named-db"])
@pytest.mark.parametrize("schema", [False, True], ids=["plain", "merge-schema"])
def test_table_already_there_without_overwrite(spark, run, request, table_name, with_database, schema):
    database = request.getfixturevalue("database") if with_database else ""
    assert run({"spark": spark}, FIRST, table_name, database).status == "success"

    result = run({"spark": spark}, SECOND, table_name, database, schema=schema)

    assert_error(result, TABLE_EXISTS)
    assert rows(spark, qualified(database, table_name)) == frame_rows(FIRST)


@pytest.mark.parametrize("column", ["two words", "semi;colon", "a=b"])
def test_column_name_with_a_character_delta_refuses(spark, run, table_name, column):
    frame = pd.DataFrame({"id": [1], column: ["x"]})
    result = run({"spark": spark}, frame, table_name)
    assert_error(result, INVALID_COLUMNS)
    assert not spark.catalog.tableExists(table_name)


def schema_message(exception):
    # The engine's text is quoted HTML-escaped: a column may be called "a<b", which a browser would eat.
    return SCHEMA_DIFFERS_HEAD + html.escape(str(exception), quote=False)


@pytest.mark.parametrize("column", ["population", "ratio<1&x>"])
def test_overwrite_with_an_extra_column(spark, run, table_name, column):
    assert run({"spark": spark}, FIRST, table_name).status == "success"

    result = run({"spark": spark}, SECOND.assign(**{column: [1, 2]}), table_name, overwrite=True)

    assert column in str(result.exception)
    assert_error(result, schema_message(result.exception))
    assert rows(spark, table_name) == frame_rows(FIRST)


def test_append_with_a_different_schema_gets_the_schema_message(spark, plugin_class, table_name):
    # The form cannot ask for an append, but a notebook can; its error reads the same.
    spark.createDataFrame(FIRST).write.saveAsTable(table_name)
    with pytest.raises(Exception) as raised:
        spark.createDataFrame(SECOND.assign(extra=[1, 2])).write.mode("append").saveAsTable(table_name)

    message = plugin_class().get_exception_message(raised.value)

    assert message is not None and message.type == "error"
    assert message.message == schema_message(raised.value)


@pytest.mark.parametrize("schema", [False, True], ids=["plain", "merge-schema"])
def test_overwrite_changing_a_column_type_is_raised_unchanged(spark, run, table_name, schema):
    # Delta reports this one as a failed field merge, which none of the plug-in's situations covers
    # (and merging the schema does not help): the runner must hand it on, not swallow it.
    from pyspark.errors import AnalysisException

    assert run({"spark": spark}, FIRST, table_name).status == "success"
    with pytest.raises(AnalysisException, match=r"^\[DELTA_FAILED_TO_MERGE_FIELDS\]"):
        run({"spark": spark}, SECOND.assign(id=["seven", "eight"]), table_name, overwrite=True,
            schema=schema)
    assert rows(spark, table_name) == frame_rows(FIRST)


def test_failed_check_shows_the_plugin_message_and_runs_nothing(spark, run, table_name):
    result = run({"spark": spark}, FIRST, "bad name")
    assert result.status == "invalid"
    assert result.code is None
    assert result.message.type == "error"
    assert result.message.message == result.exception.args[0]
    assert "<b>whitespace</b>" in result.message.message
    assert "bad name" not in [t.name for t in spark.catalog.listTables()]
