"""The settings an engine was started with, and what a later call asks for that it does not have.

The engine records them in its state file; a ``start_session()`` that attaches to it compares
only what the caller gave (an argument, or its environment variable): what was left to the
defaults takes whatever runs.
"""
import os
import warnings

from ...base.paths import JARS_ENV, MASTER_ENV, delta_jars, stop_command
from ...base.units import parse_size
from .. import memory
from .state import IDLE_ENV, idle_timeout

JAVA_OPTIONS = "spark.driver.extraJavaOptions"


class EngineSettingsWarning(UserWarning):
    """A session attached to an engine started with other settings than the call gave."""


def command_conf(command):
    """The ``--conf key=value`` pairs of a spark-submit command line, as a dict."""
    conf = {}
    for flag, value in zip(command, command[1:]):
        if flag == "--conf":
            key, _, setting = value.partition("=")
            conf[key] = setting
    return conf


def record(settings, command):
    """What the state file keeps: the caller's own extra settings and the server's whole conf."""
    return {"extra": {str(k): str(v) for k, v in (settings.get("extra") or {}).items()},
            "jars_dir": settings.get("jars_dir"), "conf": command_conf(command)}


def differences(state, master=None, jars_dir=None, extra=None, driver_memory=None, idle=None):
    """[(name, asked, the engine's)] for each setting the caller gave that the engine has not."""
    recorded = state.get("settings")
    if not recorded:
        return []
    conf = recorded.get("conf", {})
    found = []
    master = master or os.environ.get(MASTER_ENV)
    if master and master != state.get("master"):
        found.append(("master", master, state.get("master")))
    asked = driver_memory or os.environ.get(memory.MEMORY_ENV)
    has = conf.get("spark.driver.memory")
    if asked and has and parse_size(asked) != parse_size(has):
        found.append(("driver_memory", asked, has))
    folder = jars_dir or os.environ.get(JARS_ENV)
    if folder:
        try:
            jars = ",".join(delta_jars(folder))
        except FileNotFoundError:
            jars = None
        if jars != conf.get("spark.jars"):
            found.append(("jars_dir", folder, recorded.get("jars_dir") or "the default"))
    asked = idle if idle is not None else os.environ.get(IDLE_ENV)
    if asked not in (None, "") and idle_timeout(asked) != state.get("idle_timeout"):
        found.append(("idle_timeout", asked, "%gs" % state.get("idle_timeout")))
    for key, value in (extra or {}).items():
        # The engine's Java options also hold the class archive's: only the caller's part counts.
        has = recorded.get("extra", {}).get(key) if key == JAVA_OPTIONS else conf.get(key)
        if str(value) != has:
            found.append((key, value, has if has is not None else "not set"))
    return found


def line(state, home, found):
    """One line naming the differences and how to start the engine with the call's settings."""
    return ("The warehouse engine (PID %s) was started with other settings than this call gave: "
            "%s; this session uses the engine's. To start it with these, stop it first: %s"
            % (state.get("pid"), ", ".join("%s=%s (the engine's: %s)" % item for item in found),
               stop_command(home)))


def warn_if_different(state, home, stacklevel, **asked):
    found = differences(state, **asked)
    if found:
        warnings.warn(line(state, home, found), EngineSettingsWarning, stacklevel=stacklevel + 1)
    return found
