"""The platform's settings, built once: from arguments, then the environment, then defaults.

Nothing else in the package reads the environment. Each entry point (the main job, a call of
``start_session()``, the command lines of the engine and of the tables, the engine's supervisor)
builds one frozen ``Settings`` and passes it down; a child process gets an environment built from
it (``Settings.child_environment``), so that it builds the same settings again. The README's
table of settings is made from ``SETTINGS`` (``scripts/settings_table.py``; a test compares them).
"""
import dataclasses
import hashlib
import os
import tempfile
import types
from pathlib import Path

from . import units

# Client-side switches that must not reach a server's or a supervisor's own processes: they would
# make the engine's spark-submit a Connect client, or a supervisor attach to a gateway not its own.
CLIENT_ENV = ("SPARK_REMOTE", "SPARK_CONNECT_MODE_ENABLED", "SPARK_API_MODE",
              "KORVANE_SPARK_REMOTE", "PYSPARK_GATEWAY_PORT", "PYSPARK_GATEWAY_SECRET")
DEFAULT_MASTER = "local[*]"
DEFAULT_IDLE_S = 30 * 60


class SettingError(ValueError):
    """A setting that cannot be read; the text is one line naming it and what it takes.
    ``name`` is the setting's, ``reason`` the text without the name."""

    def __init__(self, text, name=None, reason=None):
        super().__init__(text)
        self.name = name
        self.reason = reason or text


@dataclasses.dataclass(frozen=True)
class Setting:
    name: str       # the field of Settings, and the argument that gives it
    env: str        # the environment variable
    kind: str       # text, folder, file, switch, duration, size or count
    default: object  # None: the place that uses it works the default out
    shown: str      # the default as the README says it
    what: str


SETTINGS = (
    Setting("home", "KORVANE_HOME", "folder", None,
            "`$XDG_CACHE_HOME/korvane-local`, else `~/.cache/korvane-local`",
            "the folder of the warehouse, its metastore, its engine's state and the logs "
            "(`--warehouse`)"),
    Setting("master", "KORVANE_SPARK_MASTER", "text", DEFAULT_MASTER, "`%s`" % DEFAULT_MASTER,
            "the Spark master of a new engine or in-process session: `local`, `local[N]`, "
            "`local[*]` or `spark://HOST:PORT` (`--master`)"),
    Setting("remote", "KORVANE_SPARK_REMOTE", "text", None, "none",
            "a Spark Connect server, `sc://HOST:PORT`, for sessions instead of the warehouse's "
            "engine (`--remote`)"),
    Setting("classic", "KORVANE_CLASSIC_SESSION", "switch", False, "off",
            "an in-process session (for `sparkContext` and RDDs) instead of the engine's"),
    Setting("driver_memory", "KORVANE_DRIVER_MEMORY", "size", None,
            "a quarter of the machine's memory, 1 to 16 GiB; the engine's at most 4 GiB",
            "the driver's heap, such as `8g` or `512m`"),
    Setting("idle_timeout", "KORVANE_ENGINE_IDLE_TIMEOUT", "duration", float(DEFAULT_IDLE_S),
            "`30m`", "the engine stops after this long with no session attached: seconds, or "
                     "`90s`, `30m`, `2h`; `0` never (`--idle-timeout`)"),
    Setting("engine_background", "KORVANE_ENGINE_BACKGROUND", "switch", True, "on",
            "a notebook's kernel starts the engine in the background when it imports the package"),
    Setting("engine_spare", "KORVANE_ENGINE_SPARE", "switch", True, "on",
            "the engine keeps a warm session ready for the next process that attaches"),
    Setting("route_threads", "KORVANE_ROUTE_THREADS", "count", None, "4, within the cores and "
            "1 GiB of parts in flight", "threads that convert and write a large frame's parts "
            "for the engine (fewer when the cores or the memory for the parts are fewer)"),
    Setting("jars_dir", "KORVANE_JARS_DIR", "folder", None, "`platform/jars/lib` of the checkout",
            "the folder holding the Delta Lake jars"),
    Setting("own_files_jar", "KORVANE_OWN_FILES_JAR", "file", None,
            "`platform/jars/own-files/korvane-own-files.jar`",
            "the file system that records the files a write creates (without it none are "
            "removed when a write fails)"),
    Setting("cds", "KORVANE_CDS", "switch", True, "on",
            "JVMs map a class archive of Spark's classes, made by the first engine's JVM"),
    Setting("cds_dir", "KORVANE_CDS_DIR", "folder", None, "`var/korvane-local/cds` in the venv",
            "where the class archives are kept"),
    Setting("jvm_quick", "KORVANE_JVM_QUICK", "switch", False, "off",
            "JVMs with the client compiler alone and the serial collector: a quicker start and "
            "half the CPU of a short session, slower long work; for test runs"),
    Setting("spark_log_level", "KORVANE_SPARK_LOG_LEVEL", "text", "FATAL", "`FATAL`",
            "Spark's log level in the main job's in-process session"),
    Setting("demo_args_only", "KORVANE_DEMO_ARGS_ONLY", "switch", False, "off",
            "the main job checks its arguments and input and stops with exit status 99 "
            "(`scripts/demo.sh` sets it before the set-up)"),
)
_BY_NAME = {setting.name: setting for setting in SETTINGS}


