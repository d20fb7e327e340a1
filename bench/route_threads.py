"""Large overwrites through the warehouse's engine with the file route's parts written by 1..N threads,
beside `deltalake` and a plain pyarrow file, side by side in one run.

    python bench/route_threads.py [--threads 1,4,8] [--rows 1000000,10000000] [--rounds 5]
        [--out build/route-threads]

Not a test. One engine (its own warehouse under a temporary folder, stopped at the end) and one
attached process write the same narrow frame (5 columns) through the plug-in's line, overwrite
ticked, once per thread count a round ($KORVANE_ROUTE_THREADS, read at each write), then with
`deltalake.write_deltalake` and `pyarrow.parquet.write_table`; the order turns each round so that
the machine's load falls on all alike, and a first round (which makes the tables) is not counted.
The client's part of each write (the frame's conversion and its Parquet files) is timed on its own.
Each variant's table is read back and its checksum compared with the frame's. Results:
``<out>/results.json`` and ``<out>/report.md``.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
ROOT = HERE.parent

from write_bench import PLUGIN, expected_checksum, narrow_frame, same_checksum, spark_checksum  # noqa: E402


def summary(times):
    return {"min": min(times), "median": statistics.median(times), "n": len(times)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,4,8")
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "route-threads")
    args = parser.parse_args(argv)
    import importlib

    import pyarrow.parquet as pq
    from deltalake import write_deltalake
    from melvaro.runner import PluginRunner

    from korvane_local import start_session
    from korvane_local.sessions import file_route
    from korvane_local.spark import engine

    threads = args.threads.split(",")
    sizes = [int(n) for n in args.rows.split(",")]
    args.out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="route-threads-"))
    home = work / "home"
    # The client's part of a write: the route's conversion and files, as they ran.
    client = []
    write_files = file_route._write_files

    def timed_write_files(*a, **kw):
        started = time.perf_counter()
        try:
            return write_files(*a, **kw)
        finally:
            client.append(time.perf_counter() - started)

    file_route._write_files = timed_write_files
    plugin = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
    load = [os.getloadavg()]
    results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "cores": os.cpu_count(),
               "rounds": args.rounds, "sizes": {}}
    try:
        spark = start_session(home=home)
        results["engine_heap"] = spark.conf.get("spark.driver.memory")
        for rows in sizes:
            frame = narrow_frame(rows)
            times, parts = {}, {}

            def plugin_line(table):
                runner = PluginRunner(plugin, {"spark": spark}, df=frame)
                runner.plugin.table.value = table
                runner.plugin.overwrite_existing_table.value = True
                result = runner.execute()
                assert result.status == "success", result.message.message

            methods = []
            for n in threads:
                def by_engine(n=n):
                    os.environ[file_route.THREADS_ENV] = n
                    del client[:]
                    plugin_line("route_%d_t%s" % (rows, n))
                    parts.setdefault("engine, %s thread(s)" % n, []).extend(client)
                methods.append(("engine, %s thread(s)" % n, by_engine))
            methods.append(("deltalake", lambda: write_deltalake(
                str(work / ("deltalake_%d" % rows)), frame, mode="overwrite")))
            methods.append(("pyarrow file", lambda: pq.write_table(
                __import__("pyarrow").Table.from_pandas(frame), str(work / ("file_%d.parquet" % rows)))))
            for name, call in methods:
                call()  # makes the table, warms the path
            parts.clear()
            for r in range(args.rounds):
                for name, call in methods[r % len(methods):] + methods[:r % len(methods)]:
                    started = time.perf_counter()
                    call()
                    times.setdefault(name, []).append(time.perf_counter() - started)
            want = expected_checksum(frame)
            checks = {}
            for n in threads:
                table = "route_%d_t%s" % (rows, n)
                got = spark_checksum(spark, table, frame)
                files = spark.sql("DESCRIBE DETAIL %s" % table).collect()[0]["numFiles"]
                checks[n] = {"same_as_frame": same_checksum(got, want), "rows": got["rows"], "files": files}
            results["sizes"][str(rows)] = {
                "times": {k: summary(v) for k, v in times.items()},
                "client": {k: summary(v) for k, v in parts.items()}, "checks": checks}
            print(json.dumps({rows: results["sizes"][str(rows)]["times"]}), file=sys.stderr, flush=True)
        load.append(os.getloadavg())
        scratch = home / "scratch"
        results["scratch_left"] = sorted(p.name for p in scratch.iterdir()) if scratch.is_dir() else []
        spark.stop()
    finally:
        os.environ.pop(file_route.THREADS_ENV, None)
        engine.stop(home)
        shutil.rmtree(str(work), ignore_errors=True)
    results["load"] = [" ".join("%.1f" % x for x in one) for one in load]
    (args.out / "results.json").write_text(json.dumps(results, indent=1))
    lines = ["Large overwrites through the engine (heap %s), %s, %d cores, %d rounds, load average %s"
             % (results["engine_heap"], results["date"], results["cores"], args.rounds,
                " → ".join(results["load"])), "",
             "| rows × 5 columns | variant | write min / median | client's part min / median "
             "| ÷ deltalake (median) | read back |", "|---|---|---|---|---|---|"]
    for rows, size in results["sizes"].items():
        base = size["times"]["deltalake"]["median"]
        for name, t in size["times"].items():
            c = size["client"].get(name)
            n = name.split(", ")[1].split(" ")[0] if name.startswith("engine") else None
            check = size["checks"].get(n)
            lines.append("| %s | %s | %.3f / %.3f s | %s | %s | %s |" % (
                "{:,}".format(int(rows)), name, t["min"], t["median"],
                "%.3f / %.3f s" % (c["min"], c["median"]) if c else "—",
                "%.1f×" % (t["median"] / base) if n else "—",
                "%s rows, %d files, checksum %s" % ("{:,}".format(check["rows"]), check["files"],
                                                    "equal" if check["same_as_frame"] else "DIFFERS")
                if check else "—"))
    lines += ["", "Scratch files left after the run: %s" % (results["scratch_left"] or "none")]
    (args.out / "report.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0 if all(c["same_as_frame"] for s in results["sizes"].values() for c in s["checks"].values()) \
        else 1


if __name__ == "__main__":
    sys.exit(main())
