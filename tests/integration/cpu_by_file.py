"""CPU seconds and JVM starts per test file, child processes included (docs/testing.md).

On when KORVANE_CPU_CGROUP names a cgroup v1 cpuacct folder that the caller made: this pytest
process moves into a group of its own below it, so everything it starts (in-process JVMs,
engines, their supervisors, demo processes) is counted there, however it was detached, and the
suites that run beside it are not. The table goes to KORVANE_CPU_REPORT (default
build/test-logs/spark-cpu.txt under the repository).
"""
import collections
import os
import threading
import time
from pathlib import Path

ENV = "KORVANE_CPU_CGROUP"
REPORT_ENV = "KORVANE_CPU_REPORT"
POLL = 0.2  # a JVM lives for seconds at least: none is missed at this rate


def _kind(cmdline):
    if "org.apache.spark.launcher.Main" in cmdline:
        return "launcher"  # spark-submit's JVM that builds the command of the one below
    if "SparkConnectServer" in cmdline:
        return "engine"  # an engine's or a Connect server's
    if "pyspark-shell" in cmdline:
        return "session"  # an in-process session's
    return "other"


class Accounting:
    def __init__(self, parent):
        self.group = Path(parent) / ("pytest-%d" % os.getpid())
        self.group.mkdir()
        (self.group / "cgroup.procs").write_text(str(os.getpid()))
        self.cpu = collections.Counter()   # file -> CPU seconds
        self.wall = collections.Counter()  # file -> seconds
        self.jvms = collections.defaultdict(collections.Counter)  # file -> kind -> starts
        self.current = "(start)"
        self.seen = set()
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def usage(self):
        return int((self.group / "cpuacct.usage").read_text()) / 1e9

    def _watch(self):
        while not self.stopped.wait(POLL):
            try:
                pids = (self.group / "cgroup.procs").read_text().split()
            except OSError:
                continue
            for pid in pids:
                if pid in self.seen:
                    continue
                self.seen.add(pid)
                try:
                    if Path("/proc/%s/comm" % pid).read_text().strip() != "java":
                        self.seen.discard(pid)  # a fork that may exec java a moment later
                        continue
                    parent = Path("/proc/%s/stat" % pid).read_text().rsplit(")", 1)[1].split()[1]
                    if Path("/proc/%s/comm" % parent).read_text().strip() == "java":
                        continue  # a JVM's child before its exec, which shows the JVM's name
                    cmdline = Path("/proc/%s/cmdline" % pid).read_bytes().decode(errors="replace")
                except OSError:
                    continue
                with self.lock:
                    self.jvms[self.current][_kind(cmdline)] += 1

    def enter(self, name):
        with self.lock:
            self.current = name
        return self.usage(), time.monotonic()

    def leave(self, name, mark):
        cpu, wall = mark
        self.cpu[name] += self.usage() - cpu
        self.wall[name] += time.monotonic() - wall

    def write(self, path):
        self.stopped.set()
        self.thread.join(timeout=2)
        total = self.usage()
        rows = sorted(self.cpu, key=lambda name: -self.cpu[name])
        kinds = ("engine", "session", "launcher", "other")
        lines = ["%-28s %8s %8s %7s %8s %8s %6s" % ("file", "cpu s", "wall s", "engines",
                                                    "sessions", "launcher", "other")]
        for name in rows:
            jvm = self.jvms.get(name, {})
            lines.append("%-28s %8.0f %8.0f %7d %8d %8d %6d" % (
                (name, self.cpu[name], self.wall[name]) + tuple(jvm.get(k, 0) for k in kinds)))
        counted = sum(self.cpu.values())
        starts = collections.Counter()
        for jvm in self.jvms.values():
            starts.update(jvm)
        lines.append("%-28s %8.0f %8.0f %7d %8d %8d %6d" % (
            ("all files", counted, sum(self.wall.values())) + tuple(starts[k] for k in kinds)))
        lines.append("cgroup total %.0f s (outside tests: %.0f s)" % (total, total - counted))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n".join(lines) + "\n")
        try:
            # Processes still in it (an engine stopping) move to the parent; then it can go.
            for pid in (self.group / "cgroup.procs").read_text().split():
                (self.group.parent / "cgroup.procs").write_text(pid)
            self.group.rmdir()
        except OSError:
            pass


_accounting = []


def pytest_configure(config):
    parent = os.environ.get(ENV)
    if parent and not hasattr(config, "workerinput"):
        _accounting.append(Accounting(parent))


def pytest_runtest_protocol(item):
    """Wrapped (hookwrapper in conftest): the CPU of one test's setup, call and teardown."""
    if not _accounting:
        yield
        return
    name = Path(str(item.path)).stem
    mark = _accounting[0].enter(name)
    yield
    _accounting[0].leave(name, mark)


def pytest_unconfigure(config):
    if _accounting:
        root = Path(__file__).resolve().parents[2]
        report = Path(os.environ.get(REPORT_ENV) or root / "build/test-logs/spark-cpu.txt")
        _accounting.pop().write(report)
