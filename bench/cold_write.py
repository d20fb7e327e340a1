"""One cold engine's first write: no engine running, a new process's ``start_session()`` to the
write of 3 rows committed; the engine is stopped again afterwards, so each run starts cold.

    .venv/bin/python bench/cold_write.py HOME [RESULTS]

Prints (and appends to RESULTS, when given) one JSON line: ``session`` (``start_session()``,
which starts the engine), ``write`` (the first write), ``cold`` (both), ``ready_after`` (the
engine's own start until Connect answered) and the engine log's warm-up lines of this start.
Not a test; ``bash scripts/bench-write.sh`` has the same case among its others. To set two
versions side by side, run this file under each (PYTHONPATH naming the other's platform/).
"""
import json
import os
import subprocess
import sys
import time

FIRST_WRITE = r"""
import json, sys, time
import pandas as pd
from korvane_local import start_session
began = time.perf_counter()
spark = start_session(home=sys.argv[1])
attached = time.perf_counter()
frame = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
spark.createDataFrame(frame).write.mode("overwrite").saveAsTable("first_write")
done = time.perf_counter()
print(json.dumps({"session": attached - began, "write": done - attached, "cold": done - began}))
"""


def main(home, results=None):
    from korvane_local.spark import engine

    engine.stop(home)  # a run left over: this one must start cold
    log = engine.engine_dir(home) / "engine.log"
    start = log.stat().st_size if log.exists() else 0
    done = subprocess.run([sys.executable, "-c", FIRST_WRITE, home], capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        print(done.stderr[-3000:], file=sys.stderr)
        return 1
    out = json.loads(done.stdout.strip().splitlines()[-1])
    state = engine.running(home) or {}
    out.update(ready_after=state.get("ready_after"), archive=state.get("archive"))
    engine.stop(home)
    with open(log, encoding="utf-8", errors="replace") as text:
        text.seek(start)
        out["log"] = [line.split(" ", 2)[2].strip() for line in text if "warm-up" in line]
    line = json.dumps(out)
    print(line)
    if results:
        with open(results, "a", encoding="utf-8") as file:
            file.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
