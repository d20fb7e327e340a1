"""The host's runner: the form's busy state while a run is in progress, a second run that must not
start, the form usable again after every kind of ending, Stop, the time and progress of a run,
interrupts, and the notification colours. A fake platform hook stands in for Spark."""
import asyncio
import os
import re
import signal
import sys
import threading
import time
import types

import pytest

from melvaro import attempt as attempt_module
from melvaro import interrupts
from melvaro import runhooks
from melvaro import runner as runner_module
from melvaro.helper import notification
from melvaro.plugins import MelvaroError, Text, TransformationPlugin
from melvaro.runner import BUSY_LABEL, RUN_LABEL, STOP_LABEL, STOPPING_LABEL, PluginRunner

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"


class Untranslated(Exception):
    pass


class Scripted(TransformationPlugin):
    """A plug-in whose check and code do what the test's namespace says.

    The code it generates calls ``probe()`` from the namespace; the check raises what
    ``check_raises`` holds; ``explain`` turns exceptions into notifications (None: no notification).
    """

    check_raises = None
    explain = staticmethod(lambda error: notification("explained: %s" % error, type="error"))

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.threads = []
        self.name = Text(description="Name", execute=self)

    def render(self):
        self.set_title("Scripted")
        self.set_content(self.name, self.spacer)

    def is_valid_transformation(self):
        self.threads.append(("check", threading.get_ident()))
        if self.check_raises is not None:
            raise self.check_raises
        return True

    def get_code(self):
        self.threads.append(("code", threading.get_ident()))
        return "probe()"

    def get_exception_message(self, exception):
        self.threads.append(("explain", threading.get_ident()))
        return self.explain(exception)


def press_enter(text):
    # What the browser sends for Enter in a text field, through the widget's message dispatch.
    text._handle_custom_msg({"event": "submit"}, [])


def button_state(runner):
    button = runner.run_button
    return button.disabled, button.description, "melvaro-busy" in button._dom_classes


IDLE = (False, RUN_LABEL, False)
BUSY = (True, BUSY_LABEL, True)


def shown(runner):
    return [(n.type, n.message) for n in runner.output.children]


def unexplained_message(text):
    return ("error", "The transformation failed with an error that has no explanation here:"
            "<br><code>%s</code>" % text)


def fault_in_explain(error):
    raise KeyError("explain broke")


# How a run ends: what the code does, how the plug-in explains it, what the form then shows and
# what execute() gives (a status, or the exception it raises).
ENDINGS = {
    "success": (None, None, [("success", "The transformation ran:<br><code>probe()</code>")],
                "success"),
    "translated": (ValueError("no table"), None, [("error", "explained: no table")], "error"),
    "untranslated": (Untranslated("boom <b>"), lambda error: None,
                     [unexplained_message("Untranslated: boom &lt;b&gt;")], Untranslated),
    "explain fails": (ValueError("no table"), fault_in_explain,
                      [unexplained_message("KeyError: &#x27;explain broke&#x27;")], KeyError),
}


def scripted_runner(ending, seen):
    """A runner on ``Scripted`` whose code records the button's state and a second try to run."""
    raises, explain, _, _ = ENDINGS[ending]
    plugin_class = type("ScriptedRun", (Scripted,), {})
    if explain is not None:
        plugin_class.explain = staticmethod(explain)
    holder = {}

    def probe():
        runner = holder["runner"]
        if holder.get("inside"):
            seen.append(("second run", None))
            return
        holder["inside"] = True
        try:
            body(runner)
        finally:
            holder["inside"] = False

    def body(runner):
        seen.append(("state", button_state(runner)))
        seen.append(("again", runner.execute().status))
        runner.run_button.click()  # dropped: a second run would be recorded as such
        if raises is not None:
            raise raises

    runner = PluginRunner(plugin_class, {"probe": probe})
    holder["runner"] = runner
    return runner


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("start", ["execute", "button", "enter"])
def test_busy_while_the_code_runs_and_usable_again_after_it(ending, start):
    _, _, expected_shown, expected = ENDINGS[ending]
    seen = []
    runner = scripted_runner(ending, seen)
    assert button_state(runner) == IDLE

    starts = {"execute": runner.execute, "button": runner.run_button.click,
              "enter": lambda: press_enter(runner.plugin.name)}
    if isinstance(expected, type):
        if start == "execute":
            with pytest.raises(expected):
                runner.execute()
        else:
            # A widget's callback hands exceptions to ipywidgets, which reports them.
            starts[start]()
        assert isinstance(runner.last_result.exception, expected)
    else:
        result = starts[start]()
        if start == "execute":
            assert result is runner.last_result
        assert runner.last_result.status == expected

    assert seen == [("state", BUSY), ("again", "busy")]
    assert button_state(runner) == IDLE
    assert shown(runner) == expected_shown
    assert runner.last_result.message is runner.output.children[0]

    # Usable again: the next run runs.
    seen.clear()
    try:
        runner.execute()
    except Exception:
        pass
    assert seen[0] == ("state", BUSY)


