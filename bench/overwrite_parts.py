"""Where a warm small overwrite's time goes on the warehouse's engine, from Spark's event log.

    python bench/overwrite_parts.py [--rows 3,10000] [--rounds 9] [--out build/overwrite-parts]

Not a test. One engine (its own warehouse under a temporary folder, Spark's event log on, stopped
at the end) and one attached process that overwrites a table through the plug-in's line from the
form, as ``bench/small_writes.py`` does. Each overwrite's window (from the request to the answer,
seen by this process) is laid over the engine's events: every Connect operation in it by kind (the write,
the reads of the success line and of what an overwrite replaces), and the write's own parts: the
driver's time before each of its Spark jobs, each job, and its end after the last one. The first round, which makes the tables, is not counted. Results: ``<out>/report.md``.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import tempfile
import time
from pathlib import Path

from small_writes import ROOT, Variant

CONNECT = "org.apache.spark.sql.connect.service.SparkListenerConnectOperation"


def events(folder):
    """Every event of the engine's event logs, in order of time where they carry one."""
    found = []
    for path in sorted(Path(folder).rglob("*")):
        if path.is_file():
            with open(path, encoding="utf-8", errors="replace") as log:
                for line in log:
                    try:
                        found.append(json.loads(line))
                    except ValueError:
                        pass
    return found


def _seconds(ms):
    return ms / 1000.0 if ms is not None else None


def operation_kind(statement):
    """A Connect operation named by its plan's first nodes: "write_operation", "sql: DESCRIBE …"."""
    nodes = [n for n in re.findall(r"^\s*(\w+) \{", statement or "", re.M)
             if n not in ("common", "plan", "root", "input", "command")]
    query = re.search(r'query: "([^"]{0,40})', statement or "")
    kind = " ".join(nodes[:2]) or "?"
    return "%s: %s" % (kind, re.sub(r"\d+", "N", query.group(1))) if query else kind


def operations(found):
    """Every Connect operation: {tag: {"kind", "start", "end", "jobs": [(start, end)]}}."""
    ops, jobs = {}, {}
    for event in found:
        kind = event.get("Event", "")
        if kind == CONNECT + "Started":
            ops[event["jobTag"]] = {"kind": operation_kind(event.get("statementText")),
                                    "start": _seconds(int(event["eventTime"])), "end": None,
                                    "jobs": []}
        elif kind == CONNECT + "Closed" and event.get("jobTag") in ops:
            ops[event["jobTag"]]["end"] = _seconds(int(event["eventTime"]))
        elif kind == "SparkListenerJobStart":
            tags = (event.get("Properties") or {}).get("spark.job.tags", "").split(",")
            jobs[event["Job ID"]] = (_seconds(event["Submission Time"]), tags)
        elif kind == "SparkListenerJobEnd" and event.get("Job ID") in jobs:
            start, tags = jobs.pop(event["Job ID"])
            for tag in tags:
                if tag in ops:
                    ops[tag]["jobs"].append((start, _seconds(event["Completion Time"])))
    return ops


def parts_of(window, ops):
    """One overwrite: each operation's time by kind, and the write's own parts: until its first
    job, its jobs one by one (their time, and the driver's time before each), after its last."""
    begin, end = window
    mine = [op for op in ops.values() if op["end"] is not None and begin <= op["start"] <= end]
    by_kind = {}
    for op in mine:
        by_kind[op["kind"]] = by_kind.get(op["kind"], 0.0) + op["end"] - op["start"]
    parts = {"total": end - begin, "operations": by_kind}
    writes = [op for op in mine if op["kind"].startswith("write_operation")]
    if writes:
        write = writes[-1]
        at = write["start"]
        parts["request to the write's start"] = at - begin
        for number, (start, finish) in enumerate(sorted(write["jobs"]), 1):
            parts["write: before job %d (driver)" % number] = start - at
            parts["write: job %d" % number] = finish - start
            at = finish
        parts["write: after its last job (commit, catalog)"] = write["end"] - at
        parts["the write's end to the answer"] = end - write["end"]
    return parts


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="3,10000")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "overwrite-parts")
    args = parser.parse_args(argv)
    sizes = [int(x) for x in args.rows.split(",")]
    args.out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="overwrite-parts-"))
    log_dir = work / "events"
    log_dir.mkdir()
    variant = Variant("engine", ["spark.eventLog.enabled=true", "spark.eventLog.compress=false",
                                 "spark.eventLog.dir=%s" % log_dir.as_uri()], work)
    windows = {rows: [] for rows in sizes}
    load = [os.getloadavg()]
    try:
        variant.start()
        for rows in sizes:
            variant.write(rows, keep=False)
        for _ in range(args.rounds):
            for rows in sizes:
                begin = time.time()
                variant.write(rows)
                windows[rows].append((begin, time.time()))
        load.append(os.getloadavg())
    finally:
        variant.stop()
    ops = operations(events(log_dir))
    shutil.rmtree(work, ignore_errors=True)
    lines = ["Warm overwrites on the engine from the form, %s, %d rounds, load average %s; medians "
             "over the rounds, in seconds" % (
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), args.rounds,
                 " \u2192 ".join(" ".join("%.1f" % x for x in l) for l in load)), ""]
    for rows in sizes:
        parts = [parts_of(w, ops) for w in windows[rows]]
        lines += ["**%s rows**" % "{:,}".format(rows), "", "| part | median |", "|---|---|"]
        keys = [k for k in parts[0] if k != "operations"]
        for key in keys:
            lines.append("| %s | %.3f |" % (key, median([p.get(key) for p in parts]) or 0.0))
        kinds = sorted({k for p in parts for k in p["operations"]},
                       key=lambda k: -median([p["operations"].get(k, 0.0) for p in parts]))
        for kind in kinds:
            lines.append("| operation %s | %.3f |" % (
                kind.replace("|", "/"), median([p["operations"].get(kind, 0.0) for p in parts])))
        lines.append("")
    (args.out / "report.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
