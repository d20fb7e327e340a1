"""How long the main job takes for a frame of one row and many columns, on a warm engine.

    .venv/bin/python bench/wide_frames.py HOME [COLUMNS ...] [--timeout S]

For each number of columns (default 1000 3000 10000 30000) a one-row CSV file of that many integer
columns is written by the main job to its own table; prints one JSON line each: ``columns``,
``write`` (the main job's "Written in" figure), ``job`` (the whole run, read-back included) and
``status``. A run that takes longer than the timeout (default 600 s) is killed and says so. The
engine is stopped at the end. Not a test: the figures behind the main job's warning on wide frames
(``job.terminal.WIDE_COLUMNS``).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time


def one_row(path, columns):
    with open(path, "w") as stream:
        stream.write(",".join("c%d" % i for i in range(columns)) + "\n")
        stream.write(",".join(str(i) for i in range(columns)) + "\n")


def main(argv):
    timeout = 600.0
    if "--timeout" in argv:
        at = argv.index("--timeout")
        timeout = float(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    home, counts = argv[0], [int(c) for c in argv[1:]] or [1000, 3000, 10000, 30000]
    env = dict(os.environ, KORVANE_HOME=home)
    folder = tempfile.mkdtemp(prefix="wide-")
    try:
        for columns in counts:
            path = os.path.join(folder, "wide%d.csv" % columns)
            one_row(path, columns)
            began = time.perf_counter()
            try:
                done = subprocess.run([sys.executable, "-m", "korvane_local.demo", "--warehouse",
                                       home, "--csv", path, "--table", "wide%d" % columns,
                                       "--overwrite"], capture_output=True, text=True, env=env,
                                      timeout=timeout)
                status, out = done.returncode, done.stdout
            except subprocess.TimeoutExpired as expired:
                status, out = "killed after %g s" % timeout, expired.stdout or ""
                out = out.decode() if isinstance(out, bytes) else out
            written = re.search(r"Written in ([0-9.]+) s", out)
            print(json.dumps({"columns": columns, "write": float(written.group(1)) if written
                              else None, "job": round(time.perf_counter() - began, 1),
                              "status": status}), flush=True)
    finally:
        subprocess.run([sys.executable, "-m", "korvane_local.engine", "stop", "--warehouse", home],
                       capture_output=True, env=env)


if __name__ == "__main__":
    main(sys.argv[1:])
