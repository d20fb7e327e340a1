"""Host and user code that runs in the middle of a method (a widget's value, an exception's
__str__, the base class's __init__) and changes what the method is using: the module's
globals, the instance, the module itself. The method must use what Python code would use at
that moment and never an object that has been freed (the sanitizer run checks the latter)."""
import gc
import sys

import pytest

from reliability import fakehost, oracle


@pytest.fixture
def mod():
    """A private module for each test, since the tests rebind its globals."""
    return fakehost.import_with_fake_host()[0]


class OnRead:
    """A widget whose ``value`` runs ``action`` on the first read, then gives ``values``."""

    def __init__(self, value, action):
        self._value = value
        self.action = action

    @property
    def value(self):
        action, self.action = self.action, None
        if action:
            action()
            gc.collect()
        return self._value


class TextThen:
    """An exception whose first str() runs ``action``."""

    def __init__(self, text, action):
        self.text = text
        self.action = action

    def __str__(self):
        action, self.action = self.action, None
        if action:
            action()
            gc.collect()
        return self.text


def fresh_str(text):
    # A string object that only the module's globals hold once rebound.
    return "".join(list(text))


def test_forbidden_characters_rebound_during_the_scan(mod):
    # The database is scanned with the constant as it was when its scan began; the table scan
    # and the message use the new one.
    mod.FORBIDDEN_CHARACTERS = fresh_str(oracle.FORBIDDEN_CHARACTERS)
    plugin = fakehost.bare_instance(mod, "", "ab")
    plugin.database = OnRead("db", lambda: setattr(mod, "FORBIDDEN_CHARACTERS", fresh_str("zb")))
    with pytest.raises(fakehost.FakeMelvaroError) as info:
        plugin.is_valid_transformation()
    assert info.value.args == (oracle.forbidden_message("table", "b", "zb"),)


def test_forbidden_characters_deleted_during_the_scan(mod):
    plugin = fakehost.bare_instance(mod, "", "ab")
    plugin.database = OnRead("db", lambda: delattr(mod, "FORBIDDEN_CHARACTERS"))
    with pytest.raises(NameError, match="FORBIDDEN_CHARACTERS"):
        plugin.is_valid_transformation()


def test_widget_removed_from_the_instance_during_the_check(mod):
    plugin = fakehost.bare_instance(mod, "", "a b")
    plugin.table = OnRead("a b", lambda: delattr(plugin, "database"))
    with pytest.raises(AttributeError, match="database"):
        plugin.is_valid_transformation()


def test_widget_replaced_during_get_code(mod):
    plugin = fakehost.bare_instance(mod, "db", "t")
    first = plugin.database
    plugin.database = OnRead("db", lambda: setattr(plugin, "database", fakehost.FakeWidget(value=fresh_str("other"))))
    del first
    # The second read of the database goes to the widget now on the instance.
    assert plugin.get_code() == oracle.code_for("other", "t")


SCHEMA = "A schema mismatch detected when writing to the Delta table"


def test_label_rebound_while_the_text_is_made(mod):
    exc = TextThen(SCHEMA, lambda: setattr(mod, "OVERWRITE_SCHEMA_LABEL", fresh_str("NEW")))
    note = fakehost.bare_instance(mod).get_exception_message(exc)
    assert note.message == oracle.MESSAGE_SCHEMA_HEAD + "NEW" + oracle.MESSAGE_SCHEMA_MIDDLE + SCHEMA


@pytest.mark.parametrize("name, text", [
    ("notification", "name 'spark' is not defined"),
    ("re", "Table t already exists"),
    ("OVERWRITE_TABLE_LABEL", "Table t already exists"),
    ("OVERWRITE_SCHEMA_LABEL", SCHEMA),
])
def test_global_deleted_while_the_text_is_made(mod, name, text):
    exc = TextThen(text, lambda: delattr(mod, name))
    with pytest.raises(NameError, match=name):
        fakehost.bare_instance(mod).get_exception_message(exc)


def test_module_reimported_and_dropped_during_init():
    # The base class's __init__ replaces the module in sys.modules and drops the class from
    # the old module: the running __init__ keeps what it needs.
    holder = {}

    class Base:
        def __init__(self, **kwargs):
            old = holder.pop("mod")
            del old.KorvaneWriteToDatabaseTable
            holder["new"] = fakehost.import_with_fake_host()[0]
            sys.modules.pop(fakehost.MODULE, None)
            gc.collect()

    mod, calls = fakehost.import_with_fake_host(base=Base)
    cls = mod.KorvaneWriteToDatabaseTable
    holder["mod"] = mod
    del mod
    plugin = cls()
    assert plugin.table.value == "" and plugin.overwrite_schema.value is False
    assert holder["new"].KorvaneWriteToDatabaseTable is not cls


def test_instance_created_while_the_class_is_being_created():
    # A host hook that makes an instance of each new subclass at once. No crash; the
    # constructor's super() cannot work before the class exists, as in Python without a cell.
    made = []

    class Base:
        def __init_subclass__(cls, **kwargs):
            try:
                made.append(cls())
            except RuntimeError as exc:
                made.append(exc)

        def __init__(self, **kwargs):
            self.spacer = None

    mod, _ = fakehost.import_with_fake_host(base=Base)
    assert len(made) == 1
    if isinstance(made[0], RuntimeError):
        assert "super" in str(made[0])
    plugin = mod.KorvaneWriteToDatabaseTable()
    assert plugin.table.value == ""
