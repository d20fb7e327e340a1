"""The platform's benchmarks side by side in one run; their tables go into docs/performance.md.

    .venv/bin/python bench/platform_tables.py [--only warm,first,cold,idle] [--rounds 7]
        [--sizes 3,10000,1000x500,1000000,10000000] [--first 7] [--cold 5] [--idle 150]
        [--memory 4g] [--out build/platform-tables] [--no-doc]

Not a test. The parts, each run after the other (one JVM-heavy part at a time):

- ``warm``: warm overwrites through the plug-in's line (the host's runner, "Overwrite" ticked) on
  the warehouse's engine, on the in-process session and on a session set up by hand with pyspark
  and Delta (``write_bench.plain_session``), each in a process of its own with a heap of
  ``--memory``, beside ``deltalake.write_deltalake`` and a pyarrow Parquet file in this process.
  The same frames everywhere (``write_bench.frame_for``: ``1000x500`` is 1,000 rows of 500
  columns); the order of the variants turns each round, a first round (which makes the tables)
  is not counted, and every table is read back and its checksum compared with the frame's.
- ``first``: a new process's first write of 3 rows with the engine up, its wall time from the
  parent (interpreter start included), each after 5 s (the time the engine takes to make its
  next spare session), beside a new process that writes the same rows with ``deltalake``.
- ``cold``: nothing running to the first write committed, wall time from the parent: the engine
  (stopped before each), the in-process session, the session set up by hand; turns as above.
- ``idle``: ``idle_memory.py``'s case with the platform's settings: four overwrites of 4·10^6
  rows, the engine idle for ``--idle`` seconds, a warm 3-row overwrite before and after.

Each part's table replaces the lines between ``<!-- bench:NAME -->`` and ``<!-- /bench:NAME -->``
in docs/performance.md, with the command, date, commit, cores and load it ran with, so a part run
alone (``--only``) leaves the others' tables as they were. Goals are a column computed from the
figures, never a pass or fail of the run. Raw figures: ``<out>/NAME.json``.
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

import psutil

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
ROOT = HERE.parent
DOC = ROOT / "docs" / "performance.md"

import idle_memory  # noqa: E402
from small_writes import Variant  # noqa: E402
from write_bench import (DELTARS_FIRST_WRITE, _wall, arrow_checksum, expected_checksum,  # noqa: E402
                         frame_for, same_checksum)

PARTS = ("warm", "first", "cold", "idle")
SIZES = "3,10000,1000x500,1000000,10000000"
JVM_VARIANTS = (("engine", []), ("in-process", ["classic=1"]), ("plain", ["session=plain"]))
FORM = "engine, from the form"
SHOWN = {"plain": "plain pyspark + Delta", "deltalake": "`deltalake`"}
FIRST_PAUSE_S = 5.0
FIRST_WARM_WRITES = 10
# Below this the run waits for memory, and stops rather than push the machine out of it.
MIN_AVAILABLE = 2 << 30
MEMORY_PATIENCE_S = 300

# Goals, checked against the medians (seconds; "deltalake" and the JVM variants by name).
WARM_GOALS = {
    "3": [("engine ≤ 0.25 s", lambda m: m["engine"] <= 0.25)],
    "10000": [("engine ≤ 0.25 s", lambda m: m["engine"] <= 0.25)],
    "1000000": [("engine ≤ 4× deltalake", lambda m: m["engine"] <= 4 * m["deltalake"]),
                ("engine ≤ in-process", lambda m: m["engine"] <= m["in-process"])],
    "10000000": [("engine ≤ 2.5× deltalake", lambda m: m["engine"] <= 2.5 * m["deltalake"]),
                 ("engine ≤ in-process", lambda m: m["engine"] <= m["in-process"])],
}
FIRST_GOAL_S = 0.6
COLD_GOAL_S = 6.0


def summary(times):
    return {"min": min(times), "median": statistics.median(times), "n": len(times), "all": times}


def seconds(value):
    return ("%.3f" if value < 10 else "%.2f") % value


def pair(found):
    return "%s / %s s" % (seconds(found["min"]), seconds(found["median"]))


def met(goals, medians):
    return "; ".join("%s: %s" % (text, "yes" if check(medians) else "**no**") for text, check in goals)


def label(spec):
    rows, _, columns = spec.partition("x")
    n = int(rows)
    power = len(rows) - 1
    text = "10^%d" % power if n >= 1000 and n == 10 ** power else "{:,}".format(n)
    return "%s × %s" % (text, columns or "5")


def checkout():
    """The commit this run's code comes from, read once at its start, and whether files other
    than the docs differed from it then."""
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no",
                            "--", ".", ":!docs"], capture_output=True, text=True).stdout.strip()
    return head + (" with local changes" if dirty else "")


def conditions(args, load):
    """The line above a table: how it was made."""
    cores = sorted(os.sched_getaffinity(0))
    spans, start = [], cores[0]
    for before, now in zip(cores, cores[1:] + [None]):
        if now != before + 1:
            spans.append(str(start) if start == before else "%d-%d" % (start, before))
            start = now
    command = " ".join(["python bench/platform_tables.py"] + args.argv)
    return ("`%s`, %s, commit %s, cores %s (%d of %d), load average %s; every JVM's heap %s." % (
        command, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), args.commit,
        ",".join(spans), len(cores), os.cpu_count(), " → ".join(load), args.memory))


def loadavg():
    return "%.1f" % os.getloadavg()[0]


def enough_memory(what, patience=MEMORY_PATIENCE_S):
    """Wait for the machine's other work to give memory back; stop the run if it does not."""
    waited = time.monotonic()
    while psutil.virtual_memory().available < MIN_AVAILABLE:
        if time.monotonic() - waited > patience:
            raise RuntimeError("%s: only %d MB of memory available for %d s; stopped so as not to "
                               "run the machine out of it" % (
                                   what, psutil.virtual_memory().available >> 20, patience))
        time.sleep(5)
    return time.monotonic() - waited


