"""Error translation: which text gives which notification, how often the text is made, and the
order of lookups and calls."""
import pytest

import melvaro.helper

from reliability import oracle

# The messages as the plain-Python reference class gives them.
SP = "\n" + " " * 16
TABLE_LABEL = oracle.OVERWRITE_TABLE_LABEL
SCHEMA_LABEL = oracle.OVERWRITE_SCHEMA_LABEL
MESSAGE_1 = oracle.MESSAGE_NO_SPARK
MESSAGE_2 = oracle.translate_text("Database 'db' not found")
MESSAGE_3 = oracle.translate_text("Table t already exists")
MESSAGE_3_HEAD, _, MESSAGE_3_TAIL = MESSAGE_3.partition(TABLE_LABEL)
MESSAGE_4 = oracle.translate_text("Found invalid character in the column names")
MESSAGE_5_HEAD, MESSAGE_5_MIDDLE = oracle.MESSAGE_SCHEMA_HEAD, oracle.MESSAGE_SCHEMA_MIDDLE
MISMATCH = "A schema mismatch detected when writing to the Delta table"


def message_5(text):
    return MESSAGE_5_HEAD + SCHEMA_LABEL + MESSAGE_5_MIDDLE + text


def test_message_lengths(plugin):
    # The module's texts, pinned apart from the reference class: a change made to both still shows.
    def message(text):
        return plugin.get_exception_message(RuntimeError(text)).message

    assert len(message("Database 'db' not found")) == 139
    head, label, tail = message("Table t already exists").partition(TABLE_LABEL)
    assert (len(head), label, len(tail)) == (92, TABLE_LABEL, 12)
    head, label, rest = message(MISMATCH).partition(SCHEMA_LABEL)
    assert rest.endswith(MISMATCH)
    assert (len(head), label, len(rest) - len(MISMATCH)) == (145, SCHEMA_LABEL, 166)
    columns = message("Found invalid character in the column names")
    assert columns.count(SP) == 3 and "\\n\\t" in columns


CASES = [  # text, expected message (None: no notification)
    ("name 'spark' is not defined", MESSAGE_1),
    ("name 'spark' is not defined; " + MISMATCH, MESSAGE_1),      # the earlier rule wins
    ("Database 'db' not found", MESSAGE_2),
    ("not found ... Database", MESSAGE_2),                        # any order, any distance
    ("Table Database x not found already exists", MESSAGE_2),     # rule 2 before rule 3
    ("database 'db' not found", None),                            # case counts
    ("Database 'db' is missing", None),
    ("Table `t` already exists", MESSAGE_3),
    ("Table already exists", MESSAGE_3),                          # one space is enough
    ("Table\rx already exists", MESSAGE_3),                        # \r is matched by the dot
    ("Table x already exists.\nMore lines follow", MESSAGE_3),
    ("Tablealready exists", None),                                # nothing between
    (" Table x already exists", None),                            # must start with Table
    ("\nTable x already exists", None),
    ("Table x\nalready exists", None),                            # no line feed in between
    ("table x already exists", None),
    ("Found invalid character(s) among ' ,;{}()\\n\\t=' in the column names of your schema.",
     MESSAGE_4),
    ("in the column names ... Found invalid character", MESSAGE_4),
    ("Found invalid character ' '", None),
    (MISMATCH + ".\nTable schema:\nroot\n-- a: integer", message_5(
        MISMATCH + ".\nTable schema:\nroot\n-- a: integer")),
    (MISMATCH, message_5(MISMATCH)),
    ("", None),
    ("Something else entirely", None),
]


@pytest.mark.parametrize("text, expected", CASES)
def test_translation_on_the_real_host(plugin, text, expected):
    result = plugin.get_exception_message(RuntimeError(text))
    if expected is None:
        assert result is None
        return
    assert isinstance(result, melvaro.helper.Notification)
    assert (result.type, result.message) == ("error", expected)


