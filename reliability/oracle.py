"""The plug-in's rules as the plain-Python class (bench/baseline/) has them: the one reference of
the differential, hostile-host and property checks.

The class is loaded once, under a private name, against the recording fake host
(reliability/fakehost.py), and its methods are called with the object under test as `self`, so
that each widget value and each exception text is read where and as often as the class reads it.
The messages and rules are written there and in the C++ only; what this module offers is derived
from the class.
"""
import contextlib
import importlib.util
import pathlib

from reliability import fakehost

REFERENCE = pathlib.Path(__file__).resolve().parents[1] / "bench" / "baseline" / \
    "korvane_write_to_database_table.py"


def _load():
    entries, _calls = fakehost.make_host()
    with fakehost.swapped_modules(entries):
        spec = importlib.util.spec_from_file_location("korvane_reference", str(REFERENCE))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module


_REF = _load()
_CLASS = _REF.KorvaneWriteToDatabaseTable
FORBIDDEN_CHARACTERS = _REF.FORBIDDEN_CHARACTERS
OVERWRITE_TABLE_LABEL = _REF.OVERWRITE_TABLE_LABEL
OVERWRITE_SCHEMA_LABEL = _REF.OVERWRITE_SCHEMA_LABEL


class Rejected(Exception):
    """The check refused the names; ``message`` is what MelvaroError is raised with."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


@contextlib.contextmanager
def _globals(**values):
    saved = {name: getattr(_REF, name) for name in values}
    for name, value in values.items():
        setattr(_REF, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(_REF, name, value)


class _Value:
    def __init__(self, value):
        self.value = value


class _Form:
    """The four widgets' values, as the methods read them."""

    def __init__(self, database, table, overwrite_table=False, overwrite_schema=False):
        self.database = _Value(database)
        self.table = _Value(table)
        self.overwrite_existing_table = _Value(overwrite_table)
        self.overwrite_schema = _Value(overwrite_schema)


def check(plugin, forbidden=FORBIDDEN_CHARACTERS):
    """is_valid_transformation on ``plugin``: True, or raises Rejected with the message."""
    with _globals(FORBIDDEN_CHARACTERS=forbidden):
        try:
            return _CLASS.is_valid_transformation(plugin)
        except fakehost.FakeMelvaroError as error:
            raise Rejected(error.args[0]) from None


def check_names(database, table):
    """The check on two plain strings: None when accepted, else the message."""
    try:
        check(_Form(database, table))
    except Rejected as rejected:
        return rejected.message
    return None


def forbidden_message(input_description, character, forbidden=FORBIDDEN_CHARACTERS):
    """The message for ``character`` found in the database or the table name."""
    form = _Form(character, "t") if input_description == "database" else _Form("", character)
    try:
        check(form, forbidden)
    except Rejected as rejected:
        return rejected.message
    raise ValueError("%r is not among %r" % (character, forbidden))


def code(plugin, df_old="df"):
    """get_code on ``plugin``."""
    with _globals(DF_OLD=df_old):
        return _CLASS.get_code(plugin)


def code_for(database, table, overwrite_table=False, overwrite_schema=False, df_old="df"):
    return code(_Form(database, table, overwrite_table, overwrite_schema), df_old)


def translate(exception):
    """get_exception_message: the message of the first rule that holds, or None; ``str`` is
    called on the exception where the class calls it."""
    note = _CLASS.get_exception_message(None, exception)
    return None if note is None else note.message


def translate_text(text):
    return translate(_Text(text))


class _Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


# Engine texts of the error classes that newer Spark reports, as (name, text).
EXTRA_TEXTS = [
    ("Spark 3.4 schema not found",
     "[SCHEMA_NOT_FOUND] The schema `nope` cannot be found. Verify the spelling."),
    ("Spark 3.4 table exists",
     "[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table or view `default`.`t` because it already exists."),
]

EMPTY_TABLE_MESSAGE = check_names("", "")
MESSAGE_NO_SPARK = translate_text("name 'spark' is not defined")
_SAMPLE = "A schema mismatch detected when writing to the Delta table"
_schema_start = translate_text(_SAMPLE)[:-len(_SAMPLE)]
MESSAGE_SCHEMA_HEAD, _, MESSAGE_SCHEMA_MIDDLE = _schema_start.partition(OVERWRITE_SCHEMA_LABEL)
