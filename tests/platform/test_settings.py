"""The platform's settings: one parser per kind, arguments before the environment before the
defaults, a child's environment made from them, the README's table made from them, and no other
module of the package reading the environment."""
import ast
import subprocess
import sys
from pathlib import Path

import pytest

from korvane_local.base import settings
from korvane_local.base.settings import SettingError, load

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "platform" / "korvane_local"
SWITCHES = [s for s in settings.SETTINGS if s.kind == "switch"]


@pytest.mark.parametrize("name, text, value", [
    ("idle_timeout", "90", 90), ("idle_timeout", "90s", 90), ("idle_timeout", " 30m ", 1800),
    ("idle_timeout", "2h", 7200), ("idle_timeout", "1.5m", 90), ("idle_timeout", "0", 0),
    ("driver_memory", "8g", "8g"), ("driver_memory", " 512M ", "512M"),
    ("driver_memory", "4096", "4096"),
    ("master", "local[2]", "local[2]"), ("jars_dir", "/opt/my jars", "/opt/my jars"),
    ("route_threads", " 3 ", 3),
])
def test_each_kind_is_read_as_users_write_it(name, text, value):
    env = settings.env_of(name)
    assert getattr(load({env: text}), name) == value


@pytest.mark.parametrize("setting", SWITCHES, ids=[s.env for s in SWITCHES])
@pytest.mark.parametrize("text, value", [
    ("1", True), ("true", True), ("Yes", True), (" ON ", True),
    ("0", False), ("false", False), ("NO", False), ("off", False),
])
def test_every_switch_takes_the_same_words(setting, text, value):
    assert getattr(load({setting.env: text}), setting.name) is value


@pytest.mark.parametrize("env, text, said", [
    ("KORVANE_CDS", "maybe", "not on or off: 'maybe' (use 1/true/yes/on, or 0/false/no/off)"),
    ("KORVANE_ENGINE_SPARE", "2", "not on or off"),
    ("KORVANE_CLASSIC_SESSION", "enabled", "not on or off"),
    ("KORVANE_ENGINE_IDLE_TIMEOUT", "5d", "not a duration: '5d'"),
    ("KORVANE_ENGINE_IDLE_TIMEOUT", "-5", "not a duration"),
    ("KORVANE_DRIVER_MEMORY", "lots", "not a memory size: 'lots'"),
    ("KORVANE_DRIVER_MEMORY", "8gigs", "not a memory size"),
    ("KORVANE_ROUTE_THREADS", "nonsense", "not a whole number from 1 up: 'nonsense'"),
    ("KORVANE_ROUTE_THREADS", "0", "not a whole number from 1 up"),
])
def test_a_value_that_cannot_be_read_fails_in_one_line_naming_the_variable(env, text, said):
    with pytest.raises(SettingError) as raised:
        load({env: text})
    line = str(raised.value)
    assert line.startswith("$%s: " % env) and said in line and "\n" not in line


def test_an_argument_that_cannot_be_read_is_named_too():
    with pytest.raises(SettingError, match=r"^idle_timeout: not a duration"):
        load({}, idle_timeout="soon")


@pytest.mark.parametrize("argument, environment, value, source", [
    ("local[3]", "local[2]", "local[3]", "argument"),
    (None, "local[2]", "local[2]", "environment"),
    (None, "", settings.DEFAULT_MASTER, "default"),     # empty counts as unset
    (None, None, settings.DEFAULT_MASTER, "default"),
])
def test_arguments_then_the_environment_then_the_defaults(argument, environment, value, source):
    env = {} if environment is None else {"KORVANE_SPARK_MASTER": environment}
    found = load(env, master=argument)
    assert (found.master, found.sources["master"]) == (value, source)
    # What an engine is compared by: only what was given.
    assert found.asked("master") == (None if source == "default" else value)


def test_precedence_holds_for_every_kind_and_through_replace(tmp_path):
    env = {"KORVANE_HOME": str(tmp_path / "env home"), "KORVANE_ENGINE_IDLE_TIMEOUT": "2m",
           "KORVANE_DRIVER_MEMORY": "2g", "KORVANE_CLASSIC_SESSION": "1"}
    from_env = load(env)
    assert (from_env.home, from_env.idle_timeout, from_env.driver_memory, from_env.classic) == (
        tmp_path / "env home", 120, "2g", True)
    given = from_env.replace(home=tmp_path / "mine", idle_timeout="10s", driver_memory="8g",
                             classic=False)
    assert (given.home, given.idle_timeout, given.driver_memory, given.classic) == (
        tmp_path / "mine", 10, "8g", False)
    # An argument given once stays when more are given later; the environment still fills in.
    again = given.replace(master="local[1]")
    assert (again.home, again.idle_timeout, again.master) == (tmp_path / "mine", 10, "local[1]")
    assert load({}).idle_timeout == settings.DEFAULT_IDLE_S


