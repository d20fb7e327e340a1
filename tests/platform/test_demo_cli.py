"""The main job as a user runs it, where no JVM starts: bad inputs, the fast paths, its texts.

What it prints on real Spark: tests/integration/test_demo_cli.py.
"""
import os
import shutil
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from integration.processes import run_demo

ROOT = Path(__file__).resolve().parents[2]
PLAIN_TEXT = ("the names were refused: The database name contains a whitespace character. "
              "This is not allowed.\nPlease remove the character and make sure that neither the "
              "Database nor the Table name contain any of the following characters:\n"
              "?! \"'-%$&\\<\\>\\/§`*+#;:.^")


@pytest.fixture
def sandbox(tmp_path):
    """A working folder, a warehouse path that does not exist yet, and a `java` that only records
    that it was started, so that any attempt to start Spark shows."""
    jdk = tmp_path / "jdk" / "bin"
    jdk.mkdir(parents=True)
    marker = tmp_path / "java-was-started"
    (jdk / "java").write_text("#!/bin/sh\ntouch '%s'\nexit 1\n" % marker)
    (jdk / "java").chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, JAVA_HOME=str(jdk.parent), PATH="%s:%s" % (jdk, os.environ["PATH"]),
               KORVANE_HOME=str(tmp_path / "default-home"))
    env.pop("KORVANE_SPARK_MASTER", None)
    return {"tmp": tmp_path, "work": work, "env": env, "java": marker,
            "home": tmp_path / "home"}


def run_job(sandbox, *args, timeout=120, unprivileged=False):
    prefix = []
    if unprivileged and running_as_root():
        # Root without its capabilities: the kernel then checks permission bits for it as for
        # any user, so a file or folder the owner may not read or write is refused.
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root, and no setpriv to drop root's capabilities")
        prefix = [setpriv, "--bounding-set=-all", "--inh-caps=-all", "--"]
    where = [] if "--remote" in args else ["--warehouse", sandbox["home"]]
    return run_demo(*where, *args, prefix=prefix, cwd=str(sandbox["work"]), env=sandbox["env"],
                    timeout=timeout)


def csv_file(sandbox, name, data):
    path = sandbox["tmp"] / name
    path.write_bytes(data)
    return str(path)


def refused_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def running_as_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


BAD_INPUTS = [
    # (case, arguments (FILE:name=text becomes a CSV file of those bytes), exit status, what the
    # one line says)
    ("missing CSV", ["--csv", "nope.csv"], 2,
     "korvane-demo: cannot read the CSV file nope.csv: there is no such file"),
    ("empty CSV", ["--csv", "FILE:empty.csv="], 2, "empty.csv is empty"),
    ("CSV of blank lines", ["--csv", "FILE:blank.csv=\n\n\n"], 2, "holds no header line"),
    ("header-only CSV", ["--csv", "FILE:header.csv=id,city\n"], 2,
     "has a header line but no rows"),
    ("ragged CSV", ["--csv", "FILE:ragged.csv=a,b\n1,2\n3,4,5\n"], 2,
     "cannot be parsed: Error tokenizing data"),
    ("unclosed quote", ["--csv", 'FILE:quote.csv=a,b\n1,"two\n'], 2, "cannot be parsed"),
    ("not UTF-8", ["--csv", "FILE:latin1.csv=name\nS\xe3o Paulo\n"], 2, "is not UTF-8 text"),
    ("CSV path is a folder", ["--csv", "."], 2, "it is a folder"),
    # pandas would write them as a and a.1: refused before anything is made.
    ("column twice", ["--csv", "FILE:twice.csv=a,a\n1,2\n"], 2,
     "twice.csv names the column 'a' twice; rename one of them"),
    ("column twice by case", ["--csv", "FILE:case.csv=id,City,city\n1,2,3\n"], 2,
     "case.csv names the column 'City' twice (as 'City' and 'city': Spark does not tell names "
     "apart by case); rename one of them"),
    ("column twice among renamed ones", ["--csv", 'FILE:dots.csv=a,a.1,"a"\n1,2,3\n'], 2,
     "dots.csv names the column 'a' twice; rename one of them"),
    ("database with a space, created", ["--database", "bad db", "--create-database"], 3,
     "korvane-demo: the names were refused: The database name contains a whitespace character."),
    ("table with a dot", ["--table", "a.b"], 3, "korvane-demo: the names were refused: The table "
                                                "name contains a . character."),
    ("empty table", ["--table", ""], 3, "korvane-demo: the names were refused: The table name is "
                                        "empty. Please enter the name of the table"),
    ("master refused", ["--master", "spark://127.0.0.1:PORT"], 2,
     "korvane-demo: cannot reach the Spark master spark://127.0.0.1:PORT: Connection refused"),
    ("Connect server refused", ["--remote", "sc://127.0.0.1:PORT"], 2,
     "korvane-demo: cannot reach the Spark Connect server sc://127.0.0.1:PORT: Connection refused"),
    ("Connect URL of another kind", ["--remote", "http://127.0.0.1:1"], 2,
     "korvane-demo: unsupported Spark Connect URL"),
    ("Connect server and a master", ["--remote", "sc://127.0.0.1:1", "--master", "local"], 2,
     "korvane-demo: --remote cannot go with --master or --warehouse"),
    ("master of no known kind", ["--master", "yarn"], 2, "korvane-demo: unsupported Spark master"),
    ("create without database", ["--create-database"], 2,
     "korvane-demo: --create-database needs --database"),
    ("unknown option", ["--tabel", "x"], 2, "korvane-demo: unrecognized arguments: --tabel x"),
    ("option without value", ["--table"], 2, "korvane-demo: argument --table: expected one argument"),
]