# Texts that Spark 4.0-4.2 with Delta 4.0-4.4 raise for the generated line (as measured on the
# embedded platform). The first two no longer fit the original tests for these situations and are
# recognised by their error classes, after the original tests.
ENGINE_TEXTS = [
    ("[SCHEMA_NOT_FOUND] The schema `spark_catalog`.`no_such_db` cannot be found. Verify the "
     "spelling and correctness of the schema and catalog.\nIf you did not qualify the name with a "
     "catalog, verify the current_schema() output, or qualify the name with the correct catalog."
     "\nTo tolerate the error on drop use DROP SCHEMA IF EXISTS. SQLSTATE: 42704", MESSAGE_2),
    ("[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table or view `measured`.`there` because it "
     "already exists.\nChoose a different name, drop or replace the existing object, or add the IF "
     "NOT EXISTS clause to tolerate pre-existing objects. SQLSTATE: 42P07", MESSAGE_3),
    ("[DELTA_INVALID_CHARACTERS_IN_COLUMN_NAMES] Found invalid character(s) among ' ,;{}()\n\t=' "
     "in the column names of your schema.\nInvalid column names: a b.\nPlease use other "
     "characters and try again.", MESSAGE_4),
    ("[DELTA_METADATA_MISMATCH] A metadata mismatch was detected when writing to the Delta table."
     "\n- A schema mismatch detected when writing to the Delta table (Table ID: 168fa4a8).\n"
     "Table schema:\nroot\n-- id: long (nullable = true)\n",
     message_5("[DELTA_METADATA_MISMATCH] A metadata mismatch was detected when writing to the "
               "Delta table.\n- A schema mismatch detected when writing to the Delta table (Table "
               "ID: 168fa4a8).\nTable schema:\nroot\n-- id: long (nullable = true)\n")),
    ("name 'spark' is not defined", MESSAGE_1),
    ("[DELTA_FAILED_TO_MERGE_FIELDS] Failed to merge fields 'id' and 'id'", None),
    # The error classes decide only when no original test holds first.
    ("Table x already exists [SCHEMA_NOT_FOUND]", MESSAGE_3),
    ("[TABLE_OR_VIEW_ALREADY_EXISTS] " + MISMATCH, message_5(
        "[TABLE_OR_VIEW_ALREADY_EXISTS] " + MISMATCH)),
    ("[TABLE_OR_VIEW_ALREADY_EXISTS] and [SCHEMA_NOT_FOUND]", MESSAGE_2),
    ("SCHEMA_NOT_FOUND without brackets", None),
]


@pytest.mark.parametrize("text, expected", ENGINE_TEXTS)
def test_texts_of_the_current_engine(plugin, text, expected):
    result = plugin.get_exception_message(RuntimeError(text))
    assert (result.message if result is not None else None) == expected


def test_the_name_error_for_a_missing_spark_gives_message_1(plugin):
    try:
        eval("spark.createDataFrame(df)", {})
    except NameError as exc:
        assert plugin.get_exception_message(exc).message == MESSAGE_1


def test_message_5_ends_with_16_spaces_for_an_empty_text(plugin):
    class Mismatch(Exception):
        calls = 0

        def __str__(self):
            Mismatch.calls += 1
            return MISMATCH if Mismatch.calls <= 5 else ""

    result = plugin.get_exception_message(Mismatch())
    assert result.message == message_5("")
    assert result.message.endswith("</b>" + SP)


@pytest.mark.parametrize("text, shown", [
    (MISMATCH + " array<string> vs map<string,int>",
     MISMATCH + " array&lt;string&gt; vs map&lt;string,int&gt;"),
    (MISMATCH + " a & b <script>alert('x')</script> \"q\"",
     MISMATCH + " a &amp; b &lt;script&gt;alert('x')&lt;/script&gt; \"q\""),
    (MISMATCH + " &amp;", MISMATCH + " &amp;amp;"),
    (MISMATCH + " \u00e9\U0001F600<", MISMATCH + " \u00e9\U0001F600&lt;"),
])
def test_the_schema_message_quotes_the_text_html_escaped(plugin, text, shown):
    assert plugin.get_exception_message(Exception(text)).message == message_5(shown)


def test_other_messages_are_not_escaped(plugin_module):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    plugin_module.OVERWRITE_TABLE_LABEL = "<i>label</i>"
    plugin_module.OVERWRITE_SCHEMA_LABEL = "<u>schema</u>"
    assert instance.get_exception_message(Exception("Table <t> already exists")).message == (
        MESSAGE_3_HEAD + "<i>label</i>" + MESSAGE_3_TAIL)
    assert instance.get_exception_message(Exception(MISMATCH)).message.startswith(
        MESSAGE_5_HEAD + "<u>schema</u>" + MESSAGE_5_MIDDLE)


