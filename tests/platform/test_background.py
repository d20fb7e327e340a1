"""The engine's start in the background: in a notebook's kernel only, once, never waited for, and
off by $KORVANE_ENGINE_BACKGROUND=0. The engine's own start is a stand-in here (no JVM)."""
import sys
import threading
import types

import pytest

from korvane_local.sessions import background

HANG_S = 60


@pytest.fixture
def starts(monkeypatch, tmp_path):
    """engine.ensure replaced by one that records its calls and waits until released."""
    calls, release = [], threading.Event()

    def ensure(home, *args, **kwargs):
        calls.append(home)
        assert release.wait(HANG_S)
        return {"pid": 1, "url": "sc://127.0.0.1:1"}, True

    monkeypatch.setattr(background.engine, "ensure", ensure)
    monkeypatch.setattr(background.engine, "running", lambda home=None: None)
    monkeypatch.setattr(background, "_starts", {})
    monkeypatch.setattr(background, "_started", {})
    for name in (background.ENV, "KORVANE_CLASSIC_SESSION", "KORVANE_SPARK_REMOTE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KORVANE_HOME", str(tmp_path / "home"))
    yield calls, release
    release.set()


def kernel(monkeypatch, shell):
    ipython = types.ModuleType("IPython")
    ipython.get_ipython = lambda: shell
    monkeypatch.setitem(sys.modules, "IPython", ipython)


@pytest.mark.parametrize("shell, expected", [
    (None, False),                                        # IPython imported, no shell running
    (types.SimpleNamespace(), False),                     # a terminal's IPython: no kernel
    (types.SimpleNamespace(kernel=object()), True),       # a notebook's kernel
])
def test_only_a_notebook_kernel_counts_as_a_notebook(monkeypatch, shell, expected):
    kernel(monkeypatch, shell)
    assert background.in_notebook() is expected


def test_a_script_is_no_notebook(monkeypatch):
    monkeypatch.delitem(sys.modules, "IPython", raising=False)
    assert background.in_notebook() is False


def test_importing_in_a_kernel_starts_one_engine_without_waiting_for_it(monkeypatch, starts):
    calls, release = starts
    kernel(monkeypatch, types.SimpleNamespace(kernel=object()))
    background.on_import()  # returns while the start is still going on
    threads = [background.start() for _ in range(5)]  # more imports, sessions, cells
    assert len(calls) == 1 and len(set(threads)) == 1 and threads[0].is_alive()
    release.set()
    background.wait()  # what start_session() does before it attaches
    assert not threads[0].is_alive()
    assert background._started[str(calls[0])]["pid"] == 1


@pytest.mark.parametrize("env", [
    {background.ENV: "0"}, {background.ENV: "off"},
    {"KORVANE_CLASSIC_SESSION": "1"},                     # the session would not use the engine
    {"KORVANE_SPARK_REMOTE": "sc://elsewhere:15002"},
])
def test_no_start_when_switched_off_or_the_session_would_not_use_the_engine(monkeypatch, starts,
                                                                            env):
    calls, _ = starts
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    kernel(monkeypatch, types.SimpleNamespace(kernel=object()))
    background.on_import()
    assert background.start() is None
    assert calls == [] and background._starts == {}


def test_no_start_in_a_script_or_when_the_engine_runs(monkeypatch, starts):
    calls, _ = starts
    monkeypatch.delitem(sys.modules, "IPython", raising=False)
    background.on_import()
    monkeypatch.setattr(background.engine, "running", lambda home=None: {"pid": 2})
    assert background.start() is None
    assert calls == []


def test_a_failed_start_is_left_to_the_session_to_say(monkeypatch, starts):
    def ensure(home, *args, **kwargs):
        raise background.engine.EngineError("the engine did not start: no Java")

    monkeypatch.setattr(background.engine, "ensure", ensure)
    background.start().join(HANG_S)
    background.wait()
    assert background._started == {}


def test_an_in_process_session_stops_only_an_unused_engine_started_here(monkeypatch, starts):
    calls, release = starts
    stopped = []
    monkeypatch.setattr(background.engine, "stop", lambda home=None: stopped.append(home))
    attached = []
    monkeypatch.setattr(background.engine, "attached", lambda home: len(attached))
    release.set()
    background.start().join(HANG_S)
    monkeypatch.setattr(background.engine, "running", lambda home=None: {"pid": 1})

    attached.append("another process")
    background.give_way()
    assert stopped == []  # someone uses it: the classic session is refused as before

    background._started[str(calls[0])] = {"pid": 1}
    attached.clear()
    background.give_way()
    assert stopped == [None]
    background.give_way()  # once only: what is started later is not ours
    assert stopped == [None]


@pytest.mark.parametrize("asked, differs, used, stops", [
    ({}, [], False, False),                                          # the defaults: it is the one
    ({"driver_memory": "8g"}, [("driver_memory", "8g", "4g")], False, True),  # start it again
    ({"driver_memory": "8g"}, [("driver_memory", "8g", "4g")], True, False),  # in use: it stays
])
def test_a_session_asking_other_settings_gets_them_unless_the_engine_is_in_use(
        monkeypatch, starts, asked, differs, used, stops):
    calls, release = starts
    stopped, seen = [], []
    monkeypatch.setattr(background.engine, "stop", lambda home=None: stopped.append(home))
    monkeypatch.setattr(background.engine, "attached", lambda home: int(used))
    monkeypatch.setattr(background.engine_settings, "differences",
                        lambda state, **kw: seen.append(kw) or differs)
    release.set()
    background.start().join(HANG_S)
    monkeypatch.setattr(background.engine, "running", lambda home=None: {"pid": 1})
    background.give_way_to_settings(None, **asked)
    assert seen == [asked]
    assert stopped == ([None] if stops else [])