@pytest.mark.parametrize("case,args,status,says", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_one_clear_message_and_touches_nothing(sandbox, case, args, status, says):
    port = str(refused_port())
    args = [a.replace("PORT", port) for a in args]
    says = says.replace("PORT", port)
    for i, arg in enumerate(args):
        if arg.startswith("FILE:"):
            name, _, data = arg[len("FILE:"):].partition("=")
            args[i] = csv_file(sandbox, name, data.encode("latin-1"))

    done = run_job(sandbox, *args)

    assert done.returncode == status, done.stdout + done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    assert done.stderr.startswith("korvane-demo: ") and says in done.stderr.split("\n")[0], \
        done.stderr
    if status == 2:
        assert done.stderr.count("\n") == 1, done.stderr
    assert "[2/4]" not in done.stdout
    assert not sandbox["java"].exists(), "Spark was started"
    assert not sandbox["home"].exists() and not (sandbox["tmp"] / "default-home").exists()
    assert os.listdir(str(sandbox["work"])) == []


def test_refused_names_show_the_plug_in_message_as_text(sandbox):
    done = run_job(sandbox, "--database", "bad db", "--create-database", "--table", "t")
    assert (done.returncode, done.stderr) == (3, "korvane-demo: " + PLAIN_TEXT + "\n")


@pytest.mark.parametrize("how", ["below a file", "read-only folder"])
def test_warehouse_that_cannot_be_written(sandbox, how):
    if how == "below a file":
        (sandbox["tmp"] / "file").write_text("x")
        warehouse = sandbox["tmp"] / "file" / "home"
        expected = "is not a folder"
    else:
        parent = sandbox["tmp"] / "ro"
        parent.mkdir()
        parent.chmod(stat.S_IRUSR | stat.S_IXUSR)
        warehouse = parent / "home"
        expected = "no permission to create folders in"
    sandbox["home"] = warehouse
    try:
        done = run_job(sandbox, unprivileged=True)
    finally:
        if how != "below a file":
            parent.chmod(0o755)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("korvane-demo: cannot use %s as the warehouse folder" % warehouse)
    assert expected in done.stderr and done.stderr.count("\n") == 1
    assert not warehouse.exists() and not sandbox["java"].exists()


def test_unreadable_csv(sandbox):
    path = Path(csv_file(sandbox, "secret.csv", b"a\n1\n"))
    path.chmod(0)
    done = run_job(sandbox, "--csv", str(path), unprivileged=True)
    assert (done.returncode, done.stderr) == (
        2, "korvane-demo: cannot read the CSV file %s: Permission denied\n" % path)


@pytest.mark.parametrize("columns,warned", [(10000, False), (10001, True)])
def test_a_frame_wider_than_spark_writes_in_seconds_is_warned_of_before_spark_starts(
        sandbox, columns, warned):
    header = ",".join("c%d" % i for i in range(columns))
    path = csv_file(sandbox, "wide.csv", ("%s\n%s\n" % (header, ",".join(["1"] * columns))).encode())
    done = run_job(sandbox, "--csv", path)
    # Spark cannot start here: the warning, if any, comes before.
    assert done.returncode == 1 and sandbox["java"].exists(), done.stdout + done.stderr
    first = done.stderr.splitlines()[0]
    if warned:
        assert first == ("korvane-demo: warning: the frame has 10,001 columns; Spark takes "
                         "about a minute to write and read back 20,000 (one row), 2 minutes "
                         "30,000, more than 9 minutes 100,000: fewer columns, or rows instead of "
                         "columns, write in seconds")
    else:
        assert "warning" not in done.stderr
    names = ", ".join("c%d" % i for i in range(20))
    assert ("[1/4] Data frame (CSV file %s): 1 row, columns %s and %s more\n"
            % (path, names, format(columns - 20, ","))) in done.stdout


@pytest.fixture
def script_root(tmp_path):
    """scripts/demo.sh in a copy of the tree whose set-up only records that it ran, then fails."""
    root = tmp_path / "root"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(str(ROOT / "scripts" / "demo.sh"), str(root / "scripts" / "demo.sh"))
    marker = tmp_path / "set-up-ran"
    (root / "scripts" / "bootstrap.sh").write_text("touch '%s'\nexit 7\n" % marker)
    (root / "platform").symlink_to(ROOT / "platform")
    (root / ".venv" / "bin").mkdir(parents=True)
    (root / ".venv" / "bin" / "python").symlink_to(sys.executable)
    return root, marker


@pytest.mark.parametrize("args,status,stream,start", [
    (["--help"], 0, "stdout", "usage: korvane-demo [-h] [--table TABLE]"),
    (["--overwrite", "--bogus"], 2, "stderr", "korvane-demo: unrecognized arguments: --bogus"),
    (["--csv", "/no/such.csv"], 2, "stderr", "korvane-demo: cannot read the CSV file /no/such.csv"),
    (["--table", "people"], 7, "stdout", "==> set-up for the main job"),
], ids=["help", "usage error", "missing CSV", "good arguments go on to the set-up"])
def test_script_answers_before_any_set_up(script_root, tmp_path, args, status, stream, start):
    root, marker = script_root
    env = dict(os.environ, KORVANE_HOME=str(tmp_path / "home"))
    env.pop("KORVANE_SKIP_SETUP", None)
    done = subprocess.run(["bash", str(root / "scripts" / "demo.sh")] + args, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stdout + done.stderr
    assert getattr(done, stream).startswith(start)
    assert marker.exists() == (status == 7)
    assert not (tmp_path / "home").exists()


MESSAGE_CASES = [
    ("[SCHEMA_NOT_FOUND] The schema `spark_catalog`.`nope` cannot be found.",
     "It seems like the database does not exist yet.\n"
     "Please write to a database that already exists or create a new database."),
    ("Table default.t already exists",
     "The table already exists. If you want to overwrite the existing table, please select the "
     "Overwrite table if it already exists option."),
    ("Found invalid character(s) among ' ,;{}()\\n\\t=' in the column names of your schema.",
     "There are invalid characters e.g. \" ,;{}()\\n\\t=\" in the column names.\n"
     "Please remove the invalid characters via renaming the column names.\n\n"
     "If you are interested in the Private Preview of arbitrary column name support in Delta "
     "tables please contact Korvane."),
    ("A schema mismatch detected when writing to the Delta table (Table ID: 1).\n\n"
     "Table schema:\nroot\n |-- tags: array<string> & more",
     "The existing table has a different schema than your current table.\n"
     "If you want to overwrite the schema, please select the Overwrite existing table schema "
     "option.\n\nYou can compare the schemas as part of the following error message:\n"
     "A schema mismatch detected when writing to the Delta table (Table ID: 1).\n\n"
     "Table schema:\nroot\n |-- tags: array<string> & more"),
]


@pytest.mark.parametrize("engine_text,terminal_text", MESSAGE_CASES,
                         ids=["no database", "table exists", "column names", "schema differs"])
def test_notifications_as_terminal_text(engine_text, terminal_text):
    """The plug-in's own notifications: its line breaks kept, its HTML layout and tags gone, no
    runs of blank lines, the engine's text as it was."""
    import importlib

    from korvane_local.job.table_write import PLUGIN_MODULE
    from korvane_local.job.terminal import notification_text

    plugin = importlib.import_module(PLUGIN_MODULE).KorvaneWriteToDatabaseTable()
    message = plugin.get_exception_message(RuntimeError(engine_text)).message
    assert notification_text(message) == terminal_text
