"""Runs one transformation plug-in the way the notebook host does: form, check, code, run, messages."""
import asyncio
import html
import logging
import signal
import threading
import time

import ipywidgets as widgets

from melvaro.attempt import Attempt, status_text
from melvaro.helper import notification
from melvaro import interrupts, plugins, runhooks
from melvaro.plugins import MelvaroError

RUN_LABEL = "Run"
BUSY_LABEL = "Running\u2026"
STOP_LABEL = "Stop"
STOPPING_LABEL = "Stopping\u2026"
CANCEL_LABEL = "Cancel"
# How long execute() waits for the engine to end a run that an interrupt stopped.
STOP_WAIT_S = 120.0

_log = logging.getLogger(__name__)


class RunResult:
    """What one run gave.

    ``status`` is "success", "invalid" (the check failed), "error" (the code raised), "stopped"
    (Stop, or an interrupt, came while the code ran; ``changes`` is the platform's sentence on
    what the run changed, None when not known) or "busy" (another run was still in progress, so
    nothing ran).

    ``outcome`` is the platform's ``runhooks.Outcome`` of the run (what it changed and the
    actions offered after it), None when it has none. The result of an action (``perform``) has
    ``action`` set, and ``said``, the action's line on what it did.
    """

    def __init__(self, status, code=None, message=None, exception=None, changes=None,
                 outcome=None, action=None, said=None):
        self.status = status
        self.code = code
        self.message = message
        self.exception = exception
        self.changes = changes
        self.outcome = outcome
        self.action = action
        self.said = said

    @property
    def actions(self):
        return self.outcome.actions if self.outcome is not None else ()

    def __repr__(self):
        return "RunResult(status=%r, code=%r)" % (self.status, self.code)


# The host's look for what plug-ins mark with its CSS classes.
#
# Notifications set their text colour and their background together, from JupyterLab's theme
# variables (light and dark alike), so that the text never meets a background it was not chosen
# for; the values after the variables are JupyterLab Light's, for pages without its theme. The
# type tints the background: its accent colour mixed into the theme's layout colour.
#
# The form's fields stand on one grid, as ipywidgets' own controls line up on their description
# width: every description in the first column, as wide as the longest one needs (nothing cut
# off), and every field and checkbox starting on the second. ipywidgets gives a checkbox a fixed
# width that cuts longer labels off, hence the auto width for the browsers without subgrid.
HOST_CSS = """
.jupyter-widgets.melvaro-checkbox { width: auto; }
@supports (grid-template-columns: subgrid) {
  .melvaro-content.widget-gridbox { justify-content: start; }
  .melvaro-content > * { grid-column: 1 / -1; }
  .melvaro-content > .widget-inline-hbox {
    display: grid; grid-template-columns: subgrid; align-items: center; width: auto !important;
  }
  .melvaro-content > .widget-inline-hbox > .widget-label { grid-column: 1; width: auto !important; }
  .melvaro-content > .widget-inline-hbox > :not(.widget-label) { grid-column: 2; min-width: 0; }
  .melvaro-content > .widget-text > input { justify-self: stretch; width: auto; }
  .melvaro-content > .widget-checkbox > .widget-label-basic { justify-self: start; }
}
@supports not (grid-template-columns: subgrid) {
  .melvaro-content.widget-gridbox { display: flex; flex-direction: column; }
}
.melvaro-notification {
  --melvaro-accent: var(--jp-info-color1, #0097a7);
  padding: 4px 8px;
  border-left: 4px solid var(--melvaro-accent);
  color: var(--jp-content-font-color1, rgba(0, 0, 0, 0.87));
  background: var(--jp-layout-color1, #fff);
}
@supports (background: color-mix(in srgb, red 50%, blue)) {
  .melvaro-notification {
    background: color-mix(in srgb, var(--melvaro-accent) 15%, var(--jp-layout-color1, #fff));
  }
}
.melvaro-notification-success { --melvaro-accent: var(--jp-success-color1, #388e3c); }
.melvaro-notification-error { --melvaro-accent: var(--jp-error-color1, #d32f2f); }
.melvaro-notification-warning { --melvaro-accent: var(--jp-warn-color1, #f57c00); }
.melvaro-run.melvaro-busy::before {
  content: ""; display: inline-block; box-sizing: border-box; width: 1em; height: 1em;
  margin-right: 6px; vertical-align: -0.15em; border: 2px solid currentColor;
  border-right-color: transparent; border-radius: 50%; animation: melvaro-spin 0.8s linear infinite;
}
.melvaro-controls { align-items: center; }
.melvaro-actions { align-items: center; }
.melvaro-confirm { margin-right: 8px; }
.melvaro-status { margin-left: 8px; font-variant-numeric: tabular-nums; }
@keyframes melvaro-spin { to { transform: rotate(360deg); } }
@media (prefers-reduced-motion: reduce) { .melvaro-run.melvaro-busy::before { animation: none; } }
"""

