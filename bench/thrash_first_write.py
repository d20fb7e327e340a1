"""A new process's first write while the engine's memory group runs out of memory.

    sudo .venv/bin/python bench/thrash_first_write.py --limit 2500M --heap 1g --keep 30M --adapt \
        [--step 50M --pace 1.0] [--rounds 2] [--out build/thrash]

Not a test: it needs root (a cgroup v1 memory group) and takes minutes. The engine (its supervisor
and JVM), every client process and a memory hog run in one memory group of ``--limit``. The hog
takes anonymous memory in ``--step`` pieces every ``--pace`` seconds until the group's anonymous
memory is ``--keep`` below the limit, and holds it: what is left for the group's file pages (the
JVM's jars and class archive, Python's libraries) is about ``--keep``, so the kernel reclaims them
instead of killing at once. With ``--adapt`` it gives back at once what the others take beyond
that, so the group stays at its limit longer (without, the JVM's first heap growth gets the hog
killed; with, only a growth faster than it gives back does). Files cached before the run are
charged to the group that read them, out of this one's reach: this checkout's jars and class
archive are dropped from the page cache first; the JDK's own files, which other JVMs map, are not,
so a machine short of memory does worse. The hog has the group's highest OOM score, as a browser
tab has. Then, each round: tables brought to a tenth commit (a Delta checkpoint, the spare's table
too), a process claims the spare, and ``spare.PAUSE_S`` later a second process makes its first
write while the next spare is made. Spark's event log shows the longest time with no event from
any session; a sampler logs the group's and the JVM's memory and major faults twice a second.
The hog is killed, the engine stopped and the group removed at the end, whatever happens.
Results: ``<out>/report-<pid>.json``, with the engine's log lines about memory.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from overwrite_parts import events  # every event of the engine's event logs

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
CGROUP_ROOT = Path("/sys/fs/cgroup/memory")
UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}

HOG = r"""
import os, sys, time
group, step, pace, keep = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
with open("/proc/self/oom_score_adj", "w") as f:
    f.write("1000")
limit = int(open(group + "/memory.limit_in_bytes").read())
held = []
def anon():
    for line in open(group + "/memory.stat"):
        key, value = line.split()
        if key == "total_rss":
            return int(value)
adapt = sys.argv[6] == "1"
grown = time.monotonic()
while True:
    now = time.monotonic()
    if adapt:  # gives back what the others took beyond the limit, at once
        while held and anon() > limit - keep:
            held.pop()
    if now - grown >= pace and anon() + step <= limit - keep:
        piece = bytearray(step)
        piece[::4096] = b"\1" * len(range(0, step, 4096))  # every page touched: resident
        held.append(piece)
        grown = now
        with open(sys.argv[5], "w") as f:
            f.write(str(len(held) * step))
    time.sleep(0.05)
"""

TIMED_WRITE = r"""
import json, sys, time
t0 = time.time()
from korvane_local import start_session
home, table = sys.argv[1], sys.argv[2]
spark = start_session(home=home)
began = time.time()
spark.range(3).write.mode("overwrite").saveAsTable(table)
print(json.dumps({"process": t0, "began": began, "ended": time.time(),
                  "session": spark.session_id}))
