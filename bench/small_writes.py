"""Warm small overwrites through the warehouse's engine, variants side by side in one run.

    python bench/small_writes.py --variant before jar=/tmp/old.jar --variant after [--rounds 7]
        [--rows 3,10000] [--first 5] [--first-pause 5] [--forks] [--out build/small-writes]

Not a test. Each variant gets a warehouse and an engine of its own (``jar=PATH``: the own-files
jar it starts with; ``one_partition=0``: a small frame keeps the engine's split; ``spare=0``: the
engine keeps no warm spare session; ``platform=DIR``: the platform package of another checkout,
``DIR`` being its ``platform/`` folder; ``classic=1``: an in-process session instead of the engine;
``session=plain``: a session set up by hand, ``write_bench.plain_session``; ``memory=4g``: the
heap; ``KEY=VALUE``: a Spark setting it starts with) and one attached process that overwrites a
table through the plug-in's line on request, run by the host's runner (``write 1000x500``: 1,000
rows of 500 columns) or alone (``line …``). The rounds
alternate between the variants (the order turned each round), so that the machine's load falls
on all alike; the first round, which makes the tables, is not counted. ``--first N`` also times
N new processes' first writes against each running engine, after one uncounted that makes the
table (so the counted ones overwrite it), each after ``--first-pause`` seconds (the time a spare
session takes to be made again after the previous process claimed it); ``--forks`` counts the
processes the engine's JVM forks during one more overwrite of each size (strace). Each variant's
table is read back and its history compared with the others'. Results: ``<out>/results.json``
and ``<out>/report.md``.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from write_bench import ENGINE_FIRST_WRITE  # a new process's first write of 3 rows

ROOT = Path(__file__).resolve().parents[1]
HERE = Path(__file__).resolve().parent

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[2])
import importlib
from melvaro.runner import PluginRunner
from korvane_local import start_session
from write_bench import (PLUGIN, expected_checksum, frame_for, plain_session, same_checksum,
                         spark_checksum)
extra = json.loads(sys.argv[3])
if extra.pop("one_partition", "1") == "0":  # the engine's own split of a small frame
    from korvane_local.sessions import file_route
    file_route._note_small = lambda frame, data: None
if extra.pop("session", "") == "plain":
    spark = plain_session(sys.argv[1], os.environ.get("KORVANE_DRIVER_MEMORY", "4g"))
else:
    spark = start_session(home=sys.argv[1], extra=extra or None)
plugin = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
frames = {}
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    command, _, arg = line.strip().partition(" ")
    if command in ("write", "line"):
        if arg not in frames:
            frames[arg] = frame_for(arg)
        runner = PluginRunner(plugin, {"spark": spark}, df=frames[arg])
        runner.plugin.table.value = "small_%s" % arg
        runner.plugin.overwrite_existing_table.value = True
        if command == "line":  # the generated line alone, without the runner and the run hook
            code = compile(runner.plugin.get_code(), "<line>", "exec")
            started = time.perf_counter()
            exec(code, {"spark": spark, "df": frames[arg]})
            spent = time.perf_counter() - started
        else:
            started = time.perf_counter()
            result = runner.execute()
            spent = time.perf_counter() - started
            assert result.status == "success", result.message.message
        print(json.dumps({"s": spent}), flush=True)
    elif command == "check":
        table = "small_%s" % arg
        history = [(r["version"], r["operation"], r["operationParameters"].get("mode"))
                   for r in spark.sql("DESCRIBE HISTORY %s" % table).collect()]
        detail = spark.sql("DESCRIBE DETAIL %s" % table).collect()[0]
        got = sorted(tuple(r) for r in spark.table(table).collect())
        want = sorted(tuple(r) for r in spark.createDataFrame(frames[arg]).collect())
        print(json.dumps({"count": len(got), "same_rows": got == want, "history": history,
                          "files": detail["numFiles"], "location": detail["location"]}),
              flush=True)
    elif command == "checksum":  # for frames too large to compare row by row
        table = "small_%s" % arg
        got = spark_checksum(spark, table, frames[arg])
        detail = spark.sql("DESCRIBE DETAIL %s" % table).collect()[0]
        print(json.dumps({"rows": got["rows"], "files": detail["numFiles"],
                          "same_as_frame": same_checksum(got, expected_checksum(frames[arg]))}),
              flush=True)
"""