# Through Spark Connect (with the server's default, serverStacktrace on) every error text ends
# with the Java stack after this marker; the schema message shows the text above it only.
JVM = "\n\nJVM stacktrace:\n"
STACK = ("org.apache.spark.sql.delta.DeltaAnalysisException: [DELTA_METADATA_MISMATCH]\n"
         "\tat org.apache.spark.sql.delta.MetadataMismatchErrorBuilder.<init>(Delta.scala:42)\n"
         "\tat java.base/java.lang.Thread.run(Thread.java:840)\n")
CONNECT_SCHEMA = ("[DELTA_METADATA_MISMATCH] A metadata mismatch was detected.\n- " + MISMATCH
                  + " (Table ID: 1f).\nTable schema:\nroot\n-- a<b: long (nullable = true)\n")


@pytest.mark.parametrize("text, shown", [
    (CONNECT_SCHEMA + JVM + STACK,
     CONNECT_SCHEMA.replace("a<b", "a&lt;b")),
    # the rules look at the whole text: the phrase may stand in the stack alone
    ("[X] first line" + JVM + "at " + MISMATCH, "[X] first line"),
    (JVM + MISMATCH, ""),
    # the first marker cuts; only the marker with its blank line does
    (MISMATCH + JVM + "one" + JVM + "two", MISMATCH),
    (MISMATCH + "\nJVM stacktrace:\n" + STACK, MISMATCH + "\nJVM stacktrace:\n"
     + STACK.replace("<init>", "&lt;init&gt;")),
    (MISMATCH + "\n\njvm stacktrace:\nx", MISMATCH + "\n\njvm stacktrace:\nx"),
    (MISMATCH + " \u00e9\U0001F600 <x>" + JVM + "\u00e9", MISMATCH + " \u00e9\U0001F600 &lt;x&gt;"),
    (MISMATCH + " \u0153" + JVM[:-1], MISMATCH + " \u0153"),
])
def test_the_schema_message_leaves_out_the_jvm_stack(plugin, text, shown):
    assert plugin.get_exception_message(Exception(text)).message == message_5(shown)


@pytest.mark.parametrize("text, expected", [
    ("[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table or view `default`.`t` because it already "
     "exists." + JVM + STACK, MESSAGE_3),
    ("[SCHEMA_NOT_FOUND] The schema `spark_catalog`.`nope` cannot be found." + JVM + STACK,
     MESSAGE_2),
    ("[DELTA_INVALID_CHARACTERS_IN_COLUMN_NAMES] Found invalid character(s) among ' ,;{}()\n\t=' "
     "in the column names of your schema." + JVM + STACK, MESSAGE_4),
    ("[DELTA_FAILED_TO_MERGE_FIELDS] Failed to merge fields 'id' and 'id'" + JVM + STACK, None),
])
def test_other_texts_with_a_jvm_stack_give_their_fixed_messages(plugin, text, expected):
    result = plugin.get_exception_message(RuntimeError(text))
    assert (result.message if result is not None else None) == expected


