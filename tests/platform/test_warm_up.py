"""The engine's warm-up behind "ready": two parts side by side in daemon threads, whose Connect
calls are never retried, so that a stop is never held up by them. No JVM: the "engine" here is a
port that nothing listens on, and the parts are stand-ins unless a test needs the real ones."""
import socket
import subprocess
import sys
import textwrap
import threading

from korvane_local.spark.engine.warm_up import WarmUp

# Turns a hang (pyspark's retries go on for minutes) into a failure; never a measure.
HANG_S = 60


def dead_remote():
    """The URL of a local port that nothing listens on: an engine that has just stopped."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "sc://localhost:%d/;token=t" % port


def warm_up(tmp_path, work=None):
    lines = []
    return WarmUp(tmp_path, lines.append, work), lines


def test_the_two_parts_run_side_by_side_and_each_says_its_time(tmp_path):
    delta_began = threading.Event()

    def metastore(spark, folder):  # ends only once the other part has begun
        assert delta_began.wait(HANG_S), "the parts ran one after the other"

    def delta(spark, folder):
        delta_began.set()
        assert folder == str(tmp_path / "engine" / "warm-up")

    run, lines = warm_up(tmp_path, {"metastore": metastore, "Delta": delta})
    run.start(dead_remote())
    assert run.join(HANG_S)
    assert sorted(line.split(" took ")[0] for line in lines) == \
        ["warm-up (Delta)", "warm-up (metastore)"], lines


def test_a_call_on_a_stopped_engine_fails_at_once_and_says_so(tmp_path):
    # The real parts against nothing: each of their calls fails without a retry.
    run, lines = warm_up(tmp_path)
    run.start(dead_remote())
    assert run.join(HANG_S), "a warm-up call was retried against a stopped engine"
    assert sorted(line.split(": ")[0] for line in lines) == \
        ["warm-up (Delta) failed", "warm-up (metastore) failed"], lines


def test_a_cancelled_warm_up_says_nothing_of_failing(tmp_path):
    release = threading.Event()

    def held(spark, folder):
        release.wait(HANG_S)
        spark.sql("SELECT 1").collect()  # fails: the engine has gone

    run, lines = warm_up(tmp_path, {"metastore": held, "Delta": held})
    run.start(dead_remote())
    run.cancel()
    release.set()
    assert run.join(HANG_S)
    assert lines == []


def test_a_process_ends_promptly_with_a_warm_up_still_running_against_a_stopped_engine(tmp_path):
    # pyspark's exit hook calls the server of every session not stopped: a warm-up cut off by
    # the engine's stop must not keep the supervisor from ending.
    script = textwrap.dedent("""
        import sys, threading
        from pathlib import Path
        from korvane_local.spark.engine.warm_up import WarmUp
        began = threading.Event()
        def held(spark, folder):
            began.set()
            threading.Event().wait()
        run = WarmUp(Path(sys.argv[2]), print, {"metastore": held, "Delta": held})
        run.start(sys.argv[1])
        assert began.wait(30)
        run.cancel()
        print("leaving", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script, dead_remote(), str(tmp_path)],
                          capture_output=True, text=True, timeout=HANG_S)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["leaving"]