def env_of(name):
    """The environment variable of the setting ``name``."""
    return _BY_NAME[name].env


def _parse(setting, text, where):
    """The value of ``setting`` from ``text``; ``where`` names what gave it, for the error."""
    try:
        if setting.kind == "switch":
            return text if isinstance(text, bool) else units.parse_switch(text)
        if setting.kind == "duration":
            return float(text) if isinstance(text, (int, float)) else units.parse_duration(text)
        if setting.kind == "count":
            text = str(text).strip()
            if not (text.isdigit() and int(text) > 0):
                raise ValueError("not a whole number from 1 up: %r" % text)
            return int(text)
        if setting.kind == "size":
            units.parse_size(text)  # a typo refused here, not as a JVM that will not start
            return str(text).strip()
    except ValueError as error:
        raise SettingError("%s: %s" % (where, error), setting.name, str(error)) from None
    return str(text)


def _shown(setting, value):
    """``value`` as the environment variable says it, for a child."""
    if setting.kind == "switch":
        return "1" if value else "0"
    if setting.kind == "duration":
        return "%gs" % value
    return str(value)


def home_folder(given=None, environ=None):
    """The folder holding the warehouse: ``given``, $KORVANE_HOME, or the user's cache; resolved."""
    environ = os.environ if environ is None else environ
    home = given if given not in (None, "") else environ.get("KORVANE_HOME")
    if not home:
        cache = environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        home = os.path.join(cache, "korvane-local")
    return Path(home).expanduser().resolve()


@dataclasses.dataclass(frozen=True)
class Warehouse:
    """One warehouse, resolved once: its folders, lock and state. It stands for its home folder
    where a path is taken (``str``, ``os.fspath``, ``/``)."""
    home: Path

    @classmethod
    def of(cls, home=None):
        """``home`` as a Warehouse: a Warehouse as it is, anything else resolved (None: the
        environment's, else the default)."""
        return home if isinstance(home, cls) else cls(home_folder(home))

    def __fspath__(self):
        return str(self.home)

    def __str__(self):
        return str(self.home)

    def __truediv__(self, part):
        return self.home / part

    @property
    def tables(self):
        return self.home / "warehouse"

    @property
    def metastore(self):
        return self.home / "metastore_db"

    @property
    def lock_file(self):
        return self.home / "metastore.lock"

    @property
    def engine(self):
        return self.home / "engine"

    @property
    def state_file(self):
        return self.engine / "engine.json"

    @property
    def logs(self):
        return self.home / "logs"

    @property
    def jvm_temp(self):
        """The temporary folder of the JVM that holds it (``java.io.tmpdir``): in the system's
        temporary folder, as Spark's own would be, in a folder of the user's own."""
        key = hashlib.sha256(os.fsencode(str(self.home))).hexdigest()[:16]
        return Path(tempfile.gettempdir()) / ("korvane-%d" % os.getuid()) / ("jvm-" + key)


