"""The main job's own handling of a CSV file and of its terminal, without Spark."""
import io
import subprocess
import sys

import pytest

from korvane_local.job import inputs, terminal
from korvane_local.system.waits import wait_until

# Reads the CSV file with the address space limited to what the process uses plus argv[2] MB.
READ_WITH_LITTLE_MEMORY = r"""
import os, resource, sys
import pandas
from korvane_local.job import exits, inputs
used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + (int(sys.argv[2]) << 20), resource.RLIM_INFINITY))
try:
    inputs.read_csv(sys.argv[1])
except exits.Refused as refused:
    print(refused.status, refused.text)
else:
    print("read")
"""


@pytest.fixture(scope="module")
def long_line(tmp_path_factory):
    """A CSV file whose one row is a 300 MB field."""
    path = tmp_path_factory.mktemp("csv") / "long.csv"
    with open(str(path), "w") as stream:
        stream.write("a\n")
        stream.write("x" * (300 << 20))
        stream.write("\n")
    return str(path)


def test_a_csv_file_that_does_not_fit_in_memory_is_one_line(long_line):
    """However little memory is left, the reading ends in one line (pandas' parser says "out of
    memory" itself, Python raises MemoryError), never in a traceback."""
    said = []
    for headroom in (350, 500, 600, 700):
        done = subprocess.run([sys.executable, "-c", READ_WITH_LITTLE_MEMORY, long_line,
                               str(headroom)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0 and done.stderr == "", done.stderr[-3000:]
        assert done.stdout.count("\n") == 1, done.stdout
        said.append(done.stdout)
    memory = [line for line in said if "it does not fit in memory" in line]
    assert memory, said
    assert memory[0].startswith("2 cannot read the CSV file %s: it does not fit in memory (the "
                                "address space is limited to " % long_line)
    assert memory[0].endswith(": ulimit -v); use a smaller file, or give the process more "
                              "memory\n")


@pytest.mark.parametrize("names,twice", [
    (["a", "a"], ["a", "a"]),
    (["id", "City", "x", "CITY"], ["City", "CITY"]),
    (["a", "a.1", "A.1"], ["a.1", "A.1"]),
    (["", "", " ", "b"], None),  # blank: each its own "Unnamed: N"
    (["a", "b", "\u00e9", "\u00c9"], ["\u00e9", "\u00c9"]),
    (["a", "b", "ab"], None),
])
def test_a_column_named_twice_by_sparks_rules(names, twice):
    assert inputs.repeated_column(names) == twice


@pytest.mark.parametrize("data,header", [
    ("a,a\n1,2\n", ["a", "a"]),
    ('\n\n"x,y",x\n1,2\n', ["x,y", "x"]),
    ('"a\nb",c\n1,2\n', ["a\nb", "c"]),
])
def test_the_header_as_the_file_has_it(tmp_path, data, header):
    path = tmp_path / "h.csv"
    path.write_text(data)
    assert inputs.csv_header(str(path)) == header


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("then", ["progress", "fail", "interrupt"])
def test_a_line_printed_while_the_progress_line_shows_starts_on_a_clear_line(monkeypatch, then):
    screen = _Terminal()
    # Set here, not in a fixture: pytest puts its own streams back after the fixtures. One
    # screen for both: the order is what the user sees.
    monkeypatch.setattr(sys, "stdout", screen)
    monkeypatch.setattr(sys, "stderr", screen)
    monkeypatch.setattr(terminal, "PROGRESS_AFTER_S", 0.01)
    try:
        with terminal.WriteProgress(8, stream=screen) as progress:
            assert wait_until(lambda: progress.shown, 10, interval=0.01)
            if then == "progress":
                terminal.progress("3/4", "Removed the 8 files (1 MB) that this write had created")
            elif then == "fail":
                terminal.fail("the write failed: the disk is full")
            else:
                raise KeyboardInterrupt
    except KeyboardInterrupt:
        terminal.fail("interrupted")
    text = screen.getvalue()
    last = text.rsplit("\r", 1)[-1]
    # What is left on the screen: the progress line erased, then the line alone.
    assert last.startswith("\033[K") and "so far" not in last, repr(text)
    assert last.count("\n") == 1 and last.endswith("\n")
    assert not progress.thread.is_alive()
