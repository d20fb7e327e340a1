"""Hostile hosts (reliability/hostile.py): each case in a fresh process under -X dev, against the
extension and against the same class in plain Python. A crash shows as a non-zero exit; any other
difference from Python as unequal outcomes."""
import os

import pytest

from reliability import hostile


@pytest.mark.parametrize("name", sorted(hostile.CASES))
def test_ends_as_the_python_class_does(name):
    py_rc, expected, py_err = hostile.run_in_subprocess(name, "py")
    assert py_rc == 0 and expected is not None, py_err
    rc, outcome, stderr = hostile.run_in_subprocess(name, "ext")
    assert rc == 0, "the extension crashed (exit %s):\n%s" % (rc, stderr)
    assert outcome == expected


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reports the deliberate crash as a finding")
def test_a_crash_is_seen():
    # The harness itself: a process that dies in a case is a crash, not an outcome.
    rc, outcome, stderr = hostile.run_in_subprocess("crash_on_purpose", "ext")
    assert rc != 0 and outcome is None
    assert "Segmentation fault" in stderr
