"""An engine JVM that waits on memory is said once in the engine's log, and once when it ends;
a memory group's limit counts as the machine's memory does."""
import os
import types

import pytest

from korvane_local.spark.engine import stalls

# (seconds, major page faults so far) once a second; what the log says, at which second.
CASES = {
    "runs normally": ([(t, 40) for t in range(30)], []),
    "a burst at start-up, then nothing": ([(0, 0), (1, 300), (2, 600)] + [(t, 600) for t in range(3, 30)], []),
    "waits on memory, then has it again": (
        [(t, 40) for t in range(5)] + [(t, 40 + 400 * (t - 4)) for t in range(5, 25)]
        + [(t, 40 + 400 * 20) for t in range(25, 45)],
        [(7, "the JVM waits on memory: 1200 major page faults in the last 7 s, 512 MB of the "
             "machine's 24576 MB available; its calls may take minutes until the machine has "
             "memory again"),
         (34, "the JVM no longer waits on memory (it did for 27 s)")]),
}


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("available_mb", [512, 8192], ids=["memory short", "memory to spare"])
def test_a_jvm_waiting_on_memory_is_said_once_while_it_lasts(name, available_mb):
    """Faults with memory to spare are files read the first time (a start after boot): not said."""
    samples, want = CASES[name]
    said = []
    now = {"t": 0}
    watch = stalls.StallWatch(lambda line: said.append((now["t"], line)))
    for t, faults in samples:
        now["t"] = t
        watch.feed(float(t), faults, (available_mb << 20, 24576 << 20, "machine"))
    assert said == (want if available_mb == 512 else [])


def test_this_process_page_faults_and_the_machines_memory_are_read():
    assert isinstance(stalls.sample(os.getpid()), int)
    assert stalls.sample(2 ** 22 + 12345) is None  # no such process
    available, total, where = stalls.available_memory()
    assert 0 < available <= total and where == "machine"
    # This process's own groups, whatever they are here, never report more than they hold.
    available, total, _ = stalls.available_memory(os.getpid())
    assert 0 <= available <= total


MB = 1 << 20
# /proc/<pid>/cgroup, the group files (path: contents), and what counts: None for the machine's.
GROUPS = {
    "v1, the JVM's own group thrashing": (
        "12:pids:/x\n7:cpu,memory:/engine\n",
        {"memory/engine/memory.limit_in_bytes": 2500 * MB,
         "memory/engine/memory.usage_in_bytes": 2490 * MB,
         "memory/engine/memory.stat": "cache 40\ntotal_inactive_file %d\n" % (8 * MB)},
        (18 * MB, 2500 * MB, "memory group")),
    "v1, full of file pages it can give back": (
        "7:memory:/engine\n",
        {"memory/engine/memory.limit_in_bytes": 2500 * MB,
         "memory/engine/memory.usage_in_bytes": 2490 * MB,
         "memory/engine/memory.stat": "total_inactive_file %d\n" % (1500 * MB)},
        (1510 * MB, 2500 * MB, "memory group")),  # not short: 60 % of it
    "v2, the limit on an ancestor": (
        "0::/user.slice/app.scope\n",
        {"user.slice/app.scope/memory.max": "max",
         "user.slice/app.scope/memory.current": 900 * MB,
         "user.slice/memory.max": 1000 * MB, "user.slice/memory.current": 990 * MB,
         "user.slice/memory.stat": "anon 1\ninactive_file %d\n" % (2 * MB)},
        (12 * MB, 1000 * MB, "memory group")),
    "v2, no limit anywhere": (
        "0::/a\n", {"a/memory.max": "max", "a/memory.current": 10 * MB}, None),
    "no memory controller": ("3:cpu:/a\n", {}, None),
}


@pytest.mark.parametrize("name", GROUPS)
def test_the_jvms_memory_group_counts_when_it_is_tighter_than_the_machine(name, tmp_path,
                                                                         monkeypatch):
    cgroup, files, want = GROUPS[name]
    (tmp_path / "proc" / "42").mkdir(parents=True)
    (tmp_path / "proc" / "42" / "cgroup").write_text(cgroup)
    for path, value in files.items():
        (tmp_path / "cg" / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "cg" / path).write_text("%s\n" % value)
    monkeypatch.setattr(stalls, "_machine_memory", lambda: (16000 * MB, 24000 * MB))
    got = stalls.available_memory(42, root=str(tmp_path / "cg"), proc=str(tmp_path / "proc"))
    assert got == (want or (16000 * MB, 24000 * MB, "machine"))


def test_a_memory_group_short_of_memory_is_named_and_the_wait_readable_while_it_lasts():
    said = []
    watch = stalls.StallWatch(said.append)
    seen = []
    for t in range(40):
        faults = 400 * min(max(t - 4, 0), 20)  # faulting from second 5 to 24
        watch.feed(float(t), faults, (18 * MB, 2500 * MB, "memory group"))
        seen.append(watch.waiting)
    assert said == [
        "the JVM waits on memory: 1200 major page faults in the last 7 s, 18 MB of the memory "
        "group's 2500 MB available; its calls may take minutes until the memory group has memory "
        "again", "the JVM no longer waits on memory (it did for 27 s)"]
    assert seen[6] is None and seen[34] is None
    assert seen[7:34] == [said[0].split(": ", 1)[1].split(";")[0]] * 27


def test_a_run_on_the_engine_shows_its_wait_on_memory_while_the_state_file_has_it(tmp_path):
    from korvane_local.runs import spark_runs
    from korvane_local.spark.engine import state

    home = tmp_path / "home"
    (home / "engine").mkdir(mode=0o700, parents=True)
    spark = types.SimpleNamespace(_korvane_file_route=types.SimpleNamespace(home=home))
    run = spark_runs.ConnectRun(spark, [])
    wait = "1200 major page faults in the last 7 s, 18 MB of the memory group's 2500 MB available"
    cases = [  # state written, the run's own progress, what it shows
        ({"warming": False}, None, None),
        ({"warming": False, "memory_wait": wait}, None, spark_runs.MEMORY_WAIT % wait),
        ({"warming": False, "memory_wait": wait}, "Spark: 0 of 1 stage done, 0 of 2 tasks",
         "Spark: 0 of 1 stage done, 0 of 2 tasks. " + spark_runs.MEMORY_WAIT % wait),
        ({"warming": False, "memory_wait": None}, "Spark: 1 of 1 stage done, 2 of 2 tasks",
         "Spark: 1 of 1 stage done, 2 of 2 tasks"),
    ]
    for written, own, shown in cases:
        state.write_state(home, written)
        run._set_progress(own)
        assert run.progress() == shown, (written, own)
    fresh = spark_runs.ConnectRun(spark, [])
    state.write_state(home, {"warming": True, "memory_wait": wait})
    assert fresh.progress() == spark_runs.WARMING + " " + spark_runs.MEMORY_WAIT % wait