def test_a_refused_check_shows_its_message_and_leaves_the_form_usable():
    plugin_class = type("Refusing", (Scripted,), {"check_raises": MelvaroError("bad <b>name</b>")})
    runner = PluginRunner(plugin_class, {"probe": lambda: None})
    result = runner.execute()
    assert result.status == "invalid"
    assert shown(runner) == [("error", "bad <b>name</b>")]
    assert button_state(runner) == IDLE


@pytest.mark.parametrize("broken", ["check", "code"])
def test_a_plugin_fault_before_the_code_runs_leaves_the_form_usable(broken):
    class Broken(Scripted):
        if broken == "check":
            check_raises = RuntimeError("check broke")
        else:
            def get_code(self):
                raise RuntimeError("code broke")

    runner = PluginRunner(Broken, {})
    with pytest.raises(RuntimeError, match=broken + " broke"):
        runner.execute()
    assert button_state(runner) == IDLE
    assert shown(runner) == []


class Gate:
    """Code that blocks its worker thread until the test opens the gate."""

    def __init__(self, raises=None):
        self.entered = threading.Event()
        self.open = threading.Event()
        self.runs = []
        self.raises = raises

    def __call__(self):
        self.runs.append(threading.get_ident())
        self.entered.set()
        if not self.open.wait(60):
            raise AssertionError("the test never opened the gate")
        if self.raises is not None:
            raise self.raises


async def entered(gate):
    loop = asyncio.get_running_loop()
    assert await loop.run_in_executor(None, gate.entered.wait, 30)


@pytest.mark.parametrize("explained", [True, False])
def test_in_an_event_loop_the_code_runs_aside_and_further_clicks_are_dropped(explained, caplog):
    plugin_class = type("Looped", (Scripted,), {})
    if not explained:
        plugin_class.explain = staticmethod(lambda error: None)
    gate = Gate(raises=None if explained else Untranslated("late"))

    async def scenario():
        runner = PluginRunner(plugin_class, {"probe": gate})
        try:
            assert runner.run_button.click() is None  # returns while the code still runs
            await entered(gate)
            assert runner.busy and button_state(runner) == BUSY
            # A double click, Enter in a field and a call from code while the first run is going.
            runner.run_button.click()
            press_enter(runner.plugin.name)
            assert runner.execute().status == "busy"
            pending = runner.pending
        finally:
            gate.open.set()
        return runner, await pending

    with caplog.at_level("ERROR", logger="melvaro.runner"):
        runner, result = asyncio.run(scenario())
    assert len(gate.runs) == 1
    assert button_state(runner) == IDLE and not runner.busy and runner.pending is None
    assert result is runner.last_result
    if explained:
        assert result.status == "success"
        assert shown(runner) == [("success", "The transformation ran:<br><code>probe()</code>")]
        assert caplog.records == []
    else:
        assert result.status == "error" and isinstance(result.exception, Untranslated)
        assert shown(runner) == [unexplained_message("Untranslated: late")]
        # Nobody waits for the run to raise into: its traceback is reported instead.
        (record,) = caplog.records
        assert record.exc_info[1] is result.exception
    # The plug-in is asked everything on the loop's thread; only the code ran elsewhere.
    loop_thread = {ident for _, ident in runner.plugin.threads}
    assert len(loop_thread) == 1 and gate.runs[0] not in loop_thread
    assert [step for step, _ in runner.plugin.threads] == (
        ["check", "code", "explain"] if not explained else ["check", "code"])


def test_in_an_event_loop_a_refused_check_answers_at_once():
    plugin_class = type("RefusingLooped", (Scripted,), {"check_raises": MelvaroError("no")})

    async def scenario():
        runner = PluginRunner(plugin_class, {})
        result = runner.run_button.click()
        return runner, result

    runner, _ = asyncio.run(scenario())
    assert runner.pending is None and runner.last_result.status == "invalid"
    assert button_state(runner) == IDLE and shown(runner) == [("error", "no")]


