"""The platform's local file system: Hadoop's answers and the umask's modes, without a forked process.

Hadoop's own local file system, lacking its native library, forks ``chmod`` for each file it
makes, ``ls`` for each mode it reads and ``readlink`` for each link status; the platform's sets
and reads them in the JVM.
"""
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.spark

FS = "local.korvane.fs."
FILE_TOOLS = {"chmod", "chown", "ls", "readlink", "stat"}


# Per test: the handles lead into the shared session's JVM, which a test may outlive.
@pytest.fixture
def hadoop(spark):
    jvm = spark.sparkContext._jvm
    conf = spark.sparkContext._jsc.hadoopConfiguration()
    fs = jvm.org.apache.hadoop.fs.FileSystem.get(jvm.java.net.URI("file:///"), conf)
    hadoops = jvm.org.apache.hadoop.fs.RawLocalFileSystem()
    hadoops.initialize(jvm.java.net.URI("file:///"), conf)
    return jvm, conf, fs, hadoops


def test_the_sessions_file_systems_are_the_platforms(hadoop):
    jvm, conf, fs, _ = hadoop
    assert fs.getClass().getName() == FS + "OwnFilesFileSystem"
    assert fs.getRaw().getClass().getName() == FS + "NioRawLocalFileSystem"
    context = jvm.org.apache.hadoop.fs.FileContext.getLocalFSFileContext(conf)
    assert context.getDefaultFileSystem().getClass().getName() == FS + "LocalNioFs"


def test_modes_made_and_set_are_the_umasks_and_read_back_as_hadoops_own(hadoop, tmp_path):
    jvm, conf, fs, hadoops = hadoop
    Path = jvm.org.apache.hadoop.fs.Path
    folder = tmp_path / "made"
    assert fs.mkdirs(Path(str(folder)))
    stream = fs.create(Path(str(folder / "a.bin")))
    stream.write(bytearray(b"abc"))
    stream.close()
    context = jvm.org.apache.hadoop.fs.FileContext.getLocalFSFileContext(conf)
    context.mkdir(Path(str(tmp_path / "by-context")),
                  jvm.org.apache.hadoop.fs.permission.FsPermission.getDirDefault(), True)
    mode = lambda p: stat.S_IMODE(os.stat(str(p)).st_mode)
    # The umask of the session (077) whatever the process's.
    assert (mode(folder), mode(folder / "a.bin"), mode(folder / ".a.bin.crc"),
            mode(tmp_path / "by-context")) == (0o700, 0o600, 0o600, 0o700)
    for path, asked in ((folder / "a.bin", 0o640), (folder / "a.bin", 0o400), (folder, 0o1777),
                        (folder, 0o750)):
        target = Path(str(path))
        fs.setPermission(target, jvm.org.apache.hadoop.fs.permission.FsPermission(asked))
        assert mode(path) == asked
        for status in (fs.getFileStatus(target), fs.getRaw().getFileStatus(target)):
            assert status.getPermission().toShort() == asked
    owner = pwd.getpwuid(os.getuid()).pw_name
    listed = {s.getPath().getName(): s for s in fs.getRaw().listStatus(Path(str(folder)))}
    theirs = {s.getPath().getName(): s for s in hadoops.listStatus(Path(str(folder)))}
    assert sorted(listed) == sorted(theirs) == [".a.bin.crc", "a.bin"]
    for name, status in listed.items():
        assert (status.getPermission().toShort(), status.getOwner(), status.getGroup(),
                status.getLen(), status.isDirectory()) == (
            theirs[name].getPermission().toShort(), theirs[name].getOwner(),
            theirs[name].getGroup(), theirs[name].getLen(), theirs[name].isDirectory())
        assert status.getOwner() == owner
    with pytest.raises(Exception, match="FileNotFoundException"):
        fs.setPermission(Path(str(tmp_path / "missing")),
                         jvm.org.apache.hadoop.fs.permission.FsPermission(0o600))


