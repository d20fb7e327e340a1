"""Where a warm small overwrite's time goes on the warehouse's engine, from Spark's event log.

    python bench/overwrite_parts.py [--rows 3,10000] [--rounds 9] [--out build/overwrite-parts]

Not a test. One engine (its own warehouse under a temporary folder, Spark's event log on, stopped
at the end) and one attached process that overwrites a table through the plug-in's line from the
form, as ``bench/small_writes.py`` does. Each overwrite's window (from the request to the answer,
seen by this process) is laid over the engine's events: the Connect operation's steps (started,
analysed, ready, finished), each Spark job by its description (digits made N), and the time in
no job. The first round, which makes the tables, is not counted. Results: ``<out>/report.md``.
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


def jobs_and_steps(found):
    """(jobs: [(start, end, description)], steps: [(time, name)]) of the Connect operations."""
    started, jobs, steps = {}, [], []
    for event in found:
        kind = event.get("Event", "")
        if kind == "SparkListenerJobStart":
            props = event.get("Properties") or {}
            text = props.get("spark.job.description") or props.get("callSite.short") or "?"
            started[event["Job ID"]] = (_seconds(event["Submission Time"]), text)
        elif kind == "SparkListenerJobEnd" and event.get("Job ID") in started:
            begin, text = started.pop(event["Job ID"])
            jobs.append((begin, _seconds(event["Completion Time"]), text))
        elif kind.startswith(CONNECT):
            steps.append((_seconds(event.get("eventTime")), kind[len(CONNECT):]))
    return jobs, steps


def name_of(description):
    text = re.sub(r"\d+", "N", description.split("\n")[0]).strip()
    return text[:90]


def parts_of(window, jobs, steps):
    """One overwrite: its jobs by name (duration), its Connect steps (offset from the request)
    and the time within it that no job covered."""
    begin, end = window
    mine = [(s, e, name_of(t)) for s, e, t in jobs if s is not None and begin <= s <= end]
    by_name = {}
    for s, e, name in mine:
        by_name[name] = by_name.get(name, 0.0) + (e - s)
    covered, last = 0.0, begin
    for s, e, _ in sorted(mine):
        if e > last:
            covered += e - max(s, last)
            last = e
    offsets = {}
    for at, name in steps:
        if at is not None and begin <= at <= end:
            offsets.setdefault(name, at - begin)  # the first operation of the window: the write
    first_job = min((s for s, _, _ in mine), default=None)
    last_job = max((e for _, e, _ in mine), default=None)
    return {"total": end - begin, "jobs": by_name, "in jobs": covered,
            "in no job": end - begin - covered, "steps": offsets,
            "before the first job": (first_job - begin) if first_job else None,
            "after the last job": (end - last_job) if last_job else None,
            "job count": len(mine)}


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
    jobs, steps = jobs_and_steps(events(log_dir))
    shutil.rmtree(work, ignore_errors=True) if not os.environ.get("KEEP_EVENTS") else print(work)
    lines = ["Warm overwrites on the engine through the plug-in's line, %s, %d rounds, load average "
             "%s; medians over the rounds, in seconds" % (
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), args.rounds,
                 " \u2192 ".join(" ".join("%.1f" % x for x in l) for l in load)), ""]
    for rows in sizes:
        parts = [parts_of(w, jobs, steps) for w in windows[rows]]
        lines += ["**%s rows** (%d jobs per overwrite)" % ("{:,}".format(rows),
                                                           median([p["job count"] for p in parts])),
                  "", "| part | median |", "|---|---|"]
        for key in ("total", "in jobs", "in no job", "before the first job", "after the last job"):
            lines.append("| %s | %.3f |" % (key, median([p[key] for p in parts]) or 0.0))
        names = sorted({n for p in parts for n in p["jobs"]},
                       key=lambda n: -median([p["jobs"].get(n, 0.0) for p in parts]))
        for name in names:
            lines.append("| job: %s | %.3f |" % (name.replace("|", "/"),
                                                  median([p["jobs"].get(name, 0.0) for p in parts])))
        step_names = sorted({n for p in parts for n in p["steps"]},
                            key=lambda n: median([p["steps"].get(n) for p in parts]) or 0.0)
        for name in step_names:
            lines.append("| Connect operation %s, after the request | %.3f |" % (
                name, median([p["steps"].get(name) for p in parts])))
        lines.append("")
    (args.out / "report.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
