"""The name check: which input and which character are reported, with which message."""
import pytest

import melvaro.plugins

from reliability import oracle

# The forbidden characters as quoted in the behaviour's description; the messages come from the
# plain-Python reference class.
FORBIDDEN = "?! \"'-%$&\\<\\>\\/\u00a7`*+#;:.^"
EMPTY = oracle.EMPTY_TABLE_MESSAGE
NL = "\n" + " " * 20


def forbidden_message(description, shown, forbidden=FORBIDDEN):
    """The reference's message for a character shown as `shown` in the `description` name."""
    template = oracle.forbidden_message("table", "\x00", "\x00\x01")
    return (template.replace("The table name", "The %s name" % description)
            .replace("\x00\x01", forbidden).replace("\x00", shown))


def test_the_fixed_pieces_of_the_message_are_286_characters():
    assert oracle.FORBIDDEN_CHARACTERS == FORBIDDEN
    assert len(forbidden_message("", "", "")) == 286
    message = forbidden_message("table", "whitespace")
    assert message == oracle.forbidden_message("table", " ")
    assert message.startswith(NL) and message.endswith(NL) and message.count("\n") == 4


CASES = [  # database, table, outcome: True, "empty" or (input word, reported character)
    ("", "people", True),
    ("sales", "people_2024", True),
    ("Ünïcødé", "日本語_表", True),
    ("db", "tab\there", True),
    ("(db)", "[t]{x},y=1", True),
    ("", "", "empty"),
    ("bad name", "", "empty"),               # emptiness is tested first
    ("", "   ", ("table", "whitespace")),     # only spaces: not empty, a whitespace
    ("", "my table", ("table", "whitespace")),
    ("a b", "c?d", ("database", "whitespace")),  # the database is reported first
    ("", "x.y-z", ("table", "-")),            # "-" stands before "." in the constant
    ("", "a.b?c", ("table", "?")),            # constant order, not the order in the name
    ("", "back\\slash", ("table", "\\")),
    ("", "sec\u00a7tion", ("table", "\u00a7")),
    ("", "quo\"te", ("table", "\"")),
    ("", "a<b>", ("table", "<")),
    ("x`y", "t", ("database", "`")),
    ("", "t^", ("table", "^")),
]


@pytest.mark.parametrize("database, table, outcome", CASES)
def test_check_on_the_real_host(plugin, database, table, outcome):
    plugin.database.value = database
    plugin.table.value = table
    if outcome is True:
        assert plugin.is_valid_transformation() is True
        assert plugin.is_valid_transformation() is True
        return
    with pytest.raises(melvaro.plugins.MelvaroError) as raised:
        plugin.is_valid_transformation()
    assert type(raised.value) is melvaro.plugins.MelvaroError
    expected = EMPTY if outcome == "empty" else forbidden_message(*outcome)
    assert raised.value.args == (expected,)
    assert (plugin.database.value, plugin.table.value) == (database, table)


@pytest.mark.parametrize("character", sorted(set(FORBIDDEN)))
def test_every_forbidden_character_is_reported_by_itself(plugin, character):
    plugin.table.value = "a" + character + "b"
    with pytest.raises(melvaro.plugins.MelvaroError) as raised:
        plugin.is_valid_transformation()
    shown = "whitespace" if character == " " else character
    assert raised.value.args == (forbidden_message("table", shown),)


class CountingWidget:
    """A widget whose `value` reads are counted."""

    def __init__(self, value):
        self._value = value
        self.reads = 0

    @property
    def value(self):
        self.reads += 1
        return self._value


def test_value_is_read_afresh_for_each_character(plugin):
    plugin.database = CountingWidget("db")
    plugin.table = CountingWidget("t")
    assert plugin.is_valid_transformation() is True
    assert (plugin.database.reads, plugin.table.reads) == (24, 1 + 24)
    plugin.table = CountingWidget("a.b")  # "." is the 23rd character
    with pytest.raises(melvaro.plugins.MelvaroError):
        plugin.is_valid_transformation()
    assert plugin.table.reads == 1 + 23


class AlwaysEqual(CountingWidget):
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def test_the_reported_input_is_decided_by_identity(plugin):
    plugin.database = AlwaysEqual("")
    plugin.table = AlwaysEqual("bad name")
    with pytest.raises(melvaro.plugins.MelvaroError) as raised:
        plugin.is_valid_transformation()
    assert raised.value.args == (forbidden_message("table", "whitespace"),)


@pytest.mark.parametrize("database, table, error", [
    (None, "t", TypeError),
    ("", None, TypeError),
    (5, "t", TypeError),
])
def test_values_that_cannot_be_searched_raise_pythons_error(plugin, database, table, error):
    plugin.database = CountingWidget(database)
    plugin.table = CountingWidget(table)
    with pytest.raises(error) as raised:
        plugin.is_valid_transformation()
    with pytest.raises(error) as expected:
        "?" in (database if database != "" else table)
    assert str(raised.value) == str(expected.value)


class Shouting(str):
    """A str subclass whose `in` test the check must use."""

    def __contains__(self, item):
        return item == "!"


def test_in_is_the_values_own_test(plugin):
    plugin.table = CountingWidget(Shouting("plain"))
    with pytest.raises(melvaro.plugins.MelvaroError) as raised:
        plugin.is_valid_transformation()
    assert raised.value.args == (forbidden_message("table", "!"),)


def test_the_constant_and_the_error_class_are_read_at_each_call(plugin_module):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    instance.table.value = "ok_name"
    plugin_module.FORBIDDEN_CHARACTERS = ["_", "k"]  # any iterable of strings

    class Other(Exception):
        pass

    plugin_module.MelvaroError = Other
    with pytest.raises(Other) as raised:
        instance.is_valid_transformation()
    assert raised.value.args == (forbidden_message("table", "_", "['_', 'k']"),)


@pytest.mark.parametrize("replacement, error", [
    (lambda message: "not an exception", TypeError),
    (lambda message: KeyError(message), KeyError),
])
def test_what_melvaro_error_returns_is_raised_as_python_raises_it(plugin_module, replacement,
                                                                  error):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    plugin_module.MelvaroError = replacement
    with pytest.raises(error):
        instance.is_valid_transformation()


def test_missing_widget_attribute_propagates(plugin):
    plugin.table.value = "t"
    del plugin.database
    with pytest.raises(AttributeError, match="database"):
        plugin.is_valid_transformation()
