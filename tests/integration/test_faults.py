"""Real faults met by the main job on real Spark and Delta: each ends in one line that names its
cause, with the documented exit status, and leaves the table as it should be."""
import glob
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from integration.processes import run_demo, start_demo, wait_until
from integration.table_files import committed_files, data_files
from korvane_local.spark.connect_server import start_connect_server

pytestmark = [pytest.mark.spark, pytest.mark.slow]

LOG = re.compile(r" \(full text: (/\S+\.log)\)$")
# The JVM start-up warning is pyspark's, printed before any logging is set up.
NOISE = ("WARNING: Using incubator modules",)


def environment(home, engine=False):
    """The job's environment: the in-process session (its JVM a child of the job's process), or
    with ``engine`` the warehouse's engine, which is the default."""
    env = dict(os.environ, KORVANE_HOME=str(home))
    for name in ("KORVANE_SPARK_MASTER", "KORVANE_SPARK_REMOTE", "KORVANE_CLASSIC_SESSION"):
        env.pop(name, None)
    if not engine:
        env["KORVANE_CLASSIC_SESSION"] = "1"
    return env


def _where(home):
    """The main job on the warehouse ``home``, or through the Connect server ``home`` names."""
    return ["--remote", home] if str(home).startswith("sc://") else ["--warehouse", str(home)]


def job(home, *args, timeout=600, engine=False):
    return run_demo(*_where(home), *args, env=environment(home, engine), timeout=timeout)


def stderr_lines(done):
    return [line for line in done.stderr.splitlines() if line and not line.startswith(NOISE)]


def the_one_line(done, program="korvane-demo"):
    """The single line on stderr, which names a log holding the full text."""
    lines = stderr_lines(done)
    assert len(lines) == 1, done.stderr
    line = lines[0]
    assert line.startswith(program + ": "), line
    assert "Traceback" not in done.stdout + done.stderr and "\tat " not in done.stderr
    found = LOG.search(line)
    assert found and os.path.getsize(found.group(1)) > 0, line
    return line


def big_csv(path, rows):
    with open(str(path), "w") as stream:
        stream.write("id,city,value\n")
        for i in range(rows):
            stream.write("%d,city%d,%d.5\n" % (i, i % 1000, i))
    return str(path)


# Once per worker process rather than per module: the module's cases spread over the workers.
@pytest.fixture(scope="session")
def big(tmp_path_factory):
    """A CSV file whose write takes some seconds and some 24 MB of Parquet."""
    return big_csv(tmp_path_factory.mktemp("csv") / "big.csv", 3_000_000)


def start_job(home, *args, engine=False):
    return start_demo(*_where(home), *args, env=environment(home, engine))


def jvm_of(process):
    """The Spark JVM that the job started: its child process."""
    for _ in range(600):
        found = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True)
        if found.stdout.split():
            return int(found.stdout.split()[0])
        time.sleep(0.1)
    raise AssertionError("the job started no JVM")


def finished(process, seconds=120):
    """The job's end after its JVM was killed; a job still waiting on the dead JVM is killed and
    the case fails (a generous bound: the job ends within seconds)."""
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError("the job still waited %d s after its JVM was killed:\n%s%s"
                             % (seconds, out[-2000:], err[-2000:]))
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


# --- the cases -----------------------------------------------------------------------------------
# Each returns (finished process, the line expected in it, exit status, a check of what is left).