@dataclasses.dataclass(frozen=True)
class Settings:
    """The platform's settings for one process; build it with ``load()``.

    ``sources`` says where each came from: "argument", "environment" or "default"."""
    warehouse: Warehouse
    master: str
    remote: object
    classic: bool
    driver_memory: object
    idle_timeout: float
    route_threads: object
    engine_background: bool
    engine_spare: bool
    jars_dir: object
    own_files_jar: object
    cds: bool
    cds_dir: object
    jvm_quick: bool
    spark_log_level: str
    demo_args_only: bool
    # Read from the system's own variables, not the platform's.
    java_home: object
    spark_user: object
    gateway_given: bool
    sources: types.MappingProxyType
    environ: types.MappingProxyType

    @property
    def home(self):
        return self.warehouse.home

    def asked(self, name):
        """The value of ``name`` when an argument or the environment gave it, else None: what a
        running engine is compared by (what was left to the defaults takes whatever runs)."""
        if self.sources[name] == "default":
            return None
        return self.home if name == "home" else getattr(self, name)

    def replace(self, **arguments):
        """These settings with ``arguments`` taking precedence; None means not given. What is
        not given stays as it was read, the warehouse too."""
        given = {name: value for name, value in arguments.items() if value is not None}
        if not given:
            return self
        _check_names(given)
        fields, sources = {}, dict(self.sources)
        for name, value in given.items():
            value, sources[name] = _read(_BY_NAME[name], value, self.environ)
            if name == "home":
                fields["warehouse"] = _warehouse(arguments["home"], value, self.environ)
            else:
                fields[name] = value
        return dataclasses.replace(self, sources=types.MappingProxyType(sources), **fields)

    def _arguments(self):
        return {name: (self.home if name == "home" else getattr(self, name))
                for name, source in self.sources.items() if source == "argument"}

    def child_environment(self, drop=CLIENT_ENV, **extra):
        """The environment of a child process: this process's, without ``drop``, with what
        arguments gave (so that the child builds the same settings) and ``extra``."""
        env = {key: value for key, value in self.environ.items() if key not in drop}
        for name, value in self._arguments().items():
            setting = _BY_NAME[name]
            if setting.env in drop:
                continue
            if value is None:
                env.pop(setting.env, None)
            else:
                env[setting.env] = _shown(setting, value)
        env.update(extra)
        return env


def _check_names(arguments):
    unknown = set(arguments) - set(_BY_NAME)
    if unknown:
        raise TypeError("no such setting: %s" % ", ".join(sorted(unknown)))


def _read(setting, given, environ):
    """(value, where it came from) of one setting: ``given``, else ``environ``, else the default."""
    if given is not None:
        return (setting.default if given == "" else _parse(setting, given, setting.name)), "argument"
    if environ.get(setting.env, "") != "":
        return _parse(setting, environ[setting.env], "$" + setting.env), "environment"
    return setting.default, "default"


def _warehouse(given, value, environ):
    # A Warehouse given is resolved already.
    return given if isinstance(given, Warehouse) else Warehouse(home_folder(value, environ))


def load(environ=None, **arguments):
    """The settings from ``arguments`` (None or absent: not given; "": the default, given so),
    then ``environ`` (default: this process's environment; empty counts as unset), then defaults.
    Raises SettingError, one line naming the argument or variable, for a value it cannot read."""
    environ = types.MappingProxyType(dict(os.environ if environ is None else environ))
    _check_names(arguments)
    values, sources = {}, {}
    for setting in SETTINGS:
        values[setting.name], sources[setting.name] = _read(
            setting, arguments.get(setting.name), environ)
    return Settings(
        warehouse=_warehouse(arguments.get("home"), values.pop("home"), environ), **values,
        java_home=environ.get("JAVA_HOME") or None,
        # pyspark's own rule for the user a Connect client names.
        spark_user=environ.get("SPARK_USER", environ.get("USER")),
        # A gateway handed over by spark-submit: pyspark uses that one, no JVM is launched.
        gateway_given="PYSPARK_GATEWAY_PORT" in environ,
        sources=types.MappingProxyType(sources), environ=environ)


def from_arguments(settings=None, **arguments):
    """``settings`` (else those of the environment now) with ``arguments`` taking precedence:
    what a function with both a settings and its own arguments uses."""
    return (settings or load()).replace(**arguments)


# The settings that start_session() also takes as arguments, by the same names.
SESSION_ARGUMENTS = ("home", "master", "remote", "classic", "driver_memory", "idle_timeout",
                     "jars_dir")
_KINDS = {"text": "text", "folder": "a folder", "file": "a file", "switch": "on or off",
          "duration": "a duration", "size": "a size", "count": "a whole number"}


def readme_table():
    """The README's table of settings, and what each kind takes, as lines of Markdown."""
    lines = ["| variable | `start_session` | what | takes | default |", "|---|---|---|---|---|"]
    for setting in SETTINGS:
        argument = "`%s=`" % setting.name if setting.name in SESSION_ARGUMENTS else ""
        lines.append("| `%s` | %s | %s | %s | %s |" % (setting.env, argument, setting.what,
                                                      _KINDS[setting.kind], setting.shown))
    words = lambda found: "/".join("`%s`" % word for word in found)
    lines += ["", "On is %s, off %s, in any case. A duration is seconds, or with a unit (`90s`, "
                  "`30m`, `2h`); a size is bytes, or with a unit (`512m`, `8g`)."
              % (words(units.ON_WORDS), words(units.OFF_WORDS))]
    return lines
