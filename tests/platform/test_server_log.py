"""The Connect server's log, copied from the JVM's output, stays bounded whatever the JVM writes."""
import os
import stat
import types

from korvane_local.base import access
from korvane_local.spark import connect_server


def test_the_servers_log_is_moved_aside_once_large(tmp_path, monkeypatch):
    monkeypatch.setattr(connect_server, "LOG_BYTES", 1000)
    server = connect_server.ConnectServer(home=tmp_path, conf=[("spark.master", "local")],
                                          log_path=tmp_path / "engine" / "spark.log")
    access.private_dir(server.log_path.parent)
    server._log = os.fdopen(access.open_private(server.log_path), "w", encoding="utf-8")
    line = "27/01/04 07:55:49 ERROR TransportRequestHandler: refused %04d\n"
    lines = [line % i for i in range(200)]  # 64 bytes each: some 13 000 in all
    server.process = types.SimpleNamespace(stdout=iter(lines))
    server._copy_output()
    server._log.close()

    kept = [server.log_path, tmp_path / "engine" / "spark.log.1"]
    assert sorted(os.listdir(str(server.log_path.parent))) == ["spark.log", "spark.log.1"]
    for path in kept:
        assert os.path.getsize(str(path)) <= 1000 + len(lines[0])
        assert stat.S_IMODE(os.stat(str(path)).st_mode) == 0o600
    # The newest lines are the last, whole.
    text = kept[1].read_text() + kept[0].read_text()
    assert text.endswith("".join(lines[-20:])) and text.count("\n") == len(text.splitlines())


def test_an_engine_refused_before_its_jvm_started_names_a_log_that_exists(tmp_path):
    import re
    import subprocess
    import sys

    # The user's folder in the temporary folder, a link made first by someone else: the start
    # is refused before the JVM, and its log, exist.
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / ("korvane-%d" % os.getuid())).symlink_to(tmp_path / "elsewhere")
    home = tmp_path / "home"
    done = subprocess.run([sys.executable, "-m", "korvane_local.engine", "start", "--warehouse",
                           str(home)], env=dict(os.environ, TMPDIR=str(tmp_path)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    line = done.stderr.strip().splitlines()[-1]
    assert "the user's temporary folder %s is a symbolic link" % (
        tmp_path / ("korvane-%d" % os.getuid())) in line, line
    named = re.search(r"\(log: (/\S+)\)$", line)
    assert named and os.path.isfile(named.group(1)), line
    assert "the engine did not start" in open(named.group(1)).read()