"""


def size(text):
    text = text.strip().upper()
    return int(float(text[:-1]) * UNITS[text[-1]]) if text[-1] in UNITS else int(text)


def stat_of(group):
    found = {}
    for line in (group / "memory.stat").read_text().split("\n"):
        if line:
            key, value = line.split()
            found[key] = int(value)
    return found


def proc_status(pid):
    found = {}
    try:
        for line in Path("/proc/%d/status" % pid).read_text().splitlines():
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                found[key] = int(value.split()[0]) >> 10  # MB
        found["majflt"] = int(Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[9])
    except (OSError, IndexError, ValueError):
        pass
    return found


class Sampler(threading.Thread):
    def __init__(self, group, home):
        super().__init__(daemon=True)
        self.group = group
        self.home = home
        self.jvm = None
        self.samples = []
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.5):
            try:
                stat = stat_of(self.group)
                sample = {
                    "t": time.time(),
                    "usage_mb": int((self.group / "memory.usage_in_bytes").read_text()) >> 20,
                    "anon_mb": stat["total_rss"] >> 20, "cache_mb": stat["total_cache"] >> 20,
                    "mapped_file_mb": stat["total_mapped_file"] >> 20,
                    "pgmajfault": stat["total_pgmajfault"],
                    "failcnt": int((self.group / "memory.failcnt").read_text()),
                    "oom_kill": int(dict(line.split() for line in (
                        self.group / "memory.oom_control").read_text().splitlines())
                        .get("oom_kill", 0)),
                    "psi": Path("/proc/pressure/memory").read_text().split("\n")[1],
                }
            except OSError:
                continue
            if self.jvm:
                sample["jvm"] = proc_status(self.jvm)
                try:  # what a run's progress shows while the engine waits on memory
                    sample["memory_wait"] = json.loads(
                        (self.home / "engine" / "engine.json").read_text()).get("memory_wait")
                except (OSError, ValueError):
                    pass
            self.samples.append(sample)


def times_of(event):
    """Every time an event carries (milliseconds), in seconds."""
    out = []
    for key in ("Submission Time", "Completion Time", "Timestamp", "time", "eventTime"):
        if isinstance(event.get(key), (int, float)):
            out.append(event[key])
    info = event.get("Task Info") or {}
    for key in ("Launch Time", "Finish Time"):
        if info.get(key):
            out.append(info[key])
    stage = event.get("Stage Info") or {}
    for key in ("Submission Time", "Completion Time"):
        if stage.get(key):
            out.append(stage[key])
    return [t / 1000.0 for t in out if t > 1e12]


def longest_gap(stamps, begin, end):
    inside = sorted(t for t in stamps if begin <= t <= end)
    points = [begin] + inside + [end]
    gaps = [(b - a, a, b) for a, b in zip(points, points[1:])]
    return max(gaps) if gaps else (0.0, begin, end)


def evict(folders):
    """This checkout's files the JVM reads, out of the page cache where no process maps them: a
    page cached before is charged to the group that read it first, out of this group's reach."""
    dropped = 0
    for folder in folders:
        for path in Path(folder).rglob("*"):
            if path.is_file() and not path.is_symlink():
                try:
                    fd = os.open(path, os.O_RDONLY)
                except OSError:
                    continue
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                    dropped += path.stat().st_size
                finally:
                    os.close(fd)
    return dropped


