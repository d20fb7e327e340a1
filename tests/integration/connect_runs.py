"""The notebook side of the Stop tests on Spark Connect, in a process of its own (pyspark admits
no Connect session next to the test run's embedded one). Results cross as plain data."""
import asyncio
import importlib
import time

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"

_spark = None


def connect(url):
    global _spark
    from korvane_local import start_session
    _spark = start_session(remote=url)
    return type(_spark).__module__


def version(table):
    return _spark.sql("DESCRIBE HISTORY `%s` LIMIT 1" % table).first()["version"]


def uncommitted_files(table):
    """The table folder's data files that no commit keeps (the server shares this machine)."""
    from integration.table_files import committed_files, data_files

    location = _spark.sql("DESCRIBE DETAIL `%s`" % table).first()["location"]
    folder = location[len("file:"):] if location.startswith("file:") else location
    return sorted(set(data_files(folder)) - set(committed_files(folder)))


def rows(table):
    return sorted(tuple(row) for row in _spark.table(table).collect())


def _runner(frame, table):
    from melvaro.runner import PluginRunner

    runner = PluginRunner(importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable,
                          {"spark": _spark}, df=frame)
    runner.plugin.table.value = table
    runner.plugin.overwrite_existing_table.value = True
    return runner


def write(frame, table):
    return _runner(frame, table).execute().status


def stop_a_long_write(frame, table, by_user_tag=None, after_s=3.0, timeout=240):
    """Runs the line from the form on an event loop, as the kernel does, and stops it once the
    form shows its time, at most ``after_s`` seconds in (the frame on its way or a stage
    running): by Stop, or with
    ``by_user_tag`` by the notebook's own ``interruptTag`` of a tag it set before the run
    (carried to the worker thread). ``follow`` is what the form showed meanwhile."""
    from korvane_local.sessions import file_route
    runner = _runner(frame, table)
    if by_user_tag:
        _spark.addTag(by_user_tag)
    seen = []
    # Many small files, one task each: the write lasts seconds on a fast machine too, and the
    # stop, sent once the form shows the run's time, lands in it.
    file_rows, file_route.FILE_ROWS = file_route.FILE_ROWS, 10_000

    async def scenario():
        runner.run_button.click()
        deadline = time.monotonic() + timeout
        started = time.monotonic()
        while time.monotonic() - started < after_s:
            if runner.pending is None or time.monotonic() > deadline:
                return None, None
            if runner.follow and runner.follow not in seen:
                seen.append(runner.follow)
                if runner.follow.startswith("Running for "):
                    break
            await asyncio.sleep(0.1)
        stop_shown = runner.stop_button.layout.display != "none"
        if by_user_tag:
            # Again and again, as Stop does: the operation may start after the first one.
            pending = runner.pending
            while not pending.done():
                await asyncio.get_running_loop().run_in_executor(
                    None, _spark.interruptTag, by_user_tag)
                await asyncio.sleep(0.3)
            return await pending, stop_shown
        runner.stop()
        return await runner.pending, stop_shown

    try:
        result, stop_shown = asyncio.run(scenario())
    finally:
        file_route.FILE_ROWS = file_rows
        if by_user_tag:
            _spark.removeTag(by_user_tag)
    if result is None:
        return {"status": "ended before the stop",
                "last": runner.last_result and runner.last_result.status}
    return {"status": result.status, "changes": result.changes, "stop_shown": stop_shown,
            "shown": [(n.type, n.message) for n in runner.output.children],
            "exception": "%s: %s" % (type(result.exception).__name__,
                                     str(result.exception).splitlines()[0]),
            "follow": seen, "idle": (runner.run_button.disabled, runner.busy)}


def follow_a_write(frame, table):
    """What the form shows while the line runs to its end, and how it ended.

    The frame takes Connect's own path, whose conversion in the server is slow enough for its
    progress reports: by file, the same write is over before the first report."""
    from korvane_local.sessions import file_route
    file_route.ROUTE_MIN_BYTES = float("inf")
    runner = _runner(frame, table)
    seen = []

    async def scenario():
        runner.run_button.click()
        while runner.pending is not None and not runner.pending.done():
            if runner.follow and runner.follow not in seen:
                seen.append(runner.follow)
            await asyncio.sleep(0.1)
        return runner.last_result

    return asyncio.run(scenario()).status, seen


def close():
    if _spark is not None:
        _spark.stop()