def warm(args, work):
    import pyarrow as pa
    import pyarrow.parquet as pq
    from deltalake import DeltaTable, write_deltalake

    sizes = args.sizes.split(",")
    frames = {spec: frame_for(spec) for spec in sizes}
    jvms = [Variant(name, options + ["memory=" + args.memory], work) for name, options in JVM_VARIANTS]
    times = {spec: {} for spec in sizes}

    def local(name, write):
        return name, lambda spec: write(spec, frames[spec])

    here = [local("deltalake", lambda spec, frame: write_deltalake(
                str(work / ("deltalake_" + spec)), frame, mode="overwrite")),
            local("pyarrow file", lambda spec, frame: pq.write_table(
                pa.Table.from_pandas(frame), str(work / ("file_%s.parquet" % spec))))]

    def timed_here(write):
        def run(spec):
            started = time.perf_counter()
            write(spec)
            return time.perf_counter() - started
        return run

    variants = [(v.name, lambda spec, v=v: v.write(spec, keep=False, command="line")) for v in jvms]
    variants += [(name, timed_here(write)) for name, write in here]
    # What the form's user waits for: the same line through the host's runner, with the
    # platform's run hook (Stop, the table's versions before and after, what changed).
    variants.append((FORM, lambda spec: jvms[0].write(spec, keep=False)))
    load = [loadavg()]
    checks = {}
    try:
        for v in jvms:
            v.start()
        for r in range(args.rounds + 1):
            order = variants[r % len(variants):] + variants[:r % len(variants)]
            for spec in sizes:
                for name, write in order:
                    enough_memory("%s, %s" % (name, spec))
                    spent = write(spec)
                    if r:  # the first round makes the tables
                        times[spec].setdefault(name, []).append(spent)
            print("warm: round %d of %d done" % (r, args.rounds), file=sys.stderr, flush=True)
        load.append(loadavg())
        for spec in sizes:
            want = expected_checksum(frames[spec])
            for v in jvms:
                checks["%s, %s" % (v.name, spec)] = v.ask("checksum %s" % spec)
            for name, table in (("deltalake", DeltaTable(str(work / ("deltalake_" + spec))).to_pyarrow_table()),
                                ("pyarrow file", pq.read_table(str(work / ("file_%s.parquet" % spec))))):
                got = arrow_checksum(table, frames[spec])
                checks["%s, %s" % (name, spec)] = {"rows": got["rows"],
                                                   "same_as_frame": same_checksum(got, want)}
    finally:
        for v in jvms:
            v.stop()
    found = {"sizes": sizes, "rounds": args.rounds, "load": load, "checks": checks,
             "times": {spec: {name: summary(t) for name, t in by.items()} for spec, by in times.items()}}
    names = [name for name, _ in variants]
    lines = [conditions(args, load) + " %d rounds after one that makes the tables. The time of "
             "the plug-in's generated line (`exec` of its `get_code()`, overwrite ticked), of "
             "`write_deltalake` and of `pyarrow.parquet.write_table` (with the frame's conversion "
             "to Arrow); \"%s\": the same line run by the host's runner as the form runs it, with "
             "the platform's run hook (Stop, the versions before and after, what changed)."
             % (args.rounds, FORM), "",
             "| warm overwrite, min / median | " + " | ".join(SHOWN.get(n, n) for n in names)
             + " | engine ÷ `deltalake` (medians) | goal / met? |",
             "|---|" + "---|" * (len(names) + 2)]
    for spec in sizes:
        by = found["times"][spec]
        medians = {name: by[name]["median"] for name in names}
        lines.append("| %s | %s | %.1f× | %s |" % (
            label(spec), " | ".join(pair(by[name]) for name in names),
            medians["engine"] / medians["deltalake"], met(WARM_GOALS.get(spec, []), medians) or "—"))
    wrong = sorted(k for k, c in checks.items() if not c["same_as_frame"])
    lines += ["", "Every table read back: %s." % (
        "row count and checksum of every column equal to the frame's" if not wrong
        else "**checksum differs** for " + ", ".join(wrong))]
    return found, lines


