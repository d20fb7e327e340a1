"""The platform's own logic without a JVM: every test here runs in seconds on the spark set-up's venv.

A JVM that some code under test would start fails at once instead: ``java`` is a stand-in that
exits with an error, for this process and every process it starts.
"""
import os
import stat

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_collection_modifyitems(config, items):
    for item in items:
        if str(item.fspath).startswith(HERE + os.sep):
            item.add_marker(pytest.mark.platform)


def make_java(folder, text="no JVM in the platform's fast tests"):
    """A JAVA_HOME whose ``bin/java`` refuses to run; returns the folder."""
    bin_dir = folder / "bin"
    bin_dir.mkdir(parents=True)
    java = bin_dir / "java"
    java.write_text("#!/bin/sh\necho '%s' >&2\nexit 97\n" % text)
    java.chmod(stat.S_IRWXU)
    (folder / "release").write_text('JAVA_VERSION="0"\n')
    return folder


@pytest.fixture
def fake_java():
    """make_java as a fixture: test modules here cannot import this conftest by name."""
    return make_java


@pytest.fixture(scope="session", autouse=True)
def no_jvm(tmp_path_factory):
    home = make_java(tmp_path_factory.mktemp("no-jvm"))
    saved = {name: os.environ.get(name) for name in ("JAVA_HOME", "PATH", "KORVANE_CDS_DIR")}
    os.environ["JAVA_HOME"] = str(home)
    os.environ["PATH"] = "%s%s%s" % (home / "bin", os.pathsep, os.environ.get("PATH", ""))
    # Nothing here writes to the venv's own class archive folder.
    os.environ["KORVANE_CDS_DIR"] = str(tmp_path_factory.mktemp("cds"))
    yield home
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