def killed_by_a_signal(tmp_path, big):
    """SIGKILL to the JVM while the first write of a new table is writing its files; then the same
    command again."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    process = start_job(home, "--csv", big, "--table", "towns")
    java = jvm_of(process)
    wait_until(lambda: data_files(folder), "writing its files", 300, interval=0.05)
    os.kill(java, signal.SIGKILL)
    done = finished(process)

    def left():
        assert "driver memory" not in done.stderr and "DriverMemoryError" not in done.stderr
        # py4j's records of the calls that lost the JVM went to the log, not to the terminal.
        assert "py4j" not in done.stderr and "ERROR:root" not in done.stderr
        assert "Removed the " in done.stdout and data_files(folder) == []
        # The table's folder went with its files, unless the JVM was killed before Delta made
        # its log (then the files' table was not known): the next run clears it.
        left_folder = folder.exists()
        assert not left_folder or not (folder / "_delta_log").exists()
        again = job(home, "--csv", big, "--table", "towns")
        assert again.returncode == 0, again.stdout + again.stderr
        assert ("[3/4] Cleared %s: an earlier first write of this table stopped before its first "
                "commit" % folder in again.stdout) == left_folder
        assert "\n3,000,000 rows; format delta" in again.stdout
        assert data_files(folder) == committed_files(folder)

    line = "korvane-demo: the write failed: the Spark JVM was killed by signal 9 (SIGKILL)"
    return done, line, 1, left


def job_killed_with_its_jvm(tmp_path, big):
    """SIGKILL to the job and its JVM at once, while the first write writes: nobody is left to
    remove its files, so the same command again removes them by the list of the ended JVM."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    process = start_job(home, "--csv", big, "--table", "towns")
    java = jvm_of(process)
    wait_until(lambda: data_files(folder), "writing its files", 300, interval=0.05)
    os.kill(process.pid, signal.SIGKILL)
    os.kill(java, signal.SIGKILL)
    process.communicate(timeout=60)
    wait_until(lambda: not os.path.exists("/proc/%d" % java), "the JVM gone", 60, interval=0.05)
    partial = data_files(folder)
    done = job(home, "--csv", big, "--table", "towns")

    def left():
        count = len(partial)
        assert count and ("[3/4] Removed %d file%s (" % (count, "" if count == 1 else "s")
                          in done.stdout), done.stdout
        assert "left by earlier writes that stopped before they could remove them" in done.stdout
        assert "[3/4] Cleared %s" % folder in done.stdout
        assert "\n3,000,000 rows; format delta" in done.stdout
        assert data_files(folder) == committed_files(folder)
        assert os.listdir(str(home / "own-files")) == []

    return done, None, 0, left


def disk_full(tmp_path, big, server=None):
    """A 50 MB warehouse that holds one version of the table: the overwrite runs out of space."""
    mount = tmp_path / "small-disk"
    mount.mkdir()
    # Through a server a large frame reaches the engine as files beside the warehouse first: room
    # for them and one version, then the disk is filled but for less than a version needs.
    size = "50m" if server is None else "200m"
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", str(mount)], check=True)
    home = mount / "home"
    folder = home / "warehouse" / "towns"
    if server is not None:
        server.append(start_connect_server(home=home, log_path=tmp_path / "server.log"))
        home = server[0].remote
    first = job(home, "--csv", big, "--table", "towns")
    assert first.returncode == 0, first.stdout + first.stderr
    version0 = committed_files(folder)
    if server is not None:
        with open(str(mount / "filler"), "wb") as filler:
            filler.write(b"\0" * max(0, shutil.disk_usage(str(mount)).free - (16 << 20)))
    # Another writer's file, not committed yet: it is no file of this job's.
    (folder / "part-99999-another-writer.snappy.parquet").write_bytes(b"PAR1")
    empty_before = _empty_folders(folder)
    done = job(home, "--csv", big, "--table", "towns", "--overwrite")

    def left():
        assert data_files(folder) == sorted(version0 + ["part-99999-another-writer.snappy.parquet"])
        assert committed_files(folder) == version0
        assert _empty_folders(folder) == empty_before
        small = tmp_path / "two.csv"
        small.write_text("id,city\n1,Porto\n2,Faro\n")
        after = job(home, "--csv", str(small), "--table", "small")
        assert after.returncode == 0, after.stdout + after.stderr
        assert "Removed the " in done.stdout

    line = "korvane-demo: the write failed: the disk is full: no space left on device for %s" % folder
    return done, line, 1, left


def _used(mount):
    """(what the file system counts as used, what its files take), in KiB: the two differ by
    what is removed but still held open."""
    usage = shutil.disk_usage(str(mount))
    files = subprocess.run(["du", "-sk", str(mount)], capture_output=True, text=True, check=True)
    return (usage.total - usage.free) // 1024, int(files.stdout.split()[0])