def in_group(group, command, **options):
    """``command`` started inside the memory group (and on cores 6-11)."""
    def enter():
        (group / "cgroup.procs").write_text(str(os.getpid()))
    return subprocess.Popen(["taskset", "-c", "6-11", *command], preexec_fn=enter, **options)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", default="2500M")
    parser.add_argument("--heap", default="1g")
    parser.add_argument("--keep", default="60M")
    parser.add_argument("--step", default="50M")
    parser.add_argument("--pace", type=float, default=1.0)
    parser.add_argument("--adapt", action="store_true",
                        help="the hog gives back what the others take beyond the limit")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle", type=float, default=20.0,
                        help="seconds the hog holds its memory before the first round")
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "thrash")
    args = parser.parse_args(argv)
    # Stopped by a signal, it still kills the hog, stops the engine and removes the group.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    args.out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="thrash-"))
    home = work / "home"
    log_dir = work / "events"
    log_dir.mkdir()
    group = CGROUP_ROOT / ("korvane-thrash-%d" % os.getpid())
    group.mkdir()
    (group / "memory.limit_in_bytes").write_text(str(size(args.limit)))
    py = sys.executable
    extra = {"spark.eventLog.enabled": "true", "spark.eventLog.compress": "false",
             "spark.eventLog.dir": log_dir.as_uri()}
    import pyspark
    report_evicted = evict([Path(pyspark.__file__).parent / "jars", ROOT / "platform" / "jars",
                            Path(sys.prefix) / "var" / "korvane-local" / "cds"])
    hog = None
    sampler = Sampler(group, home)
    sampler.start()
    report = {"args": {k: str(v) for k, v in vars(args).items()}, "rounds": [],
              "evicted_mb": report_evicted >> 20}
    env = dict(os.environ, KORVANE_ENGINE_IDLE_TIMEOUT="0")
    try:
        start = in_group(group, [py, "-c", "import json,sys; from korvane_local.spark import "
                                 "engine; s=engine.ensure(sys.argv[1], extra=json.loads("
                                 "sys.argv[2]), driver_memory=sys.argv[3]); "
                                 "print(json.dumps(s[0]))",
                                 str(home), json.dumps(extra), args.heap],
                         stdout=subprocess.PIPE, text=True, env=env)
        out, _ = start.communicate(timeout=300)
        state = json.loads(out.splitlines()[-1])
        sampler.jvm = state["jvm_pid"]
        spare_dir = home / "engine" / "spare"
        spare_table = home / "engine" / "spare-warm-up"

        def wait_spare():
            deadline = time.time() + 600
            while not (spare_dir.is_dir() and [p for p in spare_dir.iterdir()
                                               if not p.name.startswith(".")]):
                assert time.time() < deadline, "no spare"
                time.sleep(0.2)

        wait_spare()
        from integration.test_engine_spare import TO_A_CHECKPOINT
        hog = in_group(group, [py, "-c", HOG, str(group), str(size(args.step)), str(args.pace),
                               str(size(args.keep)), str(work / "hog"),
                               "1" if args.adapt else "0"],
                     stdout=subprocess.DEVNULL, env=env)
        # The hog grows to its size at its pace, then holds.
        last, since = None, time.time()
        while time.time() - since < args.settle:
            time.sleep(0.5)
            held = (work / "hog").read_text() if (work / "hog").exists() else None
            if held != last:
                last, since = held, time.time()
        report["hog_mb"] = int(last or 0) >> 20
        report["hog_grown_at"] = time.time()
        for attempt in range(args.rounds):
            tables = ["claimed_%d" % attempt, "checkpointed_%d" % attempt]
            prep_began = time.time()
            prep = in_group(group, [py, "-c", TO_A_CHECKPOINT, str(home), *tables,
                                    str(spare_table)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
            _, err = prep.communicate(timeout=3600)
            prep_s = time.time() - prep_began
            wait_spare()
            claimant = in_group(group, [py, "-c", TIMED_WRITE, str(home), tables[0]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            time.sleep(3.0)
            second = in_group(group, [py, "-c", TIMED_WRITE, str(home), tables[1]],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            results = []
            for proc in (claimant, second):
                out, err = proc.communicate(timeout=3600)
                results.append(json.loads(out.splitlines()[-1]) if proc.returncode == 0 else
                               {"failed": proc.returncode, "err": err[-2000:]})
            report["rounds"].append({"prep_s": round(prep_s, 1), "prep_rc": prep.returncode,
                                     "writes": results})
            print(json.dumps(report["rounds"][-1]), flush=True)
    finally:
        if hog is not None:
            hog.kill()
            hog.wait()
        from korvane_local.spark import engine
        try:
            engine.stop(home)
        except Exception as error:  # reported, the group still removed
            report["stop_error"] = str(error)
        sampler.done.set()
        sampler.join()
        all_events = events(log_dir)
        stamps = [t for e in all_events for t in times_of(e)]
        for one in report["rounds"]:
            ok = [w for w in one["writes"] if "began" in w]
            if ok:
                begin = min(w["process"] for w in ok)
                end = max(w["ended"] for w in ok)
                gap = longest_gap(stamps, begin, end)
                one["longest_gap_s"] = round(gap[0], 2)
                one["gap_from"] = gap[1]
                one["seconds"] = [round(w["ended"] - w["began"], 1) for w in ok]
                one["process_to_end"] = [round(w["ended"] - w["process"], 1) for w in ok]
        report["samples"] = sampler.samples
        log = home / "engine" / "engine.log"
        report["engine_log"] = [line for line in log.read_text().splitlines()
                                if "memory" in line] if log.exists() else []
        (args.out / ("report-%d.json" % os.getpid())).write_text(json.dumps(report, indent=1))
        for _ in range(50):
            try:
                group.rmdir()
                break
            except OSError:
                time.sleep(0.2)
        shutil.rmtree(work, ignore_errors=True)
        summary = {k: v for k, v in report.items() if k != "samples"}
        print(json.dumps(summary, indent=1))
        print("report: %s" % (args.out / ("report-%d.json" % os.getpid())))


if __name__ == "__main__":
    main()
