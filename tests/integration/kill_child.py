"""A notebook's session in a process of its own, for test_kill_points.py: it writes a table through
the form, says "ready" and waits for a line on stdin (its JVM may be killed meanwhile). Then
``write`` runs the form once more and prints its result as JSON; ``exit`` ends the process at once,
leaving only the exit handlers to meet the JVM.

    python tests/integration/kill_child.py HOME engine|classic write|exit
"""
import importlib
import json
import sys

import pandas as pd

from korvane_local import start_session
from melvaro.runner import PluginRunner

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"


def form_write(spark, table):
    runner = PluginRunner(importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable,
                          {"spark": spark}, df=pd.DataFrame({"id": [1, 2, 3]}))
    runner.plugin.table.value = table
    runner.plugin.overwrite_existing_table.value = True
    try:
        result = runner.execute()
    except Exception as error:  # the form raises what it has no message for
        return {"status": "raised", "text": "%s: %s" % (type(error).__name__, error)}
    return {"status": result.status, "text": result.message.message}


def main(home, where, then):
    spark = start_session(home=home, classic=where == "classic")
    first = form_write(spark, "before")
    print("ready %s" % json.dumps(first), flush=True)
    sys.stdin.readline()
    if then == "write":
        print(json.dumps(form_write(spark, "after")), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