# Used for the field column when no text field of the form asks for a width.
_DEFAULT_FIELD_WIDTH = plugins.WIDTHS["md"]


def _host_style():
    style = widgets.HTML("<style>%s</style>" % HOST_CSS)
    style.layout.display = "none"
    return style


def _field_width(content):
    """The widest width that the form's text fields ask for, as a CSS length."""
    widths = [w.layout.width for w in content
              if isinstance(w, plugins.Text) and str(w.layout.width or "").endswith("px")]
    if not widths:
        return _DEFAULT_FIELD_WIDTH
    return max(widths, key=lambda width: float(width[:-2]))


def _unexplained(error):
    """The form's message for an exception that the plug-in has no notification for."""
    text = "%s: %s" % (type(error).__name__, error) if str(error) else type(error).__name__
    return notification("The transformation failed with an error that has no explanation "
                        "here:<br><code>%s</code>" % html.escape(text), type="error")


def _report_traceback(error):
    # What ipywidgets does with an exception in a widget's callback.
    exc_info = (type(error), error, error.__traceback__)
    try:
        from IPython import get_ipython
    except ImportError:
        shell = None
    else:
        shell = get_ipython()
    if shell is not None:
        shell.showtraceback(exc_info)
    else:
        _log.error("the transformation failed", exc_info=exc_info)