def _empty_folders(folder):
    return [path for path, dirs, files in os.walk(str(folder)) if not dirs and not files]


def disk_full_on_the_engine(tmp_path, big):
    """A 40 MB warehouse, on the engine, with a small table: the first write of a large one runs
    out of space. The engine lives on after the job: the failed write's space comes back, and the
    table's folder is gone, by the time the line is printed."""
    mount = tmp_path / "small-disk"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=40m", "tmpfs", str(mount)], check=True)
    home = mount / "home"
    small = tmp_path / "two.csv"
    small.write_text("id,city\n1,Porto\n2,Faro\n")
    first = job(home, "--csv", str(small), "--table", "small", engine=True)
    assert first.returncode == 0, first.stdout + first.stderr
    before = subprocess.run(["du", "-sk", str(home / "warehouse")], capture_output=True,
                            text=True, check=True).stdout.split()[0]
    empty_before = _empty_folders(home / "warehouse")
    done = job(home, "--csv", big, "--table", "towns", engine=True)
    used, in_files = _used(mount)
    jvm = json.loads((home / "engine" / "engine.json").read_text())["jvm_pid"]
    held = [os.readlink(link) for link in glob.glob("/proc/%d/fd/*" % jvm)
            if os.readlink(link).startswith(str(mount)) and os.readlink(link).endswith(
                "(deleted)")]

    def left():
        assert "Removed the " in done.stdout
        assert held == [] and abs(used - in_files) < 256, (used, in_files, held)
        after = subprocess.run(["du", "-sk", str(home / "warehouse")], capture_output=True,
                               text=True, check=True).stdout.split()[0]
        assert after == before and not (home / "warehouse" / "towns").exists()
        assert _empty_folders(home / "warehouse") == empty_before

    folder = home / "warehouse" / "towns"
    line = "korvane-demo: the write failed: the disk is full: no space left on device for %s" % folder
    return done, line, 1, left


def disk_full_through_a_connect_server(tmp_path, big, server):
    """The same through a Spark Connect server on that warehouse: the server's JVM writes."""
    return disk_full(tmp_path, big, server)


def metastore_held(tmp_path, big):
    """Another process has the warehouse's metastore open."""
    home = tmp_path / "home"
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, time\nfrom korvane_local import start_session\n"
         "start_session(home=sys.argv[1]).sql('SHOW DATABASES').collect()\n"
         "print('holding', flush=True)\ntime.sleep(600)\n", str(home)],
        env=environment(home), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    java = None
    try:
        java = jvm_of(holder)
        assert holder.stdout.readline() == "holding\n"
        done = job(home, "--database", "sales", "--create-database", "--table", "towns")
    finally:
        if java:
            os.kill(java, signal.SIGKILL)
        holder.kill()
        holder.wait()

    def left():
        assert not (home / "warehouse" / "sales.db").exists()

    line = ("korvane-demo: starting Spark failed: the metastore %s is in use by another process "
            "(PID %d, java); stop that process, or use another warehouse folder" % (
                home / "metastore_db", java))
    return done, line, 1, left


def port_in_use(tmp_path, big):
    """korvane_local.connect with an explicit --port that another process listens on."""
    home = tmp_path / "home"
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        port = sock.getsockname()[1]
        done = subprocess.run([sys.executable, "-m", "korvane_local.connect", "--port", str(port),
                               "--warehouse", str(home)], env=environment(home),
                              capture_output=True, text=True, timeout=300)

    def left():
        assert done.stdout.startswith("Starting the Spark Connect server")
        assert "BindException" not in done.stdout + done.stderr

    line = ("korvane-connect: starting the Spark Connect server failed: port %d is in use by "
            "another process (PID %d, python)" % (port, os.getpid()))
    return done, line, 1, left


