"""The type stub of the installed plug-in: what the wheel ships, stubtest against the compiled
module, and mypy's view of a host's code. Run by scripts/check-dist.sh in the venv it installed."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

# Only the dist suite's venv has mypy (requirements/dist-typing.txt) and the module from a wheel.
pytest.importorskip("mypy", reason="mypy is not installed: scripts/check-dist.sh runs these")

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"
SOURCES = ROOT / "python" / "melvaro" / "transformation_plugins"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(cache, tmp_path, *args):
    """mypy in a scratch directory, so that no configuration or cache of the tree takes part."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file=", "--cache-dir", str(cache),
         "--python-executable", sys.executable, *args],
        cwd=str(tmp_path), capture_output=True, text=True)


def test_wheel_ships_the_stub_and_marker_beside_the_module():
    installed = pathlib.Path(importlib.util.find_spec(PLUGIN).origin).parent
    assert installed != SOURCES
    for name in ("korvane_write_to_database_table.pyi", "py.typed"):
        assert (installed / name).read_bytes() == (SOURCES / name).read_bytes(), name


def test_stubtest_finds_no_difference_from_the_compiled_module(tmp_path):
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", PLUGIN,
                          "--mypy-config-file", str(HERE / "stubtest.ini"),
                          "--allowlist", str(HERE / "stubtest-allowlist.txt")],
                         cwd=str(tmp_path), capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_a_host_s_use_type_checks_under_strict(mypy_cache, tmp_path):
    run = mypy(mypy_cache, tmp_path, "--strict", str(HERE / "stub_usage.py"))
    assert run.returncode == 0, run.stdout + run.stderr


def test_misuse_gives_exactly_the_expected_errors(mypy_cache, tmp_path):
    source = HERE / "stub_misuse.py"
    expected = {number: line.split("# expect: ", 1)[1].strip()
                for number, line in enumerate(source.read_text().splitlines(), 1)
                if "# expect: " in line}
    run = mypy(mypy_cache, tmp_path, "--show-error-codes", "--no-error-summary", str(source))
    errors = {}
    for line in run.stdout.splitlines():
        if ": note: " in line:
            continue
        found = re.match(r".*stub_misuse\.py:(\d+): error: (.*)", line)
        assert found, "unexpected mypy output: " + line
        errors.setdefault(int(found.group(1)), []).append(found.group(2))
    assert sorted(errors) == sorted(expected), run.stdout
    for number, fragment in expected.items():
        assert any(fragment in message for message in errors[number]), (number, errors[number])