class Counted(Exception):
    """An exception whose str() calls are counted."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text
        self.calls = 0

    def __str__(self):
        self.calls += 1
        return self.text


# How often str() runs: rules 1, 3, 5 once each; rules 2 and 4 once per substring tested
# (stopping at the first missing one); message 5 once more. The two error-class texts are
# tried after the five rules, once each.
STR_CALLS = [
    ("name 'spark' is not defined", 1),
    ("Database x not found", 1 + 2),
    ("Database x", 1 + 2 + 1 + 1 + 1 + 2),
    ("Table x already exists", 1 + 1 + 1),
    ("Found invalid character in the column names", 1 + 1 + 1 + 2),
    ("Found invalid character", 1 + 1 + 1 + 2 + 1 + 2),
    (MISMATCH, 1 + 1 + 1 + 1 + 1 + 1),
    (MISMATCH + JVM + STACK, 1 + 1 + 1 + 1 + 1 + 1),
    ("nothing", 1 + 1 + 1 + 1 + 1 + 2),
    ("[SCHEMA_NOT_FOUND] The schema `db` cannot be found.", 5 + 1),
    ("[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table", 5 + 2),
]


@pytest.mark.parametrize("text, calls", STR_CALLS)
def test_str_is_called_afresh_for_each_test(plugin, text, calls):
    exception = Counted(text)
    plugin.get_exception_message(exception)
    assert exception.calls == calls


def test_a_text_that_changes_between_tests_is_judged_by_each_fresh_text(plugin):
    texts = iter(["x", "Database", "nope", "Table y already exists"])

    class Shifting(Exception):
        def __str__(self):
            return next(texts)

    # rule 1 sees "x", rule 2 sees "Database" then "nope", rule 3 sees the table text
    assert plugin.get_exception_message(Shifting()).message == MESSAGE_3


def test_rule_3_goes_through_the_module_re_in_order(recorded):
    module, events = recorded
    instance = module.KorvaneWriteToDatabaseTable()
    log = []

    class Pattern:
        def __getattribute__(self, name):
            log.append("read " + name)
            return lambda text: log.append(("match", text)) or "a match"

    class FakeRe:
        def __getattribute__(self, name):
            log.append("read " + name)

            def compile(*args, **kwargs):
                log.append(("compile", args, kwargs))
                return Pattern()
            return compile

    class Text(Exception):
        def __str__(self):
            log.append("str")
            return "no rule 1 or 2"

    module.re = FakeRe()
    del events[:]
    assert instance.get_exception_message(Text())[0] == "NOTIFICATION"
    assert log == ["str", "str", "read compile", ("compile", ("Table(.+)already exists",), {}),
                   "read match", "str", ("match", "no rule 1 or 2")]
    assert events == [("notification", (MESSAGE_3,), {"type": "error"})]
    log.clear()
    instance.get_exception_message(Text())
    assert log.count("read compile") == 1  # compiled again at the next call


class Label:
    def __init__(self, log, text):
        self.log, self.text = log, text

    def __format__(self, spec):
        self.log.append("label")
        return self.text


def test_message_5_looks_up_notification_then_the_label_then_the_text(recorded):
    module, events = recorded
    instance = module.KorvaneWriteToDatabaseTable()
    log = []

    class Mismatch(Exception):
        def __str__(self):
            log.append("str")
            return MISMATCH

    module.OVERWRITE_SCHEMA_LABEL = Label(log, "L")
    assert instance.get_exception_message(Mismatch())[1] == (message_5(MISMATCH).replace(
        SCHEMA_LABEL, "L"),)
    assert log == ["str"] * 5 + ["label", "str"]

    # Without `notification` nothing of the message is made.
    log.clear()
    del module.notification
    with pytest.raises(NameError, match="notification"):
        instance.get_exception_message(Mismatch())
    assert log == ["str"] * 5


def test_notification_result_is_returned_unchanged_and_called_once(recorded):
    module, events = recorded
    instance = module.KorvaneWriteToDatabaseTable()
    sentinel = object()
    calls = []
    module.notification = lambda *args, **kwargs: calls.append((args, kwargs)) or sentinel
    assert instance.get_exception_message(NameError("name 'spark' is not defined")) is sentinel
    assert calls == [((MESSAGE_1,), {"type": "error"})]
    calls.clear()
    assert instance.get_exception_message(ValueError("unrelated")) is None
    assert calls == []


class Boom(Exception):
    pass


class StrRaises(Exception):
    def __str__(self):
        raise Boom("str")


class StrReturnsInt(Exception):
    def __str__(self):
        return 5


def raising(*args, **kwargs):
    raise Boom("notification")


@pytest.mark.parametrize("setup, exception, error", [
    (None, StrRaises(), Boom),
    (None, StrReturnsInt(), TypeError),
    (("notification", raising), NameError("name 'spark' is not defined"), Boom),
    (("re", None), Exception("x"), AttributeError),
    (("OVERWRITE_TABLE_LABEL", "delete"), Exception("Table x already exists"), NameError),
])
def test_errors_on_the_way_propagate(plugin_module, setup, exception, error):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    if setup is not None:
        name, value = setup
        if value == "delete":
            delattr(plugin_module, name)
        else:
            setattr(plugin_module, name, value)
    with pytest.raises(error):
        instance.get_exception_message(exception)


class Sub(str):
    def __contains__(self, item):
        return item == "'spark' is not defined"


def test_a_str_subclass_text_uses_its_own_in_test(plugin):
    class E(Exception):
        def __str__(self):
            return Sub("anything")

    assert plugin.get_exception_message(E()).message == MESSAGE_1


def test_any_object_may_be_translated(plugin):
    assert plugin.get_exception_message("Table t already exists").message == MESSAGE_3
    assert plugin.get_exception_message(None) is None
