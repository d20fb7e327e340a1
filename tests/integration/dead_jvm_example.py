"""Tests on the shared in-process session, one of which kills its JVM: run by test_shared_session.py
in a pytest of its own. Each records the JVM it ran on in $KORVANE_EXAMPLE_RECORD."""
import json
import os
import signal

import pytest

from korvane_local.spark import pyspark_internals

pytestmark = pytest.mark.spark


def record(name):
    with open(os.environ["KORVANE_EXAMPLE_RECORD"], "a") as stream:
        stream.write(json.dumps([name, pyspark_internals.jvm_process().pid]) + "\n")


def test_before(spark):
    record("before")
    assert spark.range(3).count() == 3


def test_the_jvm_dies(spark):
    record("dies")
    os.kill(pyspark_internals.jvm_process().pid, signal.SIGKILL)
    spark.range(3).count()


def test_after(spark):
    record("after")
    assert spark.range(5).count() == 5


def test_a_write_after(spark, run, table_name):
    record("write")
    frame = spark.range(2).toPandas()
    assert run({"spark": spark}, frame, table_name).status == "success"
    assert spark.table(table_name).count() == 2


def test_the_jvm_dies_at_the_end(spark):
    # Nothing here notices: the report does, and the session's teardown then leaves it alone.
    record("end")
    os.kill(pyspark_internals.jvm_process().pid, signal.SIGKILL)
    pyspark_internals.jvm_process().wait(timeout=30)
