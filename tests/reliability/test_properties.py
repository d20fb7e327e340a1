"""Property tests: the module against the plain Python model in reliability/oracle.py,
over names and exception texts drawn from all of Unicode and over hostile objects."""
import ast
import html

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

from reliability import fakehost, oracle  # noqa: E402
from reliability.fakehost import FakeMelvaroError, FakeWidget  # noqa: E402

FORBIDDEN = oracle.FORBIDDEN_CHARACTERS
BIG = 10 * 1024 * 1024

any_char = st.characters(exclude_categories=())  # every code point, lone surrogates included
odd_char = st.sampled_from(
    list(FORBIDDEN) + ["\x00", "\n", "\r", "\t", "\ud800", "\udfff", "\U0001F600", "\U0010FFFF",
                       "\u2028", "\x85", "\x0c", "_", "a", "Z", "0", "§", "é"]
)
name_text = st.text(st.one_of(any_char, odd_char), max_size=24)
clean_name = st.text(
    st.characters(exclude_categories=("Cs",), exclude_characters=FORBIDDEN + "\n\r\x00"),
    max_size=24,
)
names = st.one_of(name_text, clean_name)


def big_text(piece, tail=""):
    return (piece * (BIG // max(len(piece), 1) + 1))[:BIG] + tail


huge_names = st.builds(big_text, st.text(st.one_of(any_char, odd_char), min_size=1, max_size=8),
                       st.sampled_from(["", "x", "?", "^", "\U0001F600", "\ud800"]))


def run_check(plugin):
    try:
        return plugin.is_valid_transformation(), None
    except FakeMelvaroError as exc:
        return None, exc.args


def oracle_check(db, table):
    message = oracle.check_names(db, table)
    return (True, None) if message is None else (None, (message,))


def holdable(name):
    """A single-line text field can hold it: no line breaks, NUL or lone surrogate."""
    return not any(c in "\n\r\x00" or "\ud800" <= c <= "\udfff" for c in name)


# --- the name check ------------------------------------------------------------------------

@given(db=names, table=names)
def test_check_accepts_exactly_clean_nonempty_names(fake, db, table):
    got = run_check(fakehost.bare_instance(fake.mod, db, table))
    accepted = table != "" and not (set(db) | set(table)) & set(FORBIDDEN)
    assert (got == (True, None)) == accepted
    assert got == oracle_check(db, table)


@settings(max_examples=12)
@given(db=st.one_of(st.just(""), huge_names), table=huge_names)
def test_check_on_10_mb_names(fake, db, table):
    assert run_check(fakehost.bare_instance(fake.mod, db, table)) == oracle_check(db, table)


# --- the generated line --------------------------------------------------------------------

def saved_table_literal(line):
    tree = ast.parse(line, mode="eval")
    call = tree.body
    assert isinstance(call, ast.Call) and call.func.attr == "saveAsTable"
    (arg,) = call.args
    assert isinstance(arg, ast.Constant) and type(arg.value) is str
    return arg.value


@given(db=names, table=names, overwrite_table=st.booleans(), overwrite_schema=st.booleans())
def test_generated_line(fake, db, table, overwrite_table, overwrite_schema):
    plugin = fakehost.bare_instance(fake.mod, db, table, overwrite_table, overwrite_schema)
    line = plugin.get_code()
    assert line == oracle.code_for(db, table, overwrite_table, overwrite_schema)
    if oracle.check_names(db, table) is None and holdable(db) and holdable(table):
        prefix = db + "." if db else ""
        assert saved_table_literal(line) == prefix + table


@given(db=clean_name, table=clean_name.filter(bool), overwrite_table=st.booleans(),
       overwrite_schema=st.booleans())
def test_generated_line_for_accepted_names(fake, db, table, overwrite_table, overwrite_schema):
    # The drawn names above are mostly refused; these all pass the check.
    plugin = fakehost.bare_instance(fake.mod, db, table, overwrite_table, overwrite_schema)
    assert plugin.is_valid_transformation() is True
    prefix = db + "." if db else ""
    assert saved_table_literal(plugin.get_code()) == prefix + table


@settings(max_examples=12)
@given(db=st.one_of(st.just(""), huge_names), table=huge_names, flags=st.tuples(st.booleans(), st.booleans()))
def test_generated_line_for_10_mb_names(fake, db, table, flags):
    got = fakehost.bare_instance(fake.mod, db, table, *flags).get_code()
    assert got == oracle.code_for(db, table, *flags)


# --- the translation of errors -------------------------------------------------------------

FRAGMENTS = [
    "'spark' is not defined", "name 'spark' is not defined", "spark", "Database", "database",
    "not found", "Table", "table", " ", "already exists", "Found invalid character",
    "in the column names", "A schema mismatch detected when writing to the Delta table",
    "\n", "\r", "<", ">", "&", "&amp;", "<b>", "\x00", "\ud800", "\U0001F600",
] + [text for _, text in oracle.EXTRA_TEXTS] + ["[SCHEMA_NOT_FOUND]", "[TABLE_OR_VIEW_ALREADY_EXISTS]"]
texts = st.one_of(
    st.lists(st.one_of(st.sampled_from(FRAGMENTS), st.text(any_char, max_size=6)), max_size=8).map("".join),
    st.text(any_char, max_size=40),
)


class Text:
    """An exception-like object whose text is given (the class is never looked at)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def translated(fake, exception):
    before = fake.calls.notification.count
    result = fakehost.bare_instance(fake.mod).get_exception_message(exception)
    made = fake.calls.notification.count - before
    if result is None:
        assert made == 0
        return None
    assert made == 1
    assert fake.calls.notification.last[1] == {"type": "error"}
    assert result.type == "error"
    return result.message


@given(text=texts)
def test_translation_gives_the_first_rule_that_holds(fake, text):
    assert translated(fake, Exception(text)) == oracle.translate_text(text)


@given(text=texts, kind=st.sampled_from([Exception, ValueError, NameError, KeyboardInterrupt, Text]))
def test_translation_ignores_the_class(fake, text, kind):
    assert translated(fake, kind(text)) == oracle.translate_text(text)


@settings(max_examples=12)
@given(head=st.sampled_from(["", "Table x already exists", "A schema mismatch detected when writing to the Delta table",
                             "Database not found", "Found invalid character in the column names"]),
       body=huge_names)
def test_translation_of_10_mb_texts(fake, head, body):
    for text in (head + body, body + head):
        assert translated(fake, Exception(text)) == oracle.translate_text(text)


markup_text = st.text(st.one_of(st.sampled_from("<>&;#\"'/ \n"), any_char), max_size=30)
SCHEMA_RULE = "A schema mismatch detected when writing to the Delta table"


@given(before=markup_text, after=markup_text)
def test_schema_message_escapes_exactly_the_markup_characters(fake, before, after):
    text = before + SCHEMA_RULE + after
    got = translated(fake, Exception(text))
    assert got == oracle.translate_text(text)
    # Independent of the model: no earlier rule can hold without one of these words.
    if not any(word in text for word in ("'spark'", "Database", "Table", "Found invalid")):
        assert got == (oracle.MESSAGE_SCHEMA_HEAD + oracle.OVERWRITE_SCHEMA_LABEL
                       + oracle.MESSAGE_SCHEMA_MIDDLE + html.escape(text, quote=False))


class Shifting:
    """Each str() gives the next of its texts, cycling; counts the calls."""

    def __init__(self, texts):
        self.texts = texts
        self.calls = 0

    def __str__(self):
        text = self.texts[self.calls % len(self.texts)]
        self.calls += 1
        return text


@given(seq=st.lists(texts, min_size=1, max_size=6))
def test_translation_reads_the_text_afresh_for_each_test(fake, seq):
    got_exc, want_exc = Shifting(seq), Shifting(seq)
    assert translated(fake, got_exc) == oracle.translate(want_exc)
    assert got_exc.calls == want_exc.calls


# --- hostile objects -----------------------------------------------------------------------

class Boom(Exception):
    pass


class StrRaises:
    def __str__(self):
        raise Boom("str")


class StrReturns:
    def __init__(self, value):
        self.value = value

    def __str__(self):
        return self.value


class MyStr(str):
    pass


class FormatRaises:
    def __format__(self, fmt):
        raise Boom("format")


class FormatsToSubclass:
    """Formats as a str subclass (whose characters live apart from the object header)."""

    def __init__(self, text):
        self.text = text

    def __format__(self, fmt):
        return MyStr(self.text)


class ValueRaises:
    @property
    def value(self):
        raise Boom("value")


hostile_values = st.one_of(
    st.integers(), st.none(), st.booleans(), st.floats(allow_nan=False), st.binary(max_size=4),
    st.builds(FormatRaises), st.builds(MyStr, names), st.builds(FormatsToSubclass, names),
    st.lists(st.sampled_from(["?", "a", ""]), max_size=3),
    names,
)


def outcome(fn):
    try:
        return ("value", fn())
    except FakeMelvaroError as exc:
        return ("rejected", exc.args)
    except oracle.Rejected as exc:
        return ("rejected", (exc.message,))
    except Exception as exc:  # compared by type and text with the model's
        return ("raised", type(exc), str(exc) if not isinstance(exc, Boom) else exc.args)


def same(got, want):
    # The module's result may be a str subclass only where the model's is too.
    assert got == want
    if got[0] == "value":
        assert type(got[1]) is type(want[1])


@given(db=hostile_values, table=hostile_values, ow=hostile_values, ms=hostile_values)
def test_hostile_widget_values(fake, db, table, ow, ms):
    def plugin():
        return fakehost.bare_instance(fake.mod, db, table, ow, ms)

    model = fakehost.bare_instance(fake.mod, db, table, ow, ms)
    same(outcome(plugin().is_valid_transformation), outcome(lambda: oracle.check(model)))
    same(outcome(plugin().get_code), outcome(lambda: oracle.code(model)))


@pytest.mark.parametrize("which", ["database", "table", "overwrite_existing_table", "overwrite_schema"])
def test_widget_value_that_raises_propagates(fake, which):
    plugin = fakehost.bare_instance(fake.mod, "db", "t")
    setattr(plugin, which, ValueRaises())
    for method in (plugin.get_code, plugin.is_valid_transformation):
        if which.startswith("overwrite") and method == plugin.is_valid_transformation:
            assert method() is True  # the check never reads the checkboxes
            continue
        with pytest.raises(Boom):
            method()


class ShiftingWidget:
    def __init__(self, values):
        self.values = values
        self.reads = 0

    @property
    def value(self):
        v = self.values[self.reads % len(self.values)]
        self.reads += 1
        return v


@given(db=st.lists(names, min_size=1, max_size=4), table=st.lists(names, min_size=1, max_size=4))
def test_values_are_read_afresh_where_the_module_reads_them(fake, db, table):
    def pair():
        plugin = fakehost.bare_instance(fake.mod)
        plugin.database, plugin.table = ShiftingWidget(db), ShiftingWidget(table)
        return plugin

    got, want = pair(), pair()
    same(outcome(got.is_valid_transformation), outcome(lambda: oracle.check(want)))
    assert (got.database.reads, got.table.reads) == (want.database.reads, want.table.reads)
    got, want = pair(), pair()
    same(outcome(got.get_code), outcome(lambda: oracle.code(want)))
    assert (got.database.reads, got.table.reads) == (want.database.reads, want.table.reads)


str_results = st.one_of(
    st.integers(), st.none(), st.binary(max_size=4), st.builds(MyStr, texts), texts,
)


@given(result=str_results)
def test_exception_text_of_any_type(fake, result):
    got = outcome(lambda: translated(fake, StrReturns(result)))
    want = outcome(lambda: oracle.translate(StrReturns(result)))
    same(got, want)


def test_exception_whose_str_raises_propagates_unchanged(fake):
    exc = StrRaises()
    with pytest.raises(Boom) as info:
        fakehost.bare_instance(fake.mod).get_exception_message(exc)
    assert info.value.args == ("str",)


RAISED = Boom("notification")


def raising_notification(message, type="info"):
    raise RAISED


@pytest.fixture(scope="module")
def failing_notification():
    return fakehost.import_with_fake_host(notification=raising_notification)[0]


@given(text=texts)
def test_notification_that_raises_propagates_unchanged(failing_notification, text):
    plugin = fakehost.bare_instance(failing_notification)
    if oracle.translate_text(text) is None:
        assert plugin.get_exception_message(Exception(text)) is None
    else:
        with pytest.raises(Boom) as info:
            plugin.get_exception_message(Exception(text))
        assert info.value is RAISED


@pytest.mark.parametrize("failing", ["Text", "base", "Checkbox", "add_class"])
def test_host_constructor_failures_propagate_unchanged(failing):
    raised = Boom(failing)

    def boom(*args, **kwargs):
        raise raised

    class Base:
        def __init__(self, **kwargs):
            raise raised

    options = {"Text": dict(text=boom), "base": dict(base=Base)}.get(failing, {})
    entries, calls = fakehost.make_host(**options)
    if failing == "Checkbox":
        entries["ipywidgets"].Checkbox = boom
    if failing == "add_class":
        class NoClass(FakeWidget):
            def add_class(self, name):
                raise raised
        entries["ipywidgets"].Checkbox = NoClass
    mod = fakehost.fresh_import(entries)
    with pytest.raises(Boom) as info:
        mod.KorvaneWriteToDatabaseTable()
    assert info.value is raised


@pytest.fixture(scope="module")
def real_plugin(real):
    return real.KorvaneWriteToDatabaseTable()


@given(text=texts, db=names, table=names)
def test_real_host_agrees_with_the_model(real, real_plugin, text, db, table):
    plugin = real_plugin
    plugin.database.value, plugin.table.value = db, table
    try:
        got = plugin.is_valid_transformation(), None
    except real.MelvaroError as exc:
        got = None, exc.args
    assert got == oracle_check(db, table)
    assert plugin.get_code() == oracle.code_for(db, table)
    note = plugin.get_exception_message(RuntimeError(text))
    want = oracle.translate_text(text)
    assert (note is None) == (want is None)
    if note is not None:
        assert (note.message, note.type) == (want, "error")
        note.close()


# --- argument binding ----------------------------------------------------------------------

class Reference:
    """Python functions with the methods' signatures: what binds and what raises TypeError."""

    def __init__(self, **kwargs):
        pass

    def is_valid_transformation(self):
        pass

    def get_exception_message(self, exception):
        pass

    def render(self):
        pass

    def get_code(self):
        pass


def binds(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError:
        return False
    except Exception:  # bound, then failed inside: not a binding error
        return True
    return True


keywords = st.dictionaries(st.sampled_from(["self", "exception", "kwargs", "x", "é", "value"]),
                           st.sampled_from([1, None, "t"]), max_size=3)


@given(method=st.sampled_from(["__init__", "is_valid_transformation", "get_exception_message",
                               "render", "get_code"]),
       npos=st.integers(0, 3), kwargs=keywords)
def test_arguments_bind_as_for_python_functions(fake, method, npos, kwargs):
    # Unbound, through the class: the first positional argument, if any, is the instance.
    plugin = fakehost.bare_instance(fake.mod)
    args = [plugin] + [Exception("x")] * (npos - 1) if npos else []
    ours = getattr(fake.mod.KorvaneWriteToDatabaseTable, method)
    reference = getattr(Reference, method)
    if "self" in kwargs and not npos:
        kwargs = dict(kwargs, self=plugin)
    assert binds(ours, args, kwargs) == binds(reference, args, kwargs)