def name_too_long(tmp_path, big):
    home = tmp_path / "home"
    name = "d" * 130
    done = job(home, "--database", name, "--create-database", "--table", "towns")

    def left():
        assert not (home / "warehouse" / (name + ".db")).exists()

    line = ("korvane-demo: creating the database failed: the database name 'dddddddddddddddddddd"
            "\u2026' is 130 characters long, and the metastore keeps at most 128; choose a "
            "shorter name")
    return done, line, 1, left


def first_write_killed_after_its_commit(tmp_path, big):
    """What a JVM killed between the first commit of a new table and its catalog entry leaves: a
    complete Delta table at the table's place, which the catalog lacks. The same command again
    registers it, then overwrites it."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    subprocess.run([sys.executable, "-c",
                    "import sys, pandas\nfrom korvane_local import start_session\n"
                    "spark = start_session(home=sys.argv[1])\n"
                    "frame = pandas.DataFrame({'id': [1, 2], 'city': ['Porto', 'Faro'], "
                    "'temperature_c': [20.5, 22.0]})\n"
                    "spark.createDataFrame(frame).write.format('delta').save(sys.argv[2])\n",
                    str(home), str(folder)],
                   env=environment(home), check=True, capture_output=True, timeout=600)
    done = job(home, "--table", "towns", "--overwrite")

    def left():
        assert ("[3/4] Found the Delta table of an earlier write at %s, complete up to version 0 "
                "but not in the catalog (that write stopped before registering it): registered "
                "it as `towns`" % folder) in done.stdout
        assert "\n3 rows; format delta at file:%s" % folder in done.stdout
        assert data_files(folder) != [] and len(glob.glob(str(folder / "_delta_log" / "*.json"))) == 2

    return done, None, 0, left


def engine_killed_by_a_signal(tmp_path, big):
    """SIGKILL to the warehouse engine's JVM while the job's write runs through it; then the same
    command again, on a new engine."""
    home = tmp_path / "home"
    folder = home / "warehouse" / "towns"
    process = start_job(home, "--csv", big, "--table", "towns", engine=True)
    wait_until(lambda: data_files(folder), "writing its files", 300, interval=0.05)
    state = json.loads((home / "engine" / "engine.json").read_text())
    os.kill(state["jvm_pid"], signal.SIGKILL)
    done = finished(process)

    def left():
        assert "driver memory" not in done.stderr and "heap" not in done.stderr
        again = job(home, "--csv", big, "--table", "towns", engine=True)
        assert again.returncode == 0, again.stdout + again.stderr
        assert "\n3,000,000 rows; format delta" in again.stdout
        assert data_files(folder) == committed_files(folder)

    line = "korvane-demo: the write failed: the warehouse's engine stopped (killed by SIGKILL at "
    return done, line, 1, left


FAULTS = [killed_by_a_signal, engine_killed_by_a_signal, job_killed_with_its_jvm, disk_full,
          disk_full_on_the_engine, disk_full_through_a_connect_server,
          metastore_held, port_in_use, name_too_long, first_write_killed_after_its_commit]


@pytest.mark.parametrize("case", FAULTS, ids=[case.__name__.replace("_", " ") for case in FAULTS])
def test_fault_is_one_line_naming_its_cause(tmp_path, big, case):
    server = []
    if case.__name__.startswith("disk_full") and os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    try:
        if case is disk_full_through_a_connect_server:
            done, line, status, left = case(tmp_path, big, server)
        else:
            done, line, status, left = case(tmp_path, big)
        assert done.returncode == status, done.stdout + done.stderr
        if line is None:
            assert stderr_lines(done) == [], done.stderr
        else:
            assert the_one_line(done, line.split(":")[0]).startswith(line)
        left()
    finally:
        for running in server:
            running.stop()
        mount = tmp_path / "small-disk"
        if (mount / "home" / "engine").is_dir():
            from korvane_local.spark import engine as warehouse_engine
            warehouse_engine.stop(mount / "home")
        if mount.is_dir() and os.path.ismount(str(mount)):
            subprocess.run(["umount", str(mount)], check=True)


# An in-process session whose JVM has spawned a child and has a call waiting on it; then its JVM
# is killed. Prints what is left, as JSON.
JVM_WITH_A_CHILD = r"""
import json, os, signal, sys, threading