def test_an_empty_argument_is_the_default_given_so():
    found = load({"KORVANE_SPARK_REMOTE": "sc://elsewhere:15002"}, remote="")
    assert found.remote is None and found.sources["remote"] == "argument"
    assert "KORVANE_SPARK_REMOTE" not in found.child_environment(drop=())


def test_the_warehouse_is_resolved_once_into_its_folders(tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path, target_is_directory=True)
    warehouse = load({"KORVANE_HOME": str(link / "home")}).warehouse
    assert warehouse.home == tmp_path / "home"
    assert (warehouse.tables, warehouse.metastore, warehouse.state_file, warehouse.lock_file) == (
        tmp_path / "home" / "warehouse", tmp_path / "home" / "metastore_db",
        tmp_path / "home" / "engine" / "engine.json", tmp_path / "home" / "metastore.lock")
    # Passed on as it is: no layer resolves it again.
    assert settings.Warehouse.of(warehouse) is warehouse
    assert load({}, home=warehouse).warehouse is warehouse
    from_env = load({"KORVANE_HOME": str(tmp_path / "home")})
    assert from_env.replace(classic=True, master="local[1]").warehouse is from_env.warehouse
    assert str(warehouse) == str(tmp_path / "home") and warehouse / "logs" == warehouse.logs
    cache = load({"XDG_CACHE_HOME": str(tmp_path / "cache")}).home
    assert cache == tmp_path / "cache" / "korvane-local"


def test_a_childs_environment_is_made_from_the_settings(tmp_path):
    env = {"PATH": "/usr/bin", "KORVANE_SPARK_REMOTE": "sc://x:1", "SPARK_CONNECT_MODE_ENABLED": "1",
           "KORVANE_CDS": "off", "KORVANE_ENGINE_SPARE": "yes"}
    found = load(env, home=tmp_path / "home", idle_timeout="90s", jvm_quick=True)
    child = found.child_environment(EXTRA="1")
    assert child == {"PATH": "/usr/bin", "KORVANE_CDS": "off", "KORVANE_ENGINE_SPARE": "yes",
                     "KORVANE_HOME": str(tmp_path / "home"), "KORVANE_ENGINE_IDLE_TIMEOUT": "90s",
                     "KORVANE_JVM_QUICK": "1", "EXTRA": "1"}
    # The child builds the same settings again.
    rebuilt = load(child)
    for setting in settings.SETTINGS:
        if setting.name != "remote":  # a client's switch, dropped on purpose
            assert getattr(rebuilt, setting.name) == getattr(found, setting.name), setting.name


def test_the_settings_are_frozen():
    found = load({})
    with pytest.raises(AttributeError):
        found.master = "local[1]"
    with pytest.raises(TypeError):
        found.environ["PATH"] = "/tmp"


def test_the_readme_table_is_the_one_the_settings_make():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "settings_table.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "\n".join(settings.readme_table()) in readme
    for setting in settings.SETTINGS:
        assert "| `%s` |" % setting.env in readme


def test_the_arguments_the_table_names_are_start_sessions():
    import inspect

    from korvane_local import start_session

    taken = inspect.signature(start_session).parameters
    assert [name for name in settings.SESSION_ARGUMENTS if name not in taken] == []


def _environment_reads(tree):
    """(line, what) of each use of the process's environment in a module's tree."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
                and node.value.id == "os" and node.attr in ("environ", "environb", "getenv",
                                                            "getenvb", "putenv", "unsetenv"):
            found.append((node.lineno, "os." + node.attr))
        elif isinstance(node, ast.ImportFrom) and node.module == "os":
            found += [(node.lineno, "from os import " + alias.name) for alias in node.names
                      if alias.name in ("environ", "environb", "getenv", "getenvb")]
    return sorted(found)


def test_nothing_but_the_settings_module_reads_the_environment():
    reads = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        name = path.relative_to(PACKAGE).as_posix()
        if name == "base/settings.py":
            continue
        found = _environment_reads(ast.parse(path.read_text(encoding="utf-8")))
        if found:
            reads[name] = found
    # Written, never read: pyspark itself reads these from this process's environment.
    writes = reads.pop("spark/pyspark_internals.py", [])
    assert reads == {}
    source = (PACKAGE / "spark" / "pyspark_internals.py").read_text(encoding="utf-8").splitlines()
    for line, _ in writes:
        text = source[line - 1].strip()
        assert text.startswith('os.environ["') and '"] = ' in text \
            or text.startswith("os.environ.setdefault("), text


def test_the_check_finds_a_read():
    tree = ast.parse("import os\nfrom os import getenv\nx = os.environ.get('A')\n"
                     "y = os.getenv('B')\nz = 'C' in os.environ\n")
    assert [what for _, what in _environment_reads(tree)] == [
        "from os import getenv", "os.environ", "os.getenv", "os.environ"]