def first(args, work):
    engine = Variant("engine", ["memory=" + args.memory], work)
    load = [loadavg()]
    deltalake = []
    try:
        engine.start()
        for _ in range(FIRST_WARM_WRITES):  # an engine that has worked a while, as a user's has
            engine.write("3", keep=False, command="line")
            engine.write("10000", keep=False, command="line")
        engine.first_write(keep=False)  # makes the table: the counted ones overwrite it
        for _ in range(args.first):
            time.sleep(FIRST_PAUSE_S)
            engine.first_write()
            deltalake.append(_wall([sys.executable, "-c", DELTARS_FIRST_WRITE,
                                    str(work / "deltalake_first")])[0])
        load.append(loadavg())
    finally:
        engine.stop()
    found = {"load": load, "engine": {k: summary(t) for k, t in engine.first.items()},
             "deltalake": summary(deltalake)}
    e = found["engine"]
    lines = [conditions(args, load) + " A new engine, then %d overwrites each of 3 and 10^4 "
             "rows; then %d new processes, each %g s after the one before (the engine makes its "
             "next spare session meanwhile); wall time from the parent, interpreter start "
             "included." % (FIRST_WARM_WRITES, args.first, FIRST_PAUSE_S), "",
             "| a new process's first write of 3 rows, engine up | min / median | goal / met? |",
             "|---|---|---|",
             "| engine: the whole process | %s | ≤ %g s: %s |" % (
                 pair(e["wall"]), FIRST_GOAL_S, "yes" if e["wall"]["median"] <= FIRST_GOAL_S else "**no**"),
             "| of which imports (pandas, the platform) and `start_session()` | %s | |" % pair(e["session"]),
             "| of which the write (`createDataFrame` + `saveAsTable`) | %s | |" % pair(e["write"]),
             "| `deltalake`: the whole process | %s | |" % pair(found["deltalake"])]
    return found, lines


def cold(args, work):
    from korvane_local.spark import engine as engines

    variants = [Variant(name, options + ["memory=" + args.memory], work / "cold")
                for name, options in JVM_VARIANTS]
    ready = []
    load = [loadavg()]
    try:
        for r in range(args.cold + 1):
            for v in variants[r % len(variants):] + variants[:r % len(variants)]:
                enough_memory("cold, %s" % v.name)
                engines.stop(v.home)  # nothing running: this write starts it
                v.first_write(keep=bool(r))  # the first round makes the warehouses
                if r and v.name == "engine":
                    ready.append((engines.running(v.home) or {}).get("ready_after"))
                engines.stop(v.home)
        load.append(loadavg())
    finally:
        for v in variants:
            engines.stop(v.home)
    found = {"load": load, "ready_after": ready,
             "variants": {v.name: {k: summary(t) for k, t in v.first.items()} for v in variants}}
    lines = [conditions(args, load) + " %d rounds after one that makes the warehouses; "
             "wall time from the parent." % args.cold, "",
             "| cold to the first write of 3 rows | whole process, min / median | of which imports "
             "and the session's start | of which the write | goal / met? |", "|---|---|---|---|---|"]
    for v in variants:
        f = found["variants"][v.name]
        goal = ("≤ %g s: %s" % (COLD_GOAL_S, "yes" if f["wall"]["median"] <= COLD_GOAL_S else "**no**")
                if v.name == "engine" else "")
        lines.append("| %s | %s | %s | %s | %s |" % (
            SHOWN.get(v.name, v.name), pair(f["wall"]),
            pair(f["session"]), pair(f["write"]), goal))
    known = [x for x in ready if x is not None]
    if known:
        lines += ["", "The engine answered %s–%s s after its own start." % (
            seconds(min(known)), seconds(max(known)))]
    return found, lines