class Variant:
    def __init__(self, name, options, work):
        self.name = name
        self.home = work / name
        self.env = dict(os.environ)
        self.env.pop("KORVANE_CLASSIC_SESSION", None)
        self.env.pop("KORVANE_ENGINE_SPARE", None)
        self.extra = {}
        for option in options:
            key, _, value = option.partition("=")
            if key == "jar":
                self.env["KORVANE_OWN_FILES_JAR"] = value
            elif key == "spare":
                self.env["KORVANE_ENGINE_SPARE"] = value
            elif key == "platform":  # another checkout's platform/, side by side with this one
                self.env["PYTHONPATH"] = os.pathsep.join(
                    filter(None, [value, self.env.get("PYTHONPATH")]))
            elif key == "classic":
                self.env["KORVANE_CLASSIC_SESSION"] = value
            elif key == "memory":
                self.env["KORVANE_DRIVER_MEMORY"] = value
            else:
                self.extra[key] = value
        self.times = {}
        self.first = {"wall": [], "session": [], "write": []}
        self.forks = {}
        self.checks = {}
        self.plain_homes = 0
        self.child = None

    def start(self):
        self.child = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(self.home), str(HERE), json.dumps(self.extra)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=self.env)
        self.answer()

    def ask(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        return self.answer()

    def answer(self):
        line = self.child.stdout.readline()
        if not line:
            raise RuntimeError("%s: the writing process ended (%s)" % (self.name, self.child.wait()))
        return json.loads(line)

    def write(self, rows, keep=True, command="write"):
        """One overwrite of a frame: through the host's runner (``write``), or the plug-in's
        generated line alone (``line``); its seconds."""
        spent = self.ask("%s %s" % (command, rows))["s"]
        if keep:
            self.times.setdefault(str(rows), []).append(spent)
        return spent

    def jvm_pid(self):
        from korvane_local.spark import engine
        state = engine.running(self.home) or {}
        return state.get("jvm_pid")

    def count_forks(self, rows, out):
        """Processes the engine's JVM starts during one overwrite, by program name."""
        trace = out / ("forks-%s-%d.txt" % (self.name, rows))
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=execve", "-o", str(trace),
                                   "-p", str(self.jvm_pid())], stderr=subprocess.DEVNULL)
        time.sleep(2.0)  # attached to every thread
        self.write(rows, keep=False)
        time.sleep(0.5)
        tracer.terminate()
        tracer.wait(timeout=30)
        names = {}
        for line in trace.read_text(errors="replace").splitlines():
            # Only the calls that started a program: the failed ones are the search of $PATH.
            if "execve(" in line and line.rstrip().endswith("= 0"):
                program = line.split('execve("', 1)[1].split('"', 1)[0].rsplit("/", 1)[-1]
                names[program] = names.get(program, 0) + 1
        self.forks[str(rows)] = names

    def first_write(self, keep=True):
        where = [str(self.home)]
        if self.extra.get("session") == "plain":  # a new warehouse: see ENGINE_FIRST_WRITE
            self.plain_homes += 1
            where = [str(self.home / ("first-%d" % self.plain_homes)), str(HERE)]
        started = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", ENGINE_FIRST_WRITE] + where,
                              env=self.env, capture_output=True, text=True, timeout=600)
        wall = time.perf_counter() - started
        if done.returncode:
            raise RuntimeError("%s: first write failed: %s" % (self.name, done.stderr[-2000:]))
        inner = json.loads(done.stdout.strip().splitlines()[-1])
        if not keep:
            return
        self.first["wall"].append(wall)
        self.first["session"].append(inner["session"])
        self.first["write"].append(inner["write"])

    def stop(self):
        from korvane_local.spark import engine
        if self.child is not None:
            self.child.stdin.close()
            try:
                self.child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.child.kill()
        engine.stop(self.home)


def summary(times):
    return {"min": min(times), "median": statistics.median(times), "n": len(times)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--variant", nargs="+", action="append", required=True,
                        metavar=("NAME", "OPTION"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rows", default="3,10000")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--first-pause", type=float, default=0.0)
    parser.add_argument("--forks", action="store_true")
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "small-writes")
    args = parser.parse_args(argv)
    sizes = [int(x) for x in args.rows.split(",")]
    args.out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="small-writes-"))
    variants = [Variant(v[0], v[1:], work) for v in args.variant]
    load = [os.getloadavg()]
    try:
        for v in variants:
            v.start()
            for rows in sizes:
                v.write(rows, keep=False)  # makes the table
        for r in range(args.rounds):
            order = variants[r % len(variants):] + variants[:r % len(variants)]
            for rows in sizes:
                for v in order:
                    v.write(rows)
        load.append(os.getloadavg())
        if args.first:
            for v in variants:
                v.first_write(keep=False)  # makes the table: the counted ones overwrite it
        for r in range(args.first):
            for v in variants:
                time.sleep(args.first_pause)
                v.first_write()
        if args.forks and shutil.which("strace"):
            for v in variants:
                for rows in sizes:
                    v.count_forks(rows, args.out)
        for v in variants:
            for rows in sizes:
                v.checks[str(rows)] = v.ask("check %d" % rows)
        load.append(os.getloadavg())
    finally:
        for v in variants:
            v.stop()
        shutil.rmtree(work, ignore_errors=True)
    results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "rounds": args.rounds,
               "first_pause": args.first_pause,
               "load": [" ".join("%.1f" % x for x in l) for l in load],
               "variants": {v.name: {"options": v.extra, "jar": v.env.get("KORVANE_OWN_FILES_JAR"),
                                     "warm": {k: summary(t) for k, t in v.times.items()},
                                     "first": {k: summary(t) for k, t in v.first.items() if t},
                                     "forks": v.forks, "checks": v.checks}
                            for v in variants}}
    (args.out / "results.json").write_text(json.dumps(results, indent=1))
    lines = ["Small overwrites, %s, %d rounds, load average %s" % (
        results["date"], args.rounds, " → ".join(results["load"])), "",
        "| variant | " + " | ".join("%s rows, min / median" % "{:,}".format(n) for n in sizes)
        + (" | first write (wall; write) | " if args.first else " | ") + "forks per overwrite |",
        "|---|" + "---|" * len(sizes) + ("---|" if args.first else "") + "---|"]
    for name, v in results["variants"].items():
        cells = ["%.3f / %.3f s" % (v["warm"][str(n)]["min"], v["warm"][str(n)]["median"])
                 for n in sizes]
        if args.first:
            f = v["first"]
            cells.append("%.2f / %.2f s; %.2f / %.2f s" % (
                f["wall"]["min"], f["wall"]["median"], f["write"]["min"], f["write"]["median"]))
        cells.append("; ".join("%s: %s" % (n, sum(c.values()) if c else 0)
                               for n, c in v["forks"].items()) or "not counted")
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines.append("")
    for name, v in results["variants"].items():
        for rows, check in v["checks"].items():
            lines.append("- %s, %s rows: %d rows read back, same as the frame: %s; %d files; "
                         "history %s" % (name, rows, check["count"], check["same_rows"],
                                         check["files"], check["history"][:3]))
    (args.out / "report.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
