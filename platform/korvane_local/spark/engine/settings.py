"""The settings an engine was started with, and what a later call asks for that it does not have.

The engine records them in its state file; a ``start_session()`` that attaches to it compares
only what the caller gave (an argument, or its environment variable): what was left to the
defaults takes whatever runs.
"""
import warnings

from ...base import settings as platform_settings
from ...base.paths import delta_jars, stop_command
from ...base.units import parse_size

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


def differences(state, master=None, jars_dir=None, extra=None, driver_memory=None, idle=None,
                settings=None):
    """[(name, asked, the engine's)] for each setting the caller gave that the engine has not:
    an argument, else what ``settings`` (the environment's when none are given) were given."""
    recorded = state.get("settings")
    if not recorded:
        return []
    conf = recorded.get("conf", {})
    found = []
    settings = platform_settings.from_arguments(settings, master=master, jars_dir=jars_dir,
                                                driver_memory=driver_memory, idle_timeout=idle)
    master = settings.asked("master")
    if master and master != state.get("master"):
        found.append(("master", master, state.get("master")))
    asked = settings.asked("driver_memory")
    has = conf.get("spark.driver.memory")
    if asked and has and parse_size(asked) != parse_size(has):
        found.append(("driver_memory", asked, has))
    folder = settings.asked("jars_dir")
    if folder:
        try:
            jars = ",".join(delta_jars(folder))
        except FileNotFoundError:
            jars = None
        if jars != conf.get("spark.jars"):
            found.append(("jars_dir", folder, recorded.get("jars_dir") or "the default"))
    if settings.asked("idle_timeout") is not None \
            and settings.idle_timeout != state.get("idle_timeout"):
        found.append(("idle_timeout", idle if idle is not None else "%gs" % settings.idle_timeout,
                      "%gs" % state.get("idle_timeout")))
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