class PluginRunner:
    """Shows a plug-in's form and runs its code in the user's namespace.

    ``namespace`` is the user's globals (where ``spark`` lives, if anywhere); ``df`` is the data frame
    being transformed, bound under the name ``DF_OLD`` for the generated code. The code runs in a copy
    of the namespace so that binding the frame never clobbers a user variable of the same name.

    While a run is in progress the Run button is disabled and says so, and no second run starts.
    ``execute()`` runs to the end before it returns. The Run button and Enter in a text field run
    the code on a worker thread when an event loop runs (as in a notebook's kernel), so that the
    kernel stays free to hear, and drop, a second click; the check, the code and the messages come
    from the plug-in on the loop's thread. ``pending`` is then an asyncio future of the run's
    ``RunResult``.

    When the platform's hook (``melvaro.runhooks``) can stop the run, the form offers Stop beside
    the busy button, ``stop()`` does the same, and an interrupt of ``execute()`` (Ctrl-C, the
    kernel's Interrupt) stops the run before it is raised again. A run that takes longer than a
    second shows its time, and the engine's progress when the platform reports it; ``follow`` is
    that text, ``progress`` the engine's part of it (None: nothing reported). What the platform
    says the run replaces leads the status, from the moment it is known.

    The platform's ``Outcome`` of a run adds its lines to the run's notification and offers its
    actions as buttons below it (``actions``; ``perform(action)`` does what a button does). An
    action runs as a run does, with Stop and its time, and its line joins the notification.
    """

    def __init__(self, plugin_class, namespace, df=None, **plugin_kwargs):
        self.namespace = namespace
        self.df = df
        self.pending = None
        self.last_result = None
        self.follow = ""
        self.progress = None
        self._busy = False
        self._attempt = None
        self.actions = ()
        interrupts.notice_main_loop()
        self.plugin = plugin_class(**plugin_kwargs)
        self.plugin.attach_executor(self.run_from_form)
        self.plugin.render()

        title = widgets.HTML(html.escape(str(self.plugin.title or "")))
        title.add_class("melvaro-title")
        content = list(self.plugin.content)
        self.content = widgets.GridBox(content, layout=widgets.Layout(
            grid_template_columns="max-content minmax(%s, max-content)" % _field_width(content)))
        self.content.add_class("melvaro-content")
        self.run_button = widgets.Button(description=RUN_LABEL)
        self.run_button.add_class("melvaro-run")
        self.run_button.on_click(lambda _button: self.run_from_form())
        self.stop_button = widgets.Button(description=STOP_LABEL, layout=widgets.Layout(
            display="none"))
        self.stop_button.add_class("melvaro-stop")
        self.stop_button.on_click(lambda _button: self.stop())
        self.status = widgets.HTML("")
        self.status.add_class("melvaro-status")
        self.controls = widgets.HBox([self.run_button, self.stop_button, self.status])
        self.controls.add_class("melvaro-controls")
        self.output = widgets.VBox()
        self.output.add_class("melvaro-output")
        self.next_steps = widgets.HBox()
        self.next_steps.add_class("melvaro-actions")
        self.widget = widgets.VBox([title, self.content, self.controls, self.output,
                                    self.next_steps, _host_style()])

    def _ipython_display_(self):
        from IPython.display import display

        display(self.widget)

    @property
    def busy(self):
        return self._busy

    def _show(self, message):
        self.output.children = (message,)

    def _begin(self, keep_output=False):
        self._busy = True
        if not keep_output:
            self.output.children = ()
        self._offer(())
        button = self.run_button
        with button.hold_sync():
            button.disabled = True
            button.description = BUSY_LABEL
            button.add_class("melvaro-busy")

    def _offer(self, actions):
        """Buttons for the actions offered after the notification (none: the row is empty)."""
        self.actions = tuple(actions)
        buttons = []
        for action in self.actions:
            button = widgets.Button(description=str(action.label))
            button.add_class("melvaro-action")
            button.on_click(lambda _button, action=action: self.perform(action))
            buttons.append(button)
        self.next_steps.children = tuple(buttons)

    def _ask(self, action):
        """The action's question, with a button that goes on and one that changes nothing."""
        question = widgets.HTML(html.escape(str(action.confirm)))
        question.add_class("melvaro-confirm")
        go_on = widgets.Button(description=str(action.confirm_label), button_style="danger")
        go_on.add_class("melvaro-action")
        go_on.on_click(lambda _button: self.perform(action, confirmed=True))
        cancel = widgets.Button(description=CANCEL_LABEL)
        cancel.add_class("melvaro-action")
        cancel.on_click(lambda _button: self._offer(self.actions))
        self.next_steps.children = (question, go_on, cancel)

    def _offer_stop(self, attempt):
        if not attempt.can_stop:
            return
        stop = self.stop_button
        with stop.hold_sync():
            stop.description = STOP_LABEL
            stop.disabled = False
            stop.layout.display = None

    def _end(self, result):
        self.last_result = result
        self._busy = False
        self._attempt = None
        self.follow = ""
        self.progress = None
        self.status.value = ""
        self.stop_button.layout.display = "none"
        button = self.run_button
        with button.hold_sync():
            button.remove_class("melvaro-busy")
            button.description = RUN_LABEL
            button.disabled = False

    def stop(self):
        """Asks the run in progress to stop; returns at once, True when it asked. The run then
        ends as "stopped" once the engine has stopped its work."""
        attempt = self._attempt
        if attempt is None:
            return False
        asked = attempt.ask_stop()
        if attempt.stop_asked.is_set():
            stop = self.stop_button
            with stop.hold_sync():
                stop.disabled = True
                stop.description = STOPPING_LABEL
        return asked

    def _show_follow(self, attempt, text, progress):
        # ``text`` None: only the headline is new.
        if self._attempt is attempt:
            if text is not None:
                self.follow, self.progress = text, progress
            self.status.value = html.escape(status_text(attempt.headline, self.follow))

    def _check_and_code(self):
        """The generated code, or the RunResult of a check that failed (its message shown)."""
        try:
            self.plugin.is_valid_transformation()
        except MelvaroError as error:
            message = notification(str(error.args[0]) if error.args else "", type="error")
            self._show(message)
            return RunResult("invalid", message=message, exception=error)
        return self.plugin.get_code()

    def _scope(self):
        scope = dict(self.namespace)
        if self.df is not None:
            scope[plugins.DF_OLD] = self.df
        return scope

    @staticmethod
    def _run_code(code, scope):
        exec(compile(code, "<transformation>", "exec"), scope)

    def _start(self, code):
        attempt = Attempt(code, self._run_code, self._scope())
        self._attempt = attempt
        return attempt

    def _conclude(self, code, error, attempt=None):
        """Shows how the code ended (``error`` None: it ran) and returns the RunResult and the
        exception to pass on: one that the plug-in has no notification for, else None."""
        result, unexplained = self._concluded(code, error, attempt)
        result.outcome = getattr(attempt, "outcome", None)
        self._offer(result.actions)
        return result, unexplained

    def _concluded(self, code, error, attempt):
        if attempt is not None and attempt.stopped:
            return self._conclude_stopped(code, error, attempt), None
        if error is None:
            lines = getattr(getattr(attempt, "outcome", None), "lines", ())
            message = notification("The transformation ran:<br><code>%s</code>%s" % (
                html.escape(code), "".join("<br>" + html.escape(str(line)) for line in lines)),
                type="success")
            self._show(message)
            return RunResult("success", code=code, message=message), None
        unexplained = error
        if isinstance(error, Exception):
            try:
                message = self.plugin.get_exception_message(error)
            except Exception as fault:
                unexplained = fault
            else:
                if message is not None:
                    self._show(message)
                    return RunResult("error", code=code, message=message, exception=error), None
        explained = self._explained(attempt, unexplained) if unexplained is error else None
        if explained is not None:
            self._show(explained)
            return RunResult("error", code=code, message=explained, exception=error), None
        message = _unexplained(unexplained)
        self._show(message)
        return RunResult("error", code=code, message=message, exception=unexplained), unexplained

    @staticmethod
    def _explained(attempt, error):
        """The platform's notification for an error of known cause, else None."""
        run = getattr(attempt, "run", None)
        explain = getattr(run, "explain", None)
        if explain is None or not isinstance(error, Exception):
            return None
        try:
            text = explain(error)
        except Exception:  # the platform's own fault: the error is shown as it is
            _log.exception("the platform could not explain an error")
            return None
        if not text:
            return None
        return notification(html.escape(str(text)), type="error")

    def _conclude_stopped(self, code, error, attempt):
        if not attempt.done.is_set():
            head = ("The run was asked to stop, but the engine has not ended it within %d s; it "
                    "may still change the table:" % STOP_WAIT_S)
        elif error is None:
            head = "Stop came too late: the run had done its work."
        else:
            head = "The run was stopped:"
        changes = attempt.changes or "Whether it changed the table is not known."
        message = notification("%s<br><code>%s</code><br>%s" % (
            head, html.escape(code), html.escape(changes)), type="warning")
        self._show(message)
        return RunResult("stopped", code=code, message=message, exception=error,
                         changes=attempt.changes)

    def perform(self, action, confirmed=False):
        """Does what the button of ``action`` (one of ``actions``) does: asks its question
        first unless ``confirmed``, then runs it as a run (Stop, its time), adds its line to
        the notification and, for an action that says so, runs the code again.

        With an event loop running on this thread the action runs aside and this returns None
        (``pending`` follows it); without one it returns the action's ``RunResult`` (that of
        the run after it, for an action that runs the code again). None when nothing ran: a
        run in progress, an action not offered, or a question asked.
        """
        if self._busy or action not in self.actions:
            return None
        if action.confirm and not confirmed:
            self._ask(action)
            return None
        said = []
        attempt = Attempt(None, lambda _code, _scope: said.append(action.perform()), None,
                          begin=action.begin)
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        offered = self.actions
        self._begin(keep_output=True)
        self._attempt = attempt
        if loop is None:
            result = None
            try:
                interrupt = None
                if attempt.can_stop:
                    interrupt = self._work_aside(attempt)
                else:
                    attempt.work()
                result = self._conclude_action(action, attempt, said, offered)
                if interrupt is not None:
                    raise interrupt
            finally:
                self._end(result)
            if result.status == "success" and action.then_run:
                return self.execute()
            return result
        self._start_aside(loop, attempt,
                          lambda: self._finish_action(action, attempt, said, offered))
        return None

    def _conclude_action(self, action, attempt, said, offered):
        """Adds the action's notification to the run's and returns its RunResult; after a
        stopped or failed action, the actions are offered again (each checks anew)."""
        result = self._action_result(action, attempt, said)
        if result.status in ("stopped", "error"):
            self._offer(offered)
        return result

    def _action_result(self, action, attempt, said):
        error = attempt.error
        label = str(action.label)
        if attempt.stopped:
            status, kind = "stopped", "warning"
            text = "%s was stopped. %s" % (label, attempt.changes or "What it changed is not known.")
        elif error is None:
            status, kind = "success", "success"
            text = str(said[0]) if said and said[0] else "%s: done." % label
        elif isinstance(error, runhooks.Refused):
            status, kind, text = "refused", "warning", str(error)
        else:
            status, kind = "error", "error"
            explained = self._explained(attempt, error)
            if explained is not None:
                self.output.children = self.output.children + (explained,)
                return RunResult(status, message=explained, exception=error, action=action)
            text = "%s failed: %s" % (label, "%s: %s" % (type(error).__name__, error)
                                      if str(error) else type(error).__name__)
        message = notification(html.escape(text), type=kind)
        self.output.children = self.output.children + (message,)
        return RunResult(status, message=message, exception=error, action=action,
                         said=said[0] if said else None, changes=attempt.changes,
                         outcome=attempt.outcome)

    def _finish_action(self, action, attempt, said, offered):
        # On the loop's thread, once the worker is done with the action.
        pending, result = self.pending, None
        try:
            forget = getattr(attempt, "forget_interrupts", None)
            if forget is not None:
                forget()
            result = self._conclude_action(action, attempt, said, offered)
        finally:
            self._end(result)
            self.pending = None
            if not pending.done():
                pending.set_result(result)
        if result is not None and result.status == "success" and action.then_run:
            self.run_from_form()

    def execute(self):
        """One run, to its end: check, code, run, message. An exception that the plug-in has no
        notification for is shown on the form, then raised. An interrupt (KeyboardInterrupt)
        stops the run, shows so on the form, and is raised again."""
        if self._busy:
            return RunResult("busy")
        self._begin()
        result = None
        try:
            checked = self._check_and_code()
            if isinstance(checked, RunResult):
                result = checked
                return result
            attempt = self._start(checked)
            interrupt = None
            if attempt.can_stop:
                interrupt = self._work_aside(attempt)
            else:
                try:
                    attempt.work(interruptible=True)
                except KeyboardInterrupt as error:
                    interrupt = error
                    attempt.interrupted_by(error)
            result, unexplained = self._conclude(checked, attempt.error, attempt)
            if interrupt is not None:
                raise interrupt
            if unexplained is not None:
                raise unexplained
            return result
        finally:
            self._end(result)

    def _work_aside(self, attempt):
        """Runs the code on a worker thread while this one waits, and returns the interrupt
        that came meanwhile, if any. The wait ends when the code has returned, or ``STOP_WAIT_S``
        after an interrupt. On the main thread, interrupts are heard by a handler of this wait's
        own, so that none of them lands in the middle of stopping the run."""
        heard = []

        def on_interrupt(signum, frame):
            heard.append(KeyboardInterrupt())
            attempt.ask_stop()

        previous = None
        if threading.current_thread() is threading.main_thread():
            try:
                previous = signal.signal(signal.SIGINT, on_interrupt)
            except (ValueError, OSError):
                previous = None
        interrupt, deadline = None, None
        try:
            self._offer_stop(attempt)
            threading.Thread(target=attempt.work, name="melvaro-run", daemon=True).start()
            threading.Thread(target=attempt.follow, args=(
                lambda text, progress: self._show_follow(attempt, text, progress),),
                name="melvaro-follow",
                daemon=True).start()
            while not attempt.done.is_set():
                try:
                    if deadline is not None and time.monotonic() > deadline:
                        attempt.stopped = True
                        break
                    attempt.done.wait(0.25)
                except KeyboardInterrupt as error:
                    heard.append(error)
                if heard and interrupt is None:
                    interrupt = heard[0]
                    self.stop()
                    deadline = time.monotonic() + STOP_WAIT_S
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)
        return interrupt or (heard[0] if heard else None)

    def run_from_form(self):
        """What the Run button and Enter in a text field do.

        With an event loop running on this thread the code runs on a worker thread and this
        returns None at once (``pending`` follows the run); without one, this is ``execute()``.
        A call while a run is in progress does nothing.
        """
        if self._busy:
            return None
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return self.execute()
        self._begin()
        try:
            checked = self._check_and_code()
            if isinstance(checked, RunResult):
                self._end(checked)
                return checked
            attempt = self._start(checked)
        except BaseException:
            self._end(None)
            raise
        self._start_aside(loop, attempt, lambda: self._finish(checked, attempt))
        return None

    def _start_aside(self, loop, attempt, on_done):
        """Runs ``attempt`` on a worker thread of ``loop`` with Stop offered, its progress shown
        and the kernel's Interrupt heard; ``on_done`` runs on the loop's thread once it ends."""
        try:
            running = loop.run_in_executor(None, attempt.work)
        except BaseException:
            self._end(None)
            raise
        self.pending = loop.create_future()
        self._offer_stop(attempt)
        threading.Thread(target=attempt.follow, args=(
            lambda text, progress: _post(loop, self._show_follow, attempt, text, progress),),
            name="melvaro-follow", daemon=True).start()
        if attempt.can_stop:
            self._hear_interrupts(loop, attempt)
        running.add_done_callback(lambda _done: on_done())

    def _hear_interrupts(self, loop, attempt):
        """While the code runs aside, the kernel's Interrupt stops the run, whichever thread
        handled the click (a kernel's subshell too)."""
        def stop():
            attempt.ask_stop()
            _post(loop, self._stop_attempt, attempt)

        if interrupts.hear(attempt, stop):
            attempt.forget_interrupts = lambda: interrupts.forget(attempt)

    def _stop_attempt(self, attempt):
        if self._attempt is attempt:
            self.stop()

    def _finish(self, code, attempt):
        # On the loop's thread, once the worker is done with the code.
        pending, result, unexplained = self.pending, None, None
        try:
            forget = getattr(attempt, "forget_interrupts", None)
            if forget is not None:
                forget()
            result, unexplained = self._conclude(code, attempt.error, attempt)
        except BaseException as fault:
            unexplained = fault
        finally:
            self._end(result)
            self.pending = None
            if not pending.done():
                pending.set_result(result)
        if unexplained is not None:
            _report_traceback(unexplained)


def _post(loop, callback, *args):
    """Runs ``callback`` on the loop's thread; nothing once the loop has closed."""
    try:
        loop.call_soon_threadsafe(callback, *args)
    except RuntimeError:
        pass
