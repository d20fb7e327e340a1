"""A write that lost to another writer's commit, recognised from Delta's texts as they come through
py4j and through Spark Connect: one line naming the table and the write that won."""
import pytest

from korvane_local.runs import faults
DOC = "Refer to https://docs.delta.io/latest/concurrency-control.html for more information."
STACK = ("\n\nJVM stacktrace:\nio.delta.exceptions.ConcurrentAppendException\n"
         "\tat io.delta.exceptions.ConcurrentAppendException$.apply(DeltaConcurrentExceptions"
         ".scala:136)\n\tat org.apache.spark.sql.delta.ConflictChecker.checkConflicts"
         "(ConflictChecker.scala:309)\n")
APPEND = ("[DELTA_CONCURRENT_APPEND.WITHOUT_HINT] Transaction conflict detected. a concurrent "
          "WRITE added data to table spark_catalog.default.towns committed at version 4. The "
          "concurrent operation modified data that should have been read by this operation. "
          "Please retry the operation. " + DOC)
COMMIT = ('Conflicting commit: {"timestamp":1797670024636,"operation":"CREATE OR REPLACE TABLE '
          'AS SELECT","operationParameters":{"isV1SaveAsTableOverwrite":true,"partitionBy":"[]",'
          '"description":null,"isManaged":"true","properties":"{}"},"isolationLevel":'
          '"Serializable","isBlindAppend":false,"engineInfo":"Apache-Spark/4.2.0 Delta-Lake/4.4.1",'
          '"txnId":"299b27f7-d0dd-4c2b-a65a-b4234be4da41"}')


class _Captured(Exception):
    """As pyspark keeps a Java error of the classic session: the class only in its Java text."""

    def __init__(self, message, desc, stack):
        super().__init__(message)
        self._desc = desc
        self._stackTrace = stack


# (case, error, table given by the caller, what the line names)
CONFLICTS = [
    ("append through Connect", RuntimeError("(io.delta.exceptions.ConcurrentAppendException) "
                                            + APPEND + STACK),
     None, ["the table default.towns", "(WRITE, Delta version 4)"]),
    ("append through py4j", RuntimeError("An error occurred while calling o212.saveAsTable.\n: "
                                         "io.delta.exceptions.ConcurrentAppendException: "
                                         + APPEND.replace("default.towns", "db3.towns")),
     "db3.towns", ["the table db3.towns", "(WRITE, Delta version 4)"]),
    ("append, the class in the Java chain only",
     _Captured("Transaction conflict detected.", APPEND, "io.delta.exceptions."
               "ConcurrentAppendException" + STACK), None, ["the table default.towns"]),
    ("new table", RuntimeError(
        "(io.delta.exceptions.ProtocolChangedException) [DELTA_PROTOCOL_CHANGED] "
        "ProtocolChangedException: The protocol version of the Delta table has been changed by a "
        "concurrent update. This happens when multiple writers are writing to an empty directory. "
        "Creating the table ahead of time will avoid this conflict. \n" + COMMIT + "\n" + DOC),
     "towns", ["another write created the table towns while this one was creating it",
               "(CREATE OR REPLACE TABLE AS SELECT)"]),
    ("delete read", RuntimeError(
        "(io.delta.exceptions.ConcurrentDeleteReadException) [DELTA_CONCURRENT_DELETE_READ."
        "WITHOUT_HINT] Transaction conflict detected, a concurrent DELETE deleted data from table "
        "spark_catalog.default.towns (committed at version 7) that this transaction read. " + DOC),
     None, ["the table default.towns", "(DELETE, Delta version 7)"]),
    ("metadata changed", RuntimeError(
        "(io.delta.exceptions.MetadataChangedException) [DELTA_METADATA_CHANGED] "
        "MetadataChangedException: The metadata of the Delta table spark_catalog.default.towns has "
        "been changed by a concurrent update. Please try the operation again.\n"
        + COMMIT.replace("CREATE OR REPLACE TABLE AS SELECT", "ADD COLUMNS") + "\n" + DOC),
     None, ["the table default.towns", "(ADD COLUMNS)"]),
    ("transaction, nothing said of the other", RuntimeError(
        "(io.delta.exceptions.ConcurrentTransactionException) [DELTA_CONCURRENT_TRANSACTION] "
        "ConcurrentTransactionException: This error occurs when multiple streaming queries are "
        "using the same checkpoint to write into this table.\n" + DOC),
     "towns", ["another write committed to the table towns while this one ran;"]),
]


@pytest.mark.parametrize("error,table,names", [c[1:] for c in CONFLICTS],
                         ids=[c[0] for c in CONFLICTS])
def test_a_lost_write_is_named_in_one_line(error, table, names):
    cause = faults.recognise(error, table=table)
    assert cause is not None and cause.kind == "concurrent-write", cause
    assert "\n" not in cause.text and "\tat " not in cause.text
    assert cause.text.endswith("nothing of this write was committed: run it again"), cause.text
    for part in names:
        assert part in cause.text, cause.text


@pytest.mark.parametrize("text", [
    # The JDK's own, from a collection changed while iterated: no other writer is meant.
    "java.util.ConcurrentModificationException\n\tat java.base/java.util.HashMap$HashIterator",
    "[DELTA_METADATA_MISMATCH] A metadata mismatch was detected when writing to the Delta table.",
])
def test_other_errors_are_no_lost_write(text):
    cause = faults.recognise(RuntimeError(text))
    assert cause is None or cause.kind != "concurrent-write", cause


@pytest.mark.parametrize("error,table,names", [
    (RuntimeError(
        "(org.apache.spark.SparkException) Job aborted due to stage failure: Task 0 in stage 81.0 "
        "failed 1 times, most recent failure: Lost task 0.0 in stage 81.0 (TID 140) (127.0.0.1 "
        "executor driver): org.apache.spark.SparkException: Block rdd_224_0 does not exist\n"
        "\tat org.apache.spark.errors.SparkCoreErrors$.blockDoesNotExistError"), "towns",
     ["the table towns", "block rdd_224_0", "DESCRIBE HISTORY"]),
    (RuntimeError("SparkException: Block rdd_7_1 does not exist"), None,
     ["changed the table while", "block rdd_7_1"]),
], ids=["through Connect", "the table unknown"])
def test_a_block_dropped_by_another_sessions_commit_is_a_lost_write(error, table, names):
    # Another session's commit on the shared engine replaced the snapshot the write was reading:
    # Spark does not say whether this write's own commit came before.
    cause = faults.recognise(error, table=table)
    assert cause is not None and cause.kind == "concurrent-write", cause
    assert "\n" not in cause.text and "\tat " not in cause.text
    assert cause.text.startswith("another write on this warehouse's engine changed "), cause.text
    for part in names:
        assert part in cause.text, cause.text