def idle(args, work):
    settings = argparse.Namespace(rows=4_000_000, writes=4, idle=args.idle, small=5, nmt=False,
                                  out=str(work))
    results = {}
    load = [loadavg()]
    idle_memory.run_variant("now", "memory=" + args.memory, settings, results)
    load.append(loadavg())
    found = dict(results["now"], load=load)
    before = statistics.median(found["small_before"])
    after = statistics.median(found["small_after"])
    late = found["rss_after_goal_time"]
    lines = [conditions(args, load) + " Four overwrites of 4·10^6 rows × 5, five 3-row "
             "overwrites, %g s with nothing to do (resident memory sampled every 5 s), five 3-row "
             "overwrites again." % args.idle, "",
             "| idle engine | figure | goal / met? |", "|---|---|---|",
             "| resident memory when the work ended | %d MB | |" % (found["samples"][0][1] >> 20),
             "| highest resident memory from %d s of idle time on | %s | ≤ 1 GB: %s |" % (
                 idle_memory.GOAL_WITHIN_S, "%d MB" % (late >> 20) if late else "not sampled",
                 "not measured (idle time too short)" if late is None
                 else "yes" if late <= idle_memory.GOAL_RSS else "**no**"),
             "| first at most 1 GB after | %s | |" % (
                 "%g s" % found["first_below_goal_s"] if found["first_below_goal_s"] is not None
                 else "never"),
             "| 3-row overwrite before / after the idle time, medians | %.3f / %.3f s (%.2f×) | "
             "after ≤ %g× before: %s |" % (before, after, after / before, idle_memory.GOAL_SLOWER,
                                           "yes" if after <= idle_memory.GOAL_SLOWER * before
                                           else "**no**")]
    return found, lines


def write_section(name, lines):
    start, end = "<!-- bench:%s -->" % name, "<!-- /bench:%s -->" % name
    text = DOC.read_text(encoding="utf-8")
    if start not in text or end not in text:
        raise SystemExit("%s has no lines %s and %s: put them where the table goes" % (DOC, start, end))
    text = text[:text.index(start) + len(start)] + "\n" + "\n".join(lines) + "\n" + text[text.index(end):]
    DOC.write_text(text, encoding="utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(PARTS), help="parts to run, of %s" % ",".join(PARTS))
    parser.add_argument("--rounds", type=int, default=7, help="warm: counted rounds")
    parser.add_argument("--sizes", default=SIZES, help="warm: the frames")
    parser.add_argument("--first", type=int, default=7, help="first: counted new processes")
    parser.add_argument("--cold", type=int, default=5, help="cold: counted rounds")
    parser.add_argument("--idle", type=float, default=150, help="idle: seconds")
    parser.add_argument("--memory", default="4g", help="every JVM's heap")
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "platform-tables")
    parser.add_argument("--no-doc", action="store_true", help="print the tables, leave the doc")
    args = parser.parse_args(argv)
    args.argv = list(sys.argv[1:] if argv is None else argv)
    args.commit = checkout()
    parts = args.only.split(",")
    unknown = set(parts) - set(PARTS)
    if unknown:
        parser.error("no part %s; the parts are %s" % (", ".join(sorted(unknown)), ", ".join(PARTS)))
    # The JVMs as a user's start: production flags, not the test suites' quick ones.
    os.environ.pop("KORVANE_JVM_QUICK", None)
    os.environ.pop("KORVANE_CLASSIC_SESSION", None)
    args.out.mkdir(parents=True, exist_ok=True)
    for part in PARTS:
        if part not in parts:
            continue
        work = Path(tempfile.mkdtemp(prefix="platform-tables-%s-" % part))
        try:
            found, lines = globals()[part](args, work)
        finally:
            shutil.rmtree(str(work), ignore_errors=True)
        (args.out / (part + ".json")).write_text(json.dumps(found, indent=1))
        print("\n".join(lines) + "\n", flush=True)
        if not args.no_doc:
            write_section(part, lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
