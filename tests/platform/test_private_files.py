"""The modes of what the platform makes (log, lease, state, lock, scratch folders), and no
temporary folder of another user's taken for its own; without a JVM.

The engine's and its JVM's own files and ports: tests/integration/test_access.py.
"""
import os
import stat
from pathlib import Path

import pytest


@pytest.mark.parametrize("existing", [False, True], ids=["new warehouse", "existing warehouse"])
def test_the_platform_makes_its_files_private_and_leaves_an_existing_folder_alone(tmp_path,
                                                                                 existing):
    import logging

    from korvane_local.spark import engine
    from korvane_local.system import logs
    from korvane_local.sessions import file_route
    from korvane_local.system.lock import WarehouseLock

    parent = tmp_path / "open"
    parent.mkdir()
    parent.chmod(0o755)
    home = parent / "home é"
    if existing:
        home.mkdir()
        home.chmod(0o755)
    previous = os.umask(0o022)  # a common umask: the modes must not depend on it
    loggers = {name: (logging.getLogger(name).handlers[:], logging.getLogger(name).propagate)
               for name in logs.LOGGERS}
    try:
        # First, as start_session does: the log folder and the folders above it that it makes.
        python_log = logs.to_file(home)
        logging.getLogger("korvane_local").warning("a record")
        engine.lease(home)
        engine.release_lease(home)
        engine.write_state(home, {"url": "sc://127.0.0.1:1", "remote": "sc://localhost:1/;token=x"})
        WarehouseLock(home).acquire("classic").release()
        log = logs.write_log("a line", home=home)
        scratch = file_route.Scratch(home / "scratch")
    finally:
        os.umask(previous)
        for name, (handlers, propagate) in loggers.items():
            logging.getLogger(name).handlers[:] = handlers
            logging.getLogger(name).propagate = propagate
        logs._state.update(handler=None, folder=None)

    def mode(path):
        return stat.S_IMODE(os.stat(str(path)).st_mode)

    assert mode(parent) == 0o755
    assert mode(home) == (0o755 if existing else 0o700)
    for folder in (home / "engine", home / "engine" / "clients", home / "logs",
                   home / "scratch", scratch.path):
        assert mode(folder) == 0o700, folder
    leases = list((home / "engine" / "clients").iterdir())
    assert leases
    for path in [home / "engine" / "engine.json", home / "metastore.lock", Path(log),
                 Path(python_log)] + leases:
        assert mode(path) == 0o600, path
    assert Path(log).parent == home / "logs"
    scratch.remove()


@pytest.mark.parametrize("made_by", ["another user", "a symbolic link"])
@pytest.mark.parametrize("what", ["log", "JVM's temporary folder"])
def test_nothing_goes_to_a_temporary_folder_that_another_user_made(tmp_path, monkeypatch, made_by,
                                                                    what):
    from korvane_local.base import paths
    from korvane_local.system import jvm_temp, logs

    monkeypatch.setattr(paths.tempfile, "gettempdir", lambda: str(tmp_path))
    name = "korvane-logs-%d" if what == "log" else "korvane-%d"
    folder = tmp_path / (name % os.getuid())
    if made_by == "another user":
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        folder.mkdir(mode=0o777)
        os.chown(str(folder), 65534, 65534)
    else:
        (tmp_path / "elsewhere").mkdir()
        folder.symlink_to(tmp_path / "elsewhere")
    if what == "log":
        assert logs.write_log("a line", home=None) is None
    else:
        with pytest.raises(PermissionError):
            jvm_temp.fresh(tmp_path / "home")
    assert os.listdir(str(folder)) == []
