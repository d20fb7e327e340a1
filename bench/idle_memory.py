"""What an idle engine holds, and what a warm small write costs after the idle time, side by side.

    python bench/idle_memory.py [--variant NAME[=JAVA OPTIONS]] ... [--rows 4000000] [--writes 4]
        [--idle 150] [--small 5] [--out build/idle-memory]

Not a test. Each variant gets a warehouse and an engine of its own, started with the platform's
settings and the variant's Java options appended (``before=-XX:G1PeriodicGCInterval=0
-XX:TrimNativeHeapInterval=0 -XX:MaxHeapFreeRatio=70 -XX:MinHeapFreeRatio=40`` puts the JVM's
own defaults back; a leading ``memory=2g`` sets the heap's ceiling). All variants run at once: one process per variant overwrites a table of
``--rows`` rows ``--writes`` times, times ``--small`` warm 3-row overwrites, and the engines
then sit idle for ``--idle`` seconds with the JVM's resident memory sampled every 5 s; then the
3-row overwrites are timed again. Goal: resident memory at most 1 GB within 120 s of the last
work, and the small overwrite after the idle time no slower than 1.25 times before it.
Results: ``<out>/results.json`` and ``<out>/report.md``.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import psutil

ROOT = Path(__file__).resolve().parents[1]
BEFORE = ("-XX:G1PeriodicGCInterval=0 -XX:TrimNativeHeapInterval=0 -XX:MaxHeapFreeRatio=70 "
          "-XX:MinHeapFreeRatio=40")
GOAL_RSS = 1 << 30
GOAL_WITHIN_S = 120
GOAL_SLOWER = 1.25

CHILD = r"""
import json, sys, time
import numpy as np, pandas as pd
from korvane_local import start_session
from korvane_local.spark import engine
home, options, rows, writes, small = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
heap = None
if options.startswith("memory="):
    heap, _, options = options[len("memory="):].partition(" ")
extra = {"spark.driver.extraJavaOptions": options} if options else None
spark = start_session(home=home, extra=extra, driver_memory=heap)
state = engine.running(home)
print(json.dumps({"jvm_pid": state["jvm_pid"]}), flush=True)
rng = np.random.default_rng(1)
big = pd.DataFrame({"a": np.arange(rows), "b": rng.random(rows), "c": rng.integers(0, 9, rows),
                    "d": rng.random(rows), "e": rng.integers(0, 1 << 40, rows)})
tiny = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
for _ in range(writes):
    spark.createDataFrame(big).write.mode("overwrite").saveAsTable("big")

def smalls():
    spark.createDataFrame(tiny).write.mode("overwrite").saveAsTable("tiny")  # not counted
    times = []
    for _ in range(small):
        began = time.perf_counter()
        spark.createDataFrame(tiny).write.mode("overwrite").saveAsTable("tiny")
        times.append(time.perf_counter() - began)
    return times

print(json.dumps({"before": smalls()}), flush=True)
sys.stdin.readline()  # the idle time
print(json.dumps({"after": smalls()}), flush=True)
"""


def _rss(pid):
    try:
        return psutil.Process(pid).memory_info().rss
    except psutil.Error:
        return None


def run_variant(name, options, args, results):
    home = Path(tempfile.mkdtemp(prefix="idle-%s-" % name))
    env = dict(os.environ, KORVANE_ENGINE_SPARE="0")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(home), options, str(args.rows),
                              str(args.writes), str(args.small)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        pid = json.loads(child.stdout.readline())["jvm_pid"]
        peak = 0
        before = json.loads(child.stdout.readline())["before"]
        idle_from = time.monotonic()
        samples = []
        while time.monotonic() - idle_from < args.idle:
            rss = _rss(pid) or 0
            peak = max(peak, rss)
            samples.append((round(time.monotonic() - idle_from, 1), rss))
            time.sleep(5)
        if args.nmt:
            detail = subprocess.run(["jcmd", str(pid), "VM.native_memory", "summary"],
                                    capture_output=True, text=True).stdout
            heap = subprocess.run(["jcmd", str(pid), "GC.heap_info"], capture_output=True,
                                  text=True).stdout
            (Path(args.out) / ("%s-nmt.txt" % name)).write_text(heap + detail)
        child.stdin.write("\n")
        child.stdin.flush()
        after = json.loads(child.stdout.readline())["after"]
        child.wait(timeout=120)
        within = [rss for at, rss in samples if at >= GOAL_WITHIN_S]
        results[name] = {"options": options, "samples": samples, "peak_idle": peak,
                         "rss_after_goal_time": max(within) if within else None,
                         "first_below_goal_s": next((at for at, rss in samples
                                                     if rss <= GOAL_RSS), None),
                         "small_before": before, "small_after": after}
    finally:
        child.kill()
        subprocess.run([sys.executable, "-m", "korvane_local.engine", "stop", "--warehouse",
                        str(home)], capture_output=True)
        shutil.rmtree(str(home), ignore_errors=True)


def report(results, args):
    lines = ["# Idle engine memory (%d × %d-row overwrites, then %d s idle)" % (
        args.writes, args.rows, args.idle), "",
        "| variant | resident at 0 s | at 60 s | at %d s | first ≤ 1 GB at | 3-row overwrite before, "
        "median | after idle, median | ratio |" % GOAL_WITHIN_S, "|---|---|---|---|---|---|---|---|"]
    for name, found in results.items():
        by_time = dict(found["samples"])

        def at(seconds):
            nearest = min(by_time, key=lambda t: abs(t - seconds))
            return "%d MB" % (by_time[nearest] >> 20)

        before = statistics.median(found["small_before"])
        after = statistics.median(found["small_after"])
        below = found["first_below_goal_s"]
        lines.append("| %s | %s | %s | %s | %s | %.3f s | %.3f s | %.2f |" % (
            name, at(0), at(60), at(GOAL_WITHIN_S), "%g s" % below if below is not None else "never",
            before, after, after / before))
    lines += ["", "Goal: at most 1 GB resident within %d s of the last work; the small overwrite "
              "after the idle time at most %.2f× before it." % (GOAL_WITHIN_S, GOAL_SLOWER)]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--variant", action="append", default=[],
                        help="NAME or NAME=JAVA OPTIONS (default: before and now)")
    parser.add_argument("--rows", type=int, default=4_000_000)
    parser.add_argument("--writes", type=int, default=4)
    parser.add_argument("--idle", type=float, default=150)
    parser.add_argument("--small", type=int, default=5)
    parser.add_argument("--nmt", action="store_true",
                        help="save jcmd's native memory summary at the idle time's end (the "
                             "variants need -XX:NativeMemoryTracking=summary)")
    parser.add_argument("--out", default=str(ROOT / "build" / "idle-memory"))
    args = parser.parse_args()
    variants = [v.partition("=")[::2] for v in args.variant] or [("before", BEFORE), ("now", "")]
    Path(args.out).mkdir(parents=True, exist_ok=True)
    results = {}
    threads = [threading.Thread(target=run_variant, args=(name, options, args, results))
               for name, options in variants]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results = {name: results[name] for name, _ in variants if name in results}
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(results, indent=1))
    text = report(results, args)
    (out / "report.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