from korvane_local import start_session

home = sys.argv[1]
spark = start_session(home=home, classic=True)
spark.sql("SHOW DATABASES").collect()  # the metastore is booted
gateway = spark.sparkContext._gateway
command = gateway.new_array(gateway.jvm.java.lang.String, 2)
command[0], command[1] = "sleep", "600"
child = gateway.jvm.java.lang.Runtime.getRuntime().exec(command).pid()
ended = []


def waiting():
    try:
        gateway.jvm.java.lang.Thread.sleep(600000)
    except Exception as error:
        ended.append(type(error).__name__)


call = threading.Thread(target=waiting, daemon=True)
call.start()
call.join(1)
os.kill(gateway.proc.pid, signal.SIGKILL)
call.join(120)
gateway.proc.wait(60)
print(json.dumps({"call_ended": ended, "child": child}))
"""


def processes_with_open(path):
    """The PIDs with ``path`` open."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path:
                    found.add(int(pid))
            except OSError:
                continue
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_killed_jvm_takes_its_children_and_its_waits_with_it(tmp_path):
    """What the JVM spawned ends with it (it would keep the JVM's sockets and the warehouse's locks),
    a call waiting on it returns, and the next session on the warehouse starts."""
    home = tmp_path / "home"
    done = subprocess.run([sys.executable, "-c", JVM_WITH_A_CHILD, str(home)], env=environment(home),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    left = json.loads(done.stdout.splitlines()[-1])
    try:
        assert left["call_ended"], "the call waiting on the JVM did not return"
        wait_until(lambda: not alive(left["child"]), "the JVM's child gone", 30, interval=0.05)
    finally:
        if alive(left["child"]):
            os.kill(left["child"], signal.SIGKILL)
    assert processes_with_open(str(home / "metastore.lock")) == set()
    again = job(home)
    assert again.returncode == 0, again.stdout + again.stderr


# --- bad inputs that only Spark refuses ------------------------------------------------------------

@pytest.fixture(scope="session")
def engine_home(tmp_path_factory):
    """A warehouse whose engine the cases below share (stopped at the end of the run)."""
    return tmp_path_factory.mktemp("bad-inputs") / "home"


def _short_lines(done):
    """stderr as the user sees it: no warning, no traceback, every line short."""
    lines = stderr_lines(done)
    assert lines and not any("Warning" in line or "Traceback" in line for line in lines), \
        done.stderr
    assert all(len(line) <= 300 for line in lines), [len(line) for line in lines]
    return lines


NO_MESSAGE = "korvane-demo: the write failed, and the plug-in has no message for this error:"
NO_DATABASE = ["It seems like the database does not exist yet.",
               "Please write to a database that already exists or create a new database."]

# (case, arguments, exit status, the lines on stderr, or their starts)
REFUSED_BY_SPARK = [
    ("table name not ASCII", ["--table", "\u00e9"], 1,
     [NO_MESSAGE, "ParseException: [INVALID_IDENTIFIER] The unquoted identifier \u00e9 is "
                  "invalid"]),
    ("table name of 5000 characters", ["--table", "a" * 5000], 1,
     [NO_MESSAGE, "UnknownException: (org.apache.spark.sql.delta.DeltaIOException) "
                  "[DELTA_CANNOT_CREATE_LOG_PATH] Cannot create file:"]),
    ("database name of 300 characters, created", ["--database", "d" * 300, "--create-database",
                                                  "--table", "t"], 1,
     ["korvane-demo: creating the database failed: AnalysisException: "]),
    ("database name of 300 characters", ["--database", "d" * 300, "--table", "t"], 1, NO_DATABASE),
    # The catalog check before the write asks pyspark in its current form: no deprecation warning.
    ("missing database", ["--database", "nowhere", "--table", "t"], 1, NO_DATABASE),
]


@pytest.mark.parametrize("args,status,says", [c[1:] for c in REFUSED_BY_SPARK],
                         ids=[c[0] for c in REFUSED_BY_SPARK])
def test_a_name_spark_refuses_is_the_writes_own_failure_in_short_lines(engine_home, args, status,
                                                                      says):
    done = job(engine_home, *args, engine=True)
    assert done.returncode == status, done.stdout + done.stderr
    lines = _short_lines(done)
    assert len(lines) == len(says), done.stderr
    for line, start in zip(lines, says):
        assert line.startswith(start), line
    # It failed in the write (or before it), not in the checks that come first.
    assert "checking for what earlier writes left" not in done.stderr
    warehouse = engine_home / "warehouse"
    assert not [name for name in (os.listdir(str(warehouse)) if warehouse.exists() else [])
                if name.startswith(("\u00e9", "aaaa", "dddd", "t"))]


@pytest.mark.parametrize("crc", ["kept", "removed"])
def test_a_damaged_commit_names_its_file_and_the_way_back(engine_home, crc):
    table = "damaged_%s" % crc
    folder = engine_home / "warehouse" / table
    for args in ([], ["--overwrite"]):
        done = job(engine_home, "--table", table, *args, engine=True)
        assert done.returncode == 0, done.stdout + done.stderr
    commit = folder / "_delta_log" / ("%020d.json" % 1)
    commit.write_bytes(commit.read_bytes()[:100])
    checksum = commit.parent / (".%s.crc" % commit.name)
    if crc == "removed":
        checksum.unlink()

    done = job(engine_home, "--table", table, "--overwrite", engine=True)
    assert done.returncode == 1, done.stdout + done.stderr
    line = the_one_line(done)
    assert line.startswith(
        "korvane-demo: the write failed: the table's Delta log is damaged: its commit file %s "
        "(version 1) cannot be read" % commit), line
    assert ("move that file and its .crc out of %s to go back to version 0 (the change of "
            "version 1 is lost)" % commit.parent) in line
    # What it says to do brings the table back.
    aside = engine_home / "aside"
    aside.mkdir(exist_ok=True)
    for path in (commit, checksum):
        if path.exists():
            path.rename(aside / ("%s-%s" % (crc, path.name)))
    again = job(engine_home, "--table", table, "--overwrite", engine=True)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "\n3 rows; format delta" in again.stdout


def test_after_ctrl_c_on_a_terminal_every_line_starts_on_a_cleared_line(tmp_path, big):
    """Ctrl-C while the progress line shows: what follows it (the files removed, the line that
    ends the job) is never written after the progress text on the same line."""
    pexpect = pytest.importorskip("pexpect")
    from integration.processes import demo_command

    home = tmp_path / "home"
    command = demo_command("--warehouse", home, "--csv", big, "--table", "towns")
    child = pexpect.spawn(command[0], command[1:], env=environment(home, engine=True),
                          encoding="utf-8", timeout=300)
    child.logfile_read = io.StringIO()
    try:
        child.expect(r"so far")
        time.sleep(1.5)  # a few updates of the line
        child.sendintr()
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    screen = child.logfile_read.getvalue()
    assert child.exitstatus == 130, screen[-2000:]
    lines = _as_shown(screen)
    assert "interrupted" in lines[-1], lines[-5:]
    # No progress text is left on the screen, and no line was written after it.
    assert not [line for line in lines if "so far" in line], lines[-5:]
    assert [line for line in lines if line.startswith("korvane-demo: interrupted")], lines[-5:]
    assert all(line.startswith("[3/4] ") for line in lines if "[3/4] Removed" in line), lines


def _as_shown(raw):
    """The lines a terminal shows for ``raw``: a carriage return goes back to the line's start,
    ESC [ K erases from there to its end."""
    shown = []
    for physical in raw.replace("\r\n", "\n").split("\n"):
        line, at = "", 0
        for part in re.split(r"(\r|\x1b\[K)", physical):
            if part == "\r":
                at = 0
            elif part == "\x1b[K":
                line = line[:at]
            else:
                line = line[:at] + part + line[at + len(part):]
                at += len(part)
        shown.append(line)
    while shown and not shown[-1]:
        shown.pop()
    return shown