def test_link_statuses_are_hadoops_own(hadoop, tmp_path):
    jvm, _, fs, hadoops = hadoop
    Path = jvm.org.apache.hadoop.fs.Path
    (tmp_path / "file").write_bytes(b"12345")
    os.symlink(str(tmp_path / "file"), str(tmp_path / "link"))
    os.symlink(str(tmp_path / "gone"), str(tmp_path / "dangling"))
    cases = [str(tmp_path / "file"), str(tmp_path / "link"), str(tmp_path / "dangling"),
             # A qualified path is never taken for a link, by Hadoop's own either.
             "file:" + str(tmp_path / "link")]
    seen = []
    for text in cases:
        ours, theirs = fs.getRaw().getFileLinkStatus(Path(text)), hadoops.getFileLinkStatus(Path(text))
        got = [(s.isSymlink(), s.getSymlink().toString() if s.isSymlink() else None, s.getLen())
               for s in (ours, theirs)]
        assert got[0] == got[1], text
        seen.append(got[0][0])
    assert seen == [False, True, True, False]
    assert (fs.getLinkTarget(Path(str(tmp_path / "link"))).toString()
            == hadoops.getLinkTarget(Path(str(tmp_path / "link"))).toString())


ENGINE_WRITES = r"""
import json, sys
import pandas as pd
from korvane_local import start_session
spark = start_session(home=sys.argv[1])
frame = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
for line in sys.stdin:
    spark.createDataFrame(frame).write.mode("overwrite").saveAsTable("forks")
    print(json.dumps(sorted(tuple(r) for r in spark.table("forks").collect())), flush=True)
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="counting forks needs strace")
def test_an_engine_commit_forks_no_process_and_keeps_its_files_private(tmp_path):
    """Also: a frame of a few rows is written as one file."""
    from korvane_local.spark import engine
    home = tmp_path / "home"
    child = subprocess.Popen([sys.executable, "-c", ENGINE_WRITES, str(home)], text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    trace = tmp_path / "execve.txt"
    tracer = None
    try:
        def write():
            child.stdin.write("\n")
            child.stdin.flush()
            return json.loads(child.stdout.readline())

        assert write() == [[1, "Lisbon"], [2, "Oslo"], [3, "Quito"]]  # makes the table
        pid = engine.running(home)["jvm_pid"]
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=execve", "-o", str(trace),
                                   "-p", str(pid)], stderr=subprocess.PIPE, text=True)
        time.sleep(3)  # attached to every thread
        if tracer.poll() is not None:
            pytest.skip("strace cannot attach here: %s" % tracer.stderr.read().strip())
        for _ in range(2):
            assert write() == [[1, "Lisbon"], [2, "Oslo"], [3, "Quito"]]
        tracer.terminate()
        tracer.wait(timeout=60)
    finally:
        if tracer is not None and tracer.poll() is None:
            tracer.kill()
        child.stdin.close()
        child.wait(timeout=120)
        engine.stop(home)
    # Started programs (a failed execve is the search of $PATH) that do the file system's work.
    started = [line for line in trace.read_text().splitlines()
               if "execve(" in line and line.rstrip().endswith("= 0")
               and line.split('execve("', 1)[1].split('"', 1)[0].rsplit("/", 1)[-1] in FILE_TOOLS]
    assert not started, started[:5]
    table = home / "warehouse" / "forks"
    log = sorted(p.name for p in (table / "_delta_log").glob("*.json"))
    assert log == ["%020d.json" % v for v in range(3)]
    # A frame of a few rows is one file, not one per row (the engine's split of a small frame).
    actions = [json.loads(line) for line in (table / "_delta_log" / log[-1]).read_text().splitlines()]
    assert len([a for a in actions if "add" in a]) == 1
    assert [a["commitInfo"]["operation"] for a in actions if "commitInfo" in a] == [
        "CREATE OR REPLACE TABLE AS SELECT"]
    opened = ["%s %o" % (p, stat.S_IMODE(p.stat().st_mode)) for p in [table] + list(table.rglob("*"))
              if stat.S_IMODE(p.stat().st_mode) & 0o077]
    assert not opened, opened
