"""A JVM that dies under the shared in-process session fails the test it died in, by name, and
no other: the next test gets a new session (conftest.py, SharedSession)."""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

pytestmark = [pytest.mark.spark, pytest.mark.slow]

EXAMPLE = Path(__file__).with_name("dead_jvm_example.py")
ROOT = EXAMPLE.parent.parent.parent


def test_a_dead_jvm_fails_its_own_test_and_the_next_test_gets_a_new_session(tmp_path):
    record, report = tmp_path / "record.jsonl", tmp_path / "report.xml"
    env = dict(os.environ, KORVANE_EXAMPLE_RECORD=str(record), KORVANE_DRIVER_MEMORY="1g")
    done = subprocess.run([sys.executable, "-m", "pytest", str(EXAMPLE), "-q", "-p", "no:randomly",
                           "--basetemp", str(tmp_path / "base"), "--junitxml", str(report)],
                          cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=600)
    outcomes, texts, errors = {}, {}, []
    for case in ET.parse(str(report)).iter("testcase"):
        failed = case.find("failure")
        outcomes[case.get("name")] = None if failed is None else failed.get("message", "")
        texts[case.get("name")] = None if failed is None else failed.text
        errors += [case.get("name")] if case.find("error") is not None else []
    assert done.returncode == 1, done.stdout[-4000:]
    assert list(outcomes) == ["test_before", "test_the_jvm_dies", "test_after",
                              "test_a_write_after", "test_the_jvm_dies_at_the_end"]
    assert [name for name, failure in outcomes.items() if failure is not None] == \
        ["test_the_jvm_dies", "test_the_jvm_dies_at_the_end"], done.stdout[-4000:]
    assert errors == [], done.stdout[-4000:]  # nor does the session's teardown fail
    jvms = dict(json.loads(line) for line in record.read_text().splitlines())
    for name, jvm in (("test_the_jvm_dies", jvms["dies"]),
                      ("test_the_jvm_dies_at_the_end", jvms["end"])):
        assert outcomes[name].startswith(
            "the shared Spark session's JVM (pid %d) died during this test (killed by SIGKILL); "
            "the next test gets a new session" % jvm), outcomes[name]
    # The test's own error is kept below that line.
    assert "spark.range(3).count()" in texts["test_the_jvm_dies"], texts["test_the_jvm_dies"]
    assert jvms["before"] == jvms["dies"] != jvms["after"] == jvms["write"] == jvms["end"]