class BlockingSpark:
    """Stands in for ``spark``: every saveAsTable waits for the gate, then records the table."""

    def __init__(self, gate):
        self.gate = gate
        self.saved = []

    def createDataFrame(self, frame):
        return self

    @property
    def write(self):
        return self

    def mode(self, mode):
        return self

    def saveAsTable(self, name):
        if name in self.saved:
            raise Exception("[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table `%s`." % name)
        self.gate()
        self.saved.append(name)


def test_a_double_click_on_the_real_plugin_writes_once_and_keeps_the_success(plugin_module):
    gate = Gate()
    spark = BlockingSpark(gate)

    async def scenario():
        runner = PluginRunner(plugin_module.KorvaneWriteToDatabaseTable, {"spark": spark},
                              df=object())
        runner.plugin.table.value = "people"
        try:
            runner.run_button.click()
            runner.run_button.click()
            await entered(gate)
            press_enter(runner.plugin.table)
            pending = runner.pending
        finally:
            gate.open.set()
        return runner, await pending

    runner, result = asyncio.run(scenario())
    assert spark.saved == ["people"] and len(gate.runs) == 1
    assert result.status == "success"
    assert shown(runner) == [("success", "The transformation ran:<br><code>"
                              "spark.createDataFrame(df).write.saveAsTable(&quot;people&quot;)"
                              "</code>")]
    assert button_state(runner) == IDLE


