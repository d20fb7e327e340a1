"""A CSV file that is not UTF-8: the main job names the byte and its place, and starts nothing."""
import os

import pytest

from integration.processes import run_demo


def environment(home):
    """The job's environment with the in-process session, as the Spark suite's fault tests have."""
    env = dict(os.environ, KORVANE_HOME=str(home), KORVANE_CLASSIC_SESSION="1")
    for name in ("KORVANE_SPARK_MASTER", "KORVANE_SPARK_REMOTE"):
        env.pop(name, None)
    return env


@pytest.mark.parametrize("lines,tail,offset,line", [
    (200_000, b"S\xe3o Paulo\n", 5 + 200_000 * 4 + 1, 200_002),
    (0, b"\xff\n", 5, 2),
    # A character of three bytes cut after its first two.
    (10, "\u20ac".encode()[:2] + b"\n", 5 + 40, 12),
], ids=["late byte", "first row", "cut character"])
def test_bad_csv_byte_at_its_offset_in_the_file(tmp_path, lines, tail, offset, line):
    path = tmp_path / "cities.csv"
    path.write_bytes(b"name\n" + b"abc\n" * lines + tail)
    done = run_demo("--csv", path, "--warehouse", tmp_path / "home", env=environment(tmp_path),
                    timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(
        "korvane-demo: the CSV file %s is not UTF-8 text (byte 0x%02X at offset %d, line %d: "
        % (path, path.read_bytes()[offset], offset, line)), done.stderr
    assert done.stderr.endswith("); save it as UTF-8\n") and done.stderr.count("\n") == 1
    assert not (tmp_path / "home").exists()
