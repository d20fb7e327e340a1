"""Only the engine's owner gets in: another local user reaches none of its ports or files.

The other user is made for this module (useradd) and removed after it; it runs a stock Spark
Connect client from the project's virtual environment against one shared engine. The engine's
warehouse lies in a folder every user may enter, so what keeps that user out is the platform's own
modes and secrets.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

import pytest

pytestmark = pytest.mark.spark

PROBE = Path(__file__).with_name("probe_access.py")
CALL_TIMEOUT_S = 300
OWNER_WRITES = """
import sys
from pyspark.sql.connect.session import SparkSession
spark = SparkSession.builder.remote(sys.argv[1]).create()
spark.range(5).write.format("delta").saveAsTable("default.owned")
print(spark.conf.get("spark.authenticate"))
spark.stop()
"""


def _other_user():
    """(name, uid, gid) of a new unprivileged user, or a reason why there cannot be one."""
    if os.geteuid() != 0:
        return None, "not root: cannot add a local user"
    if not (shutil.which("useradd") and shutil.which("userdel")):
        return None, "no useradd/userdel on this machine"
    name = "kvprobe%s" % uuid.uuid4().hex[:8]
    made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                           "--user-group", name], capture_output=True, text=True)
    if made.returncode != 0:
        return None, "useradd failed: %s" % made.stderr.strip()
    import pwd

    entry = pwd.getpwnam(name)
    return (name, entry.pw_uid, entry.pw_gid), None


def _as(user, command, home, env=None):
    _, uid, gid = user
    env = dict(env or {}, PATH="/usr/bin:/bin", HOME=str(home), LANG="C.UTF-8")
    return subprocess.run(command, user=uid, group=gid, extra_groups=[], env=env, cwd=str(home),
                          capture_output=True, text=True, timeout=CALL_TIMEOUT_S)


def _client(user, home):
    """(python, env) with which ``user`` runs pyspark's Connect client from the venv, or a reason.

    The venv's own interpreter first; when that user may not run it (a base interpreter under a
    private home), one of the same version on the system with the venv's packages on its path.
    """
    import site

    version = "python%d.%d" % sys.version_info[:2]
    tried = []
    for python, env in [(sys.executable, {}),
                        (shutil.which(version, path="/usr/local/bin:/usr/bin:/bin"),
                         {"PYTHONPATH": os.pathsep.join(site.getsitepackages())})]:
        if not python:
            continue
        try:
            check = _as(user, [python, "-c", "import pyspark.sql.connect.session"], home, env)
        except OSError as error:
            tried.append("%s: %s" % (python, error.strerror))
            continue
        if check.returncode == 0:
            return (python, env), None
        tried.append("%s: %s" % (python, check.stderr.strip().splitlines()[-1:]))
    return None, "user %s cannot run a Spark Connect client (%s)" % (user[0], "; ".join(tried))


@pytest.fixture(scope="module")
def stranger():
    user, reason = _other_user()
    if user is None:
        pytest.skip(reason)
    home = Path(tempfile.mkdtemp(prefix="korvane-stranger-"))
    os.chown(str(home), user[1], user[2])
    try:
        client, reason = _client(user, home)
        if client is None:
            pytest.skip(reason)
        python, env = client
        yield lambda arguments: _as(user, [python] + arguments, home, env)
    finally:
        subprocess.run(["userdel", user[0]], capture_output=True)
        shutil.rmtree(str(home), ignore_errors=True)


@pytest.fixture(scope="module")
def engine_home():
    """One engine for the module, its warehouse in a folder open to every user."""
    from korvane_local.spark import engine
    parent = Path(tempfile.mkdtemp(prefix="korvane-access-"))
    parent.chmod(0o755)
    home = parent / "home"
    try:
        state, _ = engine.ensure(home)
        # The owner writes a table, so that there are table files, a metastore and logs to
        # guard; in a process of its own, as this one may hold the in-process session.
        done = subprocess.run([sys.executable, "-c", OWNER_WRITES, state["remote"]],
                              capture_output=True, text=True, timeout=CALL_TIMEOUT_S)
        assert done.returncode == 0, done.stdout + done.stderr
        yield home, state, done.stdout.split()[-1]
    finally:
        engine.stop(home)
        shutil.rmtree(str(parent), ignore_errors=True)


def _listening(pid):
    import psutil

    return sorted({c.laddr.port for c in psutil.Process(pid).net_connections(kind="tcp")
                   if c.status == psutil.CONN_LISTEN})


def test_another_user_runs_no_sql_and_reads_no_file(engine_home, stranger):
    home, state, authenticated = engine_home
    ports = _listening(state["jvm_pid"])
    assert state["port"] in ports
    assert authenticated == "true"
    engine_files = sorted(str(p) for p in (home / "engine").rglob("*") if p.is_file())
    assert str(home / "engine" / "engine.json") in engine_files
    task = {"ports": ports, "connect_port": state["port"],
            "paths": engine_files + [str(home / "metastore.lock"), str(home / "derby.log")],
            "folders": [str(home.parent), str(home), str(home / "engine"),
                        str(home / "warehouse" / "owned")]}

    done = stranger([str(PROBE), json.dumps(task)])
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])

    assert seen["uid"] != 0
    # No port runs its SQL; the Connect port says why: no token, or not this one.
    assert all(result != "ran" for result in seen["sql"].values()), seen["sql"]
    assert "UNAUTHENTICATED" in seen["sql"][str(state["port"])], seen["sql"]
    assert "UNAUTHENTICATED" in seen["sql_wrong_token"], seen["sql_wrong_token"]
    # Spark's own ports (driver RPC, block manager) ask for the SASL handshake first.
    assert set(seen["rpc"]) == {str(p) for p in ports if p != state["port"]} and seen["rpc"]
    for port, answer in seen["rpc"].items():
        assert "Expected SaslMessage" in answer, (port, answer[:300])
    # It may enter the folder above the warehouse, and nothing further.
    assert seen["listed"].pop(str(home.parent)) == "read"
    assert set(seen["listed"].values()) == {"PermissionError"}, seen["listed"]
    assert set(seen["files"].values()) == {"PermissionError"}, seen["files"]


def test_the_secret_is_on_no_command_line_and_in_no_log(engine_home):
    import psutil

    home, state, _ = engine_home
    token = state["remote"].rsplit("token=", 1)[1]
    assert len(token) >= 32 and token not in state["url"]
    supervisor = psutil.Process(state["pid"])
    processes = [supervisor] + supervisor.children(recursive=True)
    assert state["jvm_pid"] in {p.pid for p in processes}
    for process in processes:
        with open("/proc/%d/cmdline" % process.pid, "rb") as stream:
            assert token.encode() not in stream.read(), process.cmdline()
    for log in (home / "engine").glob("*.log"):
        assert token not in log.read_text(errors="replace"), log


def test_what_the_engine_and_its_jvm_made_is_the_owners_alone(engine_home):
    home, _, _ = engine_home
    opened = []
    for path in [home] + sorted(home.rglob("*")):
        mode = stat.S_IMODE(path.lstat().st_mode)
        if mode & 0o077:
            opened.append("%s %o" % (path, mode))
    assert not opened, opened
    assert list((home / "warehouse" / "owned").glob("*.parquet"))


def test_the_engines_jvm_keeps_its_temporary_files_in_a_folder_of_the_owners_own(engine_home):
    # The native libraries Spark unpacks are mapped while the JVM runs: none may lie in the
    # shared temporary folder, where another user could see or swap them and a kill leaves them.
    from korvane_local.base.paths import jvm_temp_dir

    home, state, _ = engine_home
    temp = os.path.realpath(tempfile.gettempdir())
    own = jvm_temp_dir(home)
    # The user's folder closes off all below it: Spark gives the jars it copies there 711.
    found = own.parent.lstat()
    assert (stat.S_IMODE(found.st_mode), found.st_uid) == (0o700, os.getuid())
    assert stat.S_IMODE(own.stat().st_mode) == 0o700
    with open("/proc/%d/maps" % state["jvm_pid"]) as maps:
        fields = [line.split(None, 5) for line in maps]
    mapped = {os.path.realpath(f[5].strip()) for f in fields
              if len(f) == 6 and f[5].startswith("/") and os.path.exists(f[5].strip())}
    unpacked = [p for p in mapped if p.startswith(os.path.realpath(own) + os.sep)]
    assert any(p.endswith(".so") for p in unpacked), sorted(mapped)
    # A checkout, and with it the venv and its class archive, may itself lie in /tmp; the JVM's
    # own statistics file stays there.
    ours = tuple(os.path.realpath(p) + os.sep
                 for p in (own, home, sys.prefix, Path(__file__).parents[2]))
    shared = [p for p in mapped if p.startswith(temp + os.sep) and not p.startswith(ours)
              and os.sep + "hsperfdata_" not in p]
    assert not shared, shared


def test_the_in_process_session_asks_for_the_secret_and_writes_private_files(spark,
                                                                          warehouse_home):
    from pyspark import SparkContext

    from integration.probe_access import rpc_request

    gateway = SparkContext._gateway
    assert spark.sparkContext.getConf().get("spark.authenticate") == "true"
    # Its ports but py4j's own (which has pyspark's secret): Spark's RPC and block manager.
    ports = [p for p in _listening(gateway.proc.pid) if p != gateway.gateway_parameters.port]
    assert ports
    for port in ports:
        assert "Expected SaslMessage" in rpc_request(port), port

    spark.range(3).write.format("delta").mode("overwrite").saveAsTable("default.private_rows")
    table = warehouse_home / "warehouse" / "private_rows"
    written = [table] + sorted(table.rglob("*"))
    assert any(p.suffix == ".parquet" for p in written)
    opened = ["%s %o" % (p, stat.S_IMODE(p.stat().st_mode)) for p in written
              if stat.S_IMODE(p.stat().st_mode) & 0o077]
    assert not opened, opened