# Colours outside JupyterLab: the CSS's fallback values, which must stay readable on their own.
def srgb_channel(c):
    c /= 255
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def luminance(rgb):
    r, g, b = (srgb_channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(fg, bg):
    light, dark = sorted((luminance(fg), luminance(bg)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def parse_colour(text):
    text = text.strip()
    if text.startswith("#"):
        digits = text[1:]
        if len(digits) == 3:
            digits = "".join(d * 2 for d in digits)
        return tuple(int(digits[i:i + 2], 16) for i in (0, 2, 4)), 1.0
    parts = [p.strip() for p in re.match(r"rgba?\((.*)\)$", text).group(1).split(",")]
    return tuple(float(p) for p in parts[:3]), float(parts[3]) if len(parts) > 3 else 1.0


def over(fg, alpha, bg):
    return tuple(f * alpha + b * (1 - alpha) for f, b in zip(fg, bg))


def fallback(declaration):
    """The value a ``var(--name, value)`` falls back to."""
    return re.fullmatch(r"var\(--[\w-]+, (.+)\)", declaration.strip()).group(1)


def declarations(css, selector):
    """The declarations of the first rule for exactly ``selector``."""
    body = re.search(r"(?:^|\n)\s*%s \{([^}]*)\}" % re.escape(selector), css).group(1)
    return dict(tuple(part.strip() for part in d.split(":", 1))
                for d in body.split(";") if d.strip())


@pytest.mark.parametrize("kind", ["info", "success", "warning", "error"])
def test_notifications_outside_jupyterlab_meet_the_contrast_for_body_text(kind):
    css = runner_module.HOST_CSS
    base = declarations(css, ".melvaro-notification")
    text, text_alpha = parse_colour(fallback(base["color"]))
    page, _ = parse_colour(fallback(base["background"]))
    accent_var = base["--melvaro-accent"]
    if kind != "info":
        accent_var = declarations(css, ".melvaro-notification-" + kind)["--melvaro-accent"]
    accent, _ = parse_colour(fallback(accent_var))
    mix = re.search(r"color-mix\(in srgb, var\(--melvaro-accent\) (\d+)%, ([^;]+)\);", css)
    assert fallback(mix.group(2)) == fallback(base["background"])
    share = int(mix.group(1)) / 100
    for background in (page, over(accent, share, page)):  # without and with color-mix
        assert contrast(over(text, text_alpha, background), background) >= 4.5
    # Both colours are the theme's, so JupyterLab's dark theme swaps them together.
    assert base["color"].startswith("var(--jp-") and base["background"].startswith("var(--jp-")


# --- Stop and follow, through the platform's run hook -------------------------------------------


class Cancelled(Exception):
    pass


class FakeEngine:
    """Stands in for an engine that keeps per-thread state (a job group) and runs jobs that wait
    until they are cancelled or released. ``jobs`` is how many jobs the code runs one after the
    other (each a new one, which a cancel before it started does not reach)."""

    def __init__(self, jobs=1, progress="3 of 4 tasks done", progress_delay=0.0):
        self.local = threading.local()
        self.jobs = jobs
        self.current = None
        self.lock = threading.Lock()
        self.started = threading.Event()
        self.release = threading.Event()
        self.cancels = []
        self.groups = []
        self.threads = {"begin": [], "call": [], "progress": [], "cancel": []}
        self.progress_text = progress
        self.progress_delay = progress_delay
        self.version = 3

    def code(self):
        """What the generated code does: its jobs, in this engine's job group of the thread."""
        self.groups.append(getattr(self.local, "group", None))
        for _ in range(self.jobs):
            job = threading.Event()
            with self.lock:
                self.current = job
            self.started.set()
            while not job.wait(0.01):
                if self.release.is_set():
                    break
            with self.lock:
                cancelled, self.current = job.is_set(), None
            if cancelled and _ == self.jobs - 1:
                raise Cancelled("job cancelled")
        if not self.release.is_set() or self.jobs:
            self.version += 1

    def cancel(self):
        self.threads["cancel"].append(threading.get_ident())
        with self.lock:
            self.cancels.append(self.current is not None)
            if self.current is not None:
                self.current.set()


class FakeRun(runhooks.Run):
    can_stop = True

    def __init__(self, engine):
        self.engine = engine
        self.group = getattr(engine.local, "group", None)
        self.before = engine.version

    def call(self, fn):
        engine = self.engine
        engine.threads["call"].append(threading.get_ident())
        engine.local.group = self.group
        try:
            return fn()
        finally:
            engine.local.group = None

    def cancel(self):
        self.engine.cancel()

    def progress(self):
        self.engine.threads["progress"].append(threading.get_ident())
        time.sleep(self.engine.progress_delay)
        return self.engine.progress_text

    def changes(self):
        after = self.engine.version
        if after == self.before:
            return "The table did not change (version %d before and after)." % after
        return "The table changed: version %d before, %d after." % (self.before, after)


class FakeHook(runhooks.RunHook):
    def __init__(self, engine, run_class=FakeRun, fails=None):
        self.engine = engine
        self.run_class = run_class
        self.fails = fails

    def begin(self, code, namespace):
        self.engine.threads["begin"].append(threading.get_ident())
        if self.fails is not None:
            raise self.fails
        return self.run_class(self.engine)


@pytest.fixture
def hooked(monkeypatch):
    """``hooked(engine, **hook_kwargs)`` registers a fake platform hook for one test."""
    previous = runhooks.registered()
    monkeypatch.setattr(attempt_module, "FOLLOW_AFTER_S", 0.05)
    monkeypatch.setattr(attempt_module, "FOLLOW_EVERY_S", 0.05)

    def register(engine, **kwargs):
        runhooks.register(FakeHook(engine, **kwargs))
        return engine

    yield register
    runhooks.register(previous)


def engine_runner(engine):
    return PluginRunner(type("Engined", (Scripted,), {}), {"probe": engine.code})


def stop_state(runner):
    stop = runner.stop_button
    return stop.layout.display != "none", stop.disabled, stop.description


async def until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.01)


STOPPED_HEAD = "The run was stopped:<br><code>probe()</code><br>"


@pytest.mark.parametrize("jobs", [1, 3])
def test_stop_from_the_form_cancels_the_runs_work_and_leaves_the_form_usable(hooked, jobs):
    # Three jobs: the code starts new work after the first cancel, which the repeated cancel stops.
    engine = hooked(FakeEngine(jobs=jobs))

    async def scenario():
        engine.local.group = "notebook group"  # set on the notebook's (the loop's) thread
        runner = engine_runner(engine)
        runner.run_button.click()
        await until(engine.started.is_set)
        assert stop_state(runner) == (True, False, STOP_LABEL)
        await until(lambda: runner.follow)
        assert re.fullmatch(r"Running for \d+ s \u00b7 3 of 4 tasks done", runner.follow)
        assert runner.status.value == runner.follow
        assert runner.stop() is True
        assert stop_state(runner) == (True, True, STOPPING_LABEL)
        assert runner.stop() is False  # asked once
        pending = runner.pending
        return runner, await pending, threading.get_ident()

    runner, result, loop_thread = asyncio.run(scenario())
    assert result.status == "stopped" and isinstance(result.exception, Cancelled)
    assert result.changes == "The table did not change (version 3 before and after)."
    assert shown(runner) == [("warning", STOPPED_HEAD + result.changes)]
    assert engine.cancels.count(True) == jobs  # each job cancelled once it ran
    # The worker carried the notebook thread's group; the platform was asked to begin on the
    # notebook's thread, and nothing that may take time (progress, cancel) ran there.
    assert engine.groups == ["notebook group"]
    assert engine.threads["begin"] == [loop_thread]
    assert loop_thread not in engine.threads["call"] + engine.threads["progress"] + \
        engine.threads["cancel"]
    assert button_state(runner) == IDLE and stop_state(runner)[0] is False
    assert runner.status.value == "" and runner.follow == ""
    # Usable at once: the next run runs to its end.
    engine.release.set()
    assert runner.execute().status == "success"


def test_progress_that_takes_time_never_holds_up_the_kernels_loop(hooked):
    engine = hooked(FakeEngine(progress_delay=0.3))

    async def scenario():
        runner = engine_runner(engine)
        runner.run_button.click()
        await until(lambda: len(engine.threads["progress"]) >= 2)
        # The loop turns freely while the platform takes its time for the progress.
        gaps, last = [], time.monotonic()
        for _ in range(20):
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
        engine.release.set()
        return await runner.pending, max(gaps)

    result, gap = asyncio.run(scenario())
    assert result.status == "success" and gap < 0.2


def test_stop_that_comes_after_the_work_is_done_says_what_changed(hooked):
    class LateRun(FakeRun):
        def cancel(self):
            self.engine.threads["cancel"].append(threading.get_ident())
            self.engine.release.set()  # the job ends on its own, its work done

    engine = hooked(FakeEngine(), run_class=LateRun)

    async def scenario():
        runner = engine_runner(engine)
        runner.run_button.click()
        await until(engine.started.is_set)
        runner.stop()
        return runner, await runner.pending

    runner, result = asyncio.run(scenario())
    assert result.status == "stopped" and result.exception is None
    assert shown(runner) == [("warning", "Stop came too late: the run had done its work.<br>"
                              "<code>probe()</code><br>The table changed: version 3 before, "
                              "4 after.")]


def test_an_interrupt_of_execute_stops_the_run_then_is_raised(hooked):
    second_sent = threading.Event()

    class AfterTwoInterrupts(FakeRun):
        def cancel(self):
            if second_sent.is_set():
                super().cancel()

    engine = hooked(FakeEngine(), run_class=AfterTwoInterrupts)
    runner = engine_runner(engine)

    def interrupt_twice():
        engine.started.wait(30)
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 30
        while runner.stop_button.description != STOPPING_LABEL and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)  # a second Ctrl-C while it stops changes nothing
        second_sent.set()

    threading.Thread(target=interrupt_twice, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        runner.execute()
    result = runner.last_result
    assert second_sent.is_set()
    assert result.status == "stopped" and isinstance(result.exception, Cancelled)
    assert shown(runner) == [("warning", STOPPED_HEAD + result.changes)]
    assert engine.cancels == [True]
    assert button_state(runner) == IDLE and not runner.busy
    engine.release.set()
    assert runner.execute().status == "success"


def test_an_interrupt_of_execute_waits_for_the_engine_only_so_long(hooked, monkeypatch):
    class Deaf(FakeRun):
        def cancel(self):
            pass

    engine = hooked(FakeEngine(), run_class=Deaf)
    monkeypatch.setattr(runner_module, "STOP_WAIT_S", 0.3)
    runner = engine_runner(engine)

    def interrupt():
        engine.started.wait(30)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            runner.execute()
        (note,) = shown(runner)
        assert note[0] == "warning" and "has not ended it within 0 s; it may still change" in \
            note[1]
        assert "Whether it changed the table is not known." in note[1]
    finally:
        engine.release.set()


def test_an_interrupt_of_execute_without_a_platform_is_raised_and_shown():
    def probe():
        raise KeyboardInterrupt

    runner = PluginRunner(type("Bare", (Scripted,), {}), {"probe": probe})
    with pytest.raises(KeyboardInterrupt):
        runner.execute()
    assert runner.last_result.status == "stopped"
    assert shown(runner) == [("warning", STOPPED_HEAD + "Whether it changed the table is not "
                              "known.")]
    assert stop_state(runner)[0] is False and button_state(runner) == IDLE


def test_the_kernels_interrupt_stops_a_run_from_the_form_and_its_handler_goes_after(hooked):
    engine = hooked(FakeEngine())

    async def scenario():
        before = signal.getsignal(signal.SIGINT)  # the loop's own, on 3.11 and later
        runner = engine_runner(engine)
        runner.run_button.click()
        try:
            await until(engine.started.is_set)
            await until(lambda: signal.getsignal(signal.SIGINT) is not before)
        except AssertionError:
            engine.release.set()
            raise
        os.kill(os.getpid(), signal.SIGINT)  # as the kernel's Interrupt does
        result = await runner.pending
        return runner, result, signal.getsignal(signal.SIGINT) is before

    runner, result, restored = asyncio.run(scenario())
    assert result.status == "stopped" and engine.cancels[0] is True
    assert restored


class FakeKernelbase:
    """What the runner looks up of ipykernel: its kernel's main-thread loop."""

    def __init__(self, loop):
        kernel = types.SimpleNamespace(io_loop=types.SimpleNamespace(asyncio_loop=loop))
        self.Kernel = types.SimpleNamespace(initialized=lambda: True, instance=lambda: kernel)


# As ipykernel 7 does with a widget's message: its click is handled on a subshell's thread with a
# loop of its own; the idle kernel ignores SIGINT, and a message handled on the main thread
# meanwhile puts back what it found. The form is made on the main thread (a notebook's cell), or
# on the subshell's (a subshell's console), where the kernel's own loop is the main one.
@pytest.mark.parametrize("made_on", ["main", "subshell"])
def test_the_kernels_interrupt_stops_a_run_whose_click_came_on_another_thread(hooked,
                                                                             monkeypatch,
                                                                             made_on):
    monkeypatch.setattr(interrupts, "WATCH_EVERY_S", 0.05)
    monkeypatch.setattr(interrupts, "_main_loop", None)
    engine = hooked(FakeEngine())
    subshell = asyncio.new_event_loop()
    thread = threading.Thread(target=subshell.run_forever, name="subshell-1", daemon=True)
    thread.start()
    clicked_on = []

    def make_runner():
        runner = engine_runner(engine)
        runner.run_button.on_click(lambda _b: clicked_on.append(threading.current_thread()))
        return runner

    async def scenario():
        if made_on == "main":
            runner = make_runner()
        else:
            monkeypatch.setitem(sys.modules, "ipykernel.kernelbase",
                                FakeKernelbase(asyncio.get_running_loop()))
            runner = await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(
                _on_loop(make_runner), subshell))
        subshell.call_soon_threadsafe(runner.run_button.click)
        try:
            await until(engine.started.is_set)
            await until(lambda: signal.getsignal(signal.SIGINT) is not signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # the kernel's post-message restore
            await until(lambda: signal.getsignal(signal.SIGINT) is not signal.SIG_IGN)
        except AssertionError:
            engine.release.set()
            raise
        os.kill(os.getpid(), signal.SIGINT)  # as the kernel's Interrupt does
        await until(lambda: not runner.busy)
        # Once the run is over, the idle kernel's handler is back.
        await until(lambda: signal.getsignal(signal.SIGINT) is signal.SIG_IGN)
        return runner

    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        runner = asyncio.run(scenario())
    finally:
        signal.signal(signal.SIGINT, previous)
        subshell.call_soon_threadsafe(subshell.stop)
        thread.join(10)
    assert clicked_on == [thread]
    assert runner.last_result.status == "stopped" and engine.cancels[0] is True
    assert shown(runner) == [("warning", STOPPED_HEAD + runner.last_result.changes)]


async def _on_loop(fn):
    return fn()


def test_without_a_way_to_stop_the_form_offers_none(hooked):
    class Unstoppable(FakeRun):
        can_stop = False

    engine = hooked(FakeEngine(), run_class=Unstoppable)
    engine.release.set()

    async def scenario():
        runner = engine_runner(engine)
        runner.run_button.click()
        assert stop_state(runner)[0] is False and runner.stop() is False
        return await runner.pending

    assert asyncio.run(scenario()).status == "success"


def test_a_hook_that_fails_to_begin_fails_the_run_and_leaves_the_form_usable(hooked):
    engine = hooked(FakeEngine(), fails=ValueError("no session"))
    runner = engine_runner(engine)
    assert runner.execute().status == "error"
    assert shown(runner) == [("error", "explained: no session")]
    assert engine.groups == [] and button_state(runner) == IDLE


@pytest.mark.parametrize("seconds, text", [(0.4, "0 s"), (59.9, "59 s"), (61, "1 min 01 s"),
                                           (3725, "62 min 05 s")])
def test_elapsed_time_as_the_form_shows_it(seconds, text):
    assert attempt_module.elapsed_text(seconds) == text
    assert attempt_module.follow_text(seconds, None) == "Running for " + text


# --- What a run changed, and the actions offered after it ---------------------------------------


class FakeAction(runhooks.Action):
    """An action whose step runs as a job of the fake engine, then does what ``does`` says."""

    label = "Undo"

    def __init__(self, engine, does, confirm=None, then_run=False):
        self.engine = engine
        self.does = does
        self.confirm = confirm
        self.confirm_label = "Drop t"
        self.then_run = then_run
        self.performed = []

    def begin(self):
        return FakeRun(self.engine)

    def perform(self):
        self.performed.append(threading.get_ident())
        self.engine.code()
        return self.does()


class ChangingRun(FakeRun):
    """A run whose outcome says what it wrote and offers the engine's actions."""

    def outcome(self, error):
        if error is not None:
            return None
        return runhooks.Outcome(["t: 3 rows <written>"], self.engine.actions)

    def headline(self):
        return self.engine.headline


def refuse():
    raise runhooks.Refused("Not undone: t has a later write, version 6 (WRITE, a plain line).")


def engine_fails():
    raise ValueError("engine gone")


# How an action ends: what its step does, the status, the notification it adds, and whether the
# action is offered again afterwards (a stopped or failed one may be tried again).
ACTION_ENDINGS = {
    "done": (lambda: "t is back at version 3; the undo is version 5.", "success",
             ("success", "t is back at version 3; the undo is version 5."), False),
    "refused": (refuse, "refused", ("warning", "Not undone: t has a later write, version 6 "
                                               "(WRITE, a plain line)."), False),
    "fails": (engine_fails, "error", ("error", "Undo failed: ValueError: engine gone"), True),
}


def changing_runner(hooked, does=None, **action_kwargs):
    engine = hooked(FakeEngine(jobs=1), run_class=ChangingRun)
    engine.release.set()
    engine.headline = None
    engine.actions = [FakeAction(engine, does, **action_kwargs)] if does else []
    return engine, engine_runner(engine)


def action_buttons(runner):
    return [w.description for w in runner.next_steps.children if hasattr(w, "on_click")]


@pytest.mark.parametrize("ending", sorted(ACTION_ENDINGS))
def test_an_action_after_a_run_runs_through_the_platform_and_adds_its_line(hooked, ending):
    does, status, note, again = ACTION_ENDINGS[ending]
    engine, runner = changing_runner(hooked, does)
    result = runner.execute()
    # The outcome's lines join the run's notification, escaped; its actions are buttons below.
    assert shown(runner) == [("success", "The transformation ran:<br><code>probe()</code><br>"
                                         "t: 3 rows &lt;written&gt;")]
    assert result.actions == tuple(engine.actions) and action_buttons(runner) == ["Undo"]

    ran = shown(runner)[0]
    undone = runner.perform(engine.actions[0])
    assert undone.status == status and undone.action is engine.actions[0]
    # The run's notification stays; the action's comes below it.
    assert shown(runner) == [ran, note]
    # The step ran inside the platform's run (its call), off the caller's thread, which waited.
    assert engine.threads["call"][-1] == engine.actions[0].performed[0]
    assert action_buttons(runner) == (["Undo"] if again else [])
    assert button_state(runner) == IDLE and runner.status.value == ""


def test_an_action_that_asks_first_acts_only_once_confirmed(hooked):
    engine, runner = changing_runner(hooked, lambda: "t, which this run created, was dropped.",
                                     confirm="Drop t? This run created it.")
    runner.execute()
    action = engine.actions[0]
    runner.next_steps.children[0].click()
    question = runner.next_steps.children[0]
    assert question.value == "Drop t? This run created it."
    assert action_buttons(runner) == ["Drop t", "Cancel"] and action.performed == []
    runner.next_steps.children[2].click()  # Cancel: the question goes, nothing is done
    assert action_buttons(runner) == ["Undo"] and action.performed == []

    runner.next_steps.children[0].click()
    runner.next_steps.children[1].click()  # Drop t
    assert len(action.performed) == 1
    assert shown(runner)[1] == ("success", "t, which this run created, was dropped.")
    # A second press of a button that is gone does nothing.
    assert runner.perform(action, confirmed=True) is None and len(action.performed) == 1


def test_an_action_that_then_runs_the_code_runs_it_again(hooked):
    engine, runner = changing_runner(hooked, lambda: "Created the database db.", then_run=True)
    runner.execute()
    result = runner.perform(engine.actions[0])
    # The step, then the code again: the notification is the new run's, with its own actions.
    assert len(engine.groups) == 2 + 1  # the run, the step's job, the run again
    assert result.status == "success" and result.action is None
    assert shown(runner) == [("success", "The transformation ran:<br><code>probe()</code><br>"
                                         "t: 3 rows &lt;written&gt;")]


def test_stop_of_an_action_in_the_loop_stops_its_step_and_offers_it_again(hooked):
    engine, runner = changing_runner(hooked, lambda: "never said")
    runner.execute()
    engine.release.clear()
    engine.started.clear()

    async def scenario():
        runner.next_steps.children[0].click()
        await until(engine.started.is_set)
        assert stop_state(runner) == (True, False, STOP_LABEL)
        assert button_state(runner) == BUSY
        assert runner.stop() is True
        return await runner.pending

    result = asyncio.run(scenario())
    assert result.status == "stopped" and isinstance(result.exception, Cancelled)
    # The run before it wrote version 4; the stopped step left it so.
    assert shown(runner)[1] == ("warning", "Undo was stopped. The table did not change "
                                           "(version 4 before and after).")
    assert action_buttons(runner) == ["Undo"] and button_state(runner) == IDLE


def test_the_busy_form_names_what_the_run_replaces_before_its_time(hooked, monkeypatch):
    engine, runner = changing_runner(hooked)
    monkeypatch.setattr(attempt_module, "FOLLOW_AFTER_S", 30)
    engine.release.clear()
    engine.headline = "Replacing t (3 rows, version 4)\u2026"

    async def scenario():
        runner.run_button.click()
        await until(lambda: runner.status.value)
        shown_early = runner.status.value
        engine.release.set()
        await runner.pending
        return shown_early

    assert asyncio.run(scenario()) == "Replacing t (3 rows, version 4)\u2026"
    assert runner.status.value == ""


def test_the_headline_leads_the_time_and_progress(hooked):
    engine, runner = changing_runner(hooked)
    engine.release.clear()
    engine.headline = "Replacing t (3 rows, version <4>)\u2026"

    async def scenario():
        runner.run_button.click()
        await until(lambda: runner.follow)
        status, follow = runner.status.value, runner.follow
        engine.release.set()
        await runner.pending
        return status, follow

    status, follow = asyncio.run(scenario())
    # ``follow`` stays the time and the engine's progress; the status puts the headline first.
    assert re.fullmatch(r"Running for \d+ s \u00b7 3 of 4 tasks done", follow)
    assert status == "Replacing t (3 rows, version &lt;4&gt;)\u2026 \u00b7 " + follow


def test_a_platform_whose_outcome_fails_still_shows_the_run(hooked):
    class BrokenOutcome(FakeRun):
        def outcome(self, error):
            raise RuntimeError("history unreadable")

    engine = hooked(FakeEngine(), run_class=BrokenOutcome)
    engine.release.set()
    runner = engine_runner(engine)
    assert runner.execute().status == "success"
    assert shown(runner) == [("success", "The transformation ran:<br><code>probe()</code>")]
    assert runner.actions == ()


def test_after_stop_the_status_says_what_the_stop_waits_for_not_running(hooked):
    class SlowToStop(FakeRun):
        def cancel(self):
            self.engine.threads["cancel"].append(threading.get_ident())

        def progress(self):
            return "removing the files the stopped write made" if self.engine.cancels or \
                self.engine.threads["cancel"] else "3 of 4 tasks done"

    engine = hooked(FakeEngine(), run_class=SlowToStop)

    async def scenario():
        runner = engine_runner(engine)
        runner.run_button.click()
        await until(lambda: runner.follow.startswith("Running for"))
        runner.stop()
        await until(lambda: runner.follow.startswith("Stopping"))
        status = runner.status.value
        engine.release.set()
        await runner.pending
        return status

    assert asyncio.run(scenario()) == "Stopping: removing the files the stopped write made"
