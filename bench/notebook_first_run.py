"""A notebook's first Run: the example notebook executed in a new kernel, cell by cell, with no
engine running (cold) and with the engine running (warm), on a temporary warehouse.

    .venv/bin/python bench/notebook_first_run.py [--rounds N] [--pause S] [--out FILE]

Per round, from the kernel's own timing of each cell (nbclient's execution metadata): the
session cell (``start_session()``; cold: it starts the engine), the Run cell (``runner.execute()``
with "Overwrite" ticked: the write through the form), and from the kernel's first cell to the
Run's end. ``--pause S`` adds a cell that sleeps S seconds before the Run's, as a user filling in
the form takes that long after the session cell; the Run's own time is then what they wait for
after pressing Run. Prints min / median per case and writes the raw figures as JSON. Not a test.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NOTEBOOK = ROOT / "examples" / "write_to_table.ipynb"


def _seconds(cell, start="iopub.execute_input", end="shell.execute_reply"):
    timing = cell["metadata"].get("execution", {})
    parse = lambda key: datetime.fromisoformat(timing[key].replace("Z", "+00:00"))
    return parse(start), parse(end)


def one_notebook(home, pause=0.0):
    import nbformat
    from nbclient import NotebookClient

    notebook = nbformat.read(str(NOTEBOOK), as_version=4)
    if pause:
        at = next(i for i, c in enumerate(notebook.cells) if "runner.execute()" in c.source)
        notebook.cells.insert(at, nbformat.v4.new_code_cell("import time\ntime.sleep(%r)" % pause))
    os.environ["KORVANE_HOME"] = str(home)  # the kernel inherits it
    client = NotebookClient(notebook, timeout=600, kernel_name="python3",
                            resources={"metadata": {"path": str(ROOT)}}, record_timing=True)
    began = time.monotonic()
    client.execute()
    wall = time.monotonic() - began
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    session = next(c for c in code if "start_session(" in c.source)
    run = next(c for c in code if "runner.execute()" in c.source)
    first, _ = _seconds(code[0])
    s0, s1 = _seconds(session)
    r0, r1 = _seconds(run)
    return {"session": (s1 - s0).total_seconds(), "run": (r1 - r0).total_seconds(),
            "to run's end": (r1 - first).total_seconds(), "wall": wall}


def summary(values):
    return {"min": min(values), "median": statistics.median(values), "all": values}


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pause", type=float, default=0.0,
                        help="seconds between the session's cell and the Run's")
    parser.add_argument("--out", default=str(ROOT / "build" / "bench-write" / "notebook.json"))
    args = parser.parse_args(argv)
    sys.path.insert(0, str(ROOT / "platform"))
    from korvane_local.spark import engine

    results = {"load": [], "rounds": args.rounds, "pause": args.pause}
    with tempfile.TemporaryDirectory(prefix="korvane-notebook-bench-") as work:
        home = Path(work) / "home"
        try:
            one_notebook(home)  # a new warehouse and metastore: not what either case measures
            for label, cold in (("no engine running", True), ("engine running", False)):
                results["load"].append(os.getloadavg()[0])
                rounds = []
                for _ in range(args.rounds):
                    if cold:
                        engine.stop(home)
                    rounds.append(one_notebook(home, args.pause))
                results[label] = {key: summary([r[key] for r in rounds]) for key in rounds[0]}
        finally:
            engine.stop(home)
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(results, indent=1))
    for label in ("no engine running", "engine running"):
        print("%s: %s" % (label, ", ".join(
            "%s %.2f / %.2f s" % (key, value["min"], value["median"])
            for key, value in results[label].items())))
    print("load average at each case's start: %s" % ", ".join("%.1f" % x for x in results["load"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
