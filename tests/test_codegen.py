"""The generated line: pieces, reads and how values are inserted."""
import ast
import itertools

import pytest

import melvaro.plugins

MODE = '.mode("overwrite")'
MERGE = '.option("mergeSchema", "true")'


@pytest.mark.parametrize("overwrite, schema, database", list(itertools.product(
    [False, True], [False, True], ["", "sales"])))
def test_the_line_for_each_combination(plugin, overwrite, schema, database):
    plugin.overwrite_existing_table.value = overwrite
    plugin.overwrite_schema.value = schema
    plugin.database.value = database
    plugin.table.value = "people"
    expected = ('spark.createDataFrame(df).write' + (MODE if overwrite else "")
                + (MERGE if schema else "") + '.saveAsTable("'
                + (database + "." if database else "") + 'people")')
    code = plugin.get_code()
    assert code == expected
    assert len(code) == 45 + len("df") + len(MODE) * overwrite + len(MERGE) * schema + len(
        database) + (1 if database else 0) + len("people")
    assert "\n" not in code and code.endswith('")')
    assert plugin.get_code() == code


class Widget:
    def __init__(self, value):
        self.value = value


@pytest.mark.parametrize("value, on", [
    (None, False), (0, False), ("", False), ([], False), (1, True), ("yes", True), ([0], True)])
def test_checkbox_values_count_by_truth(plugin, value, on):
    plugin.overwrite_existing_table = Widget(value)
    plugin.overwrite_schema = Widget(value)
    plugin.table.value = "t"
    assert (MODE + MERGE in plugin.get_code()) is on


@pytest.mark.parametrize("database, table, inside_quotes", [
    (None, "t", "None.t"),        # None is not equal to "": it gets a prefix
    ("   ", "t", "   .t"),
    ("", 5, "5"),
    (7, 5, "7.5"),
    ("db", "", "db."),
    ("", "a\"b", "a\"b"),          # nothing is escaped here; the check refuses such names
])
def test_values_are_inserted_as_their_text(plugin, database, table, inside_quotes):
    plugin.database = Widget(database)
    plugin.table = Widget(table)
    assert plugin.get_code() == 'spark.createDataFrame(df).write.saveAsTable("%s")' % inside_quotes


class Formatted:
    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        assert spec == ""
        return self.text


class NeverUnequal:
    def __ne__(self, other):
        return False

    def __format__(self, spec):
        raise AssertionError("must not be formatted")


def test_formatting_and_inequality_are_the_values_own(plugin_module):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    plugin_module.DF_OLD = Formatted("frame_0")
    instance.table = Widget(Formatted("tbl"))
    instance.database = Widget(NeverUnequal())
    assert instance.get_code() == 'spark.createDataFrame(frame_0).write.saveAsTable("tbl")'


class Boom(Exception):
    pass


class Exploding:
    def __format__(self, spec):
        raise Boom("format")


@pytest.mark.parametrize("where", ["DF_OLD", "table", "database"])
def test_formatting_errors_propagate(plugin_module, where):
    instance = plugin_module.KorvaneWriteToDatabaseTable()
    instance.table.value = "t"
    if where == "DF_OLD":
        plugin_module.DF_OLD = Exploding()
    else:
        setattr(instance, where, Widget(Exploding()))
    with pytest.raises(Boom):
        instance.get_code()


def test_reads_in_order_with_the_database_read_twice(recorded):
    module, events = recorded
    reads = []

    class Recorder:
        def __init__(self, name, value):
            self.name, self._value = name, value

        @property
        def value(self):
            reads.append(self.name + ".value")
            return self._value

    cls = module.KorvaneWriteToDatabaseTable

    class Spy(cls):
        def __getattribute__(self, name):
            if name in ("database", "table", "overwrite_existing_table", "overwrite_schema"):
                reads.append(name)
            return super().__getattribute__(name)

    instance = Spy()
    for name, value in [("database", "db"), ("table", "t"), ("overwrite_existing_table", True),
                        ("overwrite_schema", False)]:
        object.__setattr__(instance, name, Recorder(name, value))

    class Frame:
        def __format__(self, spec):
            reads.append("DF_OLD formatted")
            return "DF"

    module.DF_OLD = Frame()
    del reads[:]
    assert instance.get_code() == 'spark.createDataFrame(DF).write%s.saveAsTable("db.t")' % MODE
    assert reads == ["overwrite_existing_table", "overwrite_existing_table.value",
                     "overwrite_schema", "overwrite_schema.value",
                     "database", "database.value", "database", "database.value",
                     "DF_OLD formatted", "table", "table.value"]


ACCEPTED_NAMES = [  # database, table: all pass the check
    ("", "people"), ("", "Ünïcødé_表"), ("db_1", "t2"), ("", "tab\tname"), ("", "[brackets]"),
    ("{braces}", "(parens)"), ("", "a,b"), ("", "k=v"), ("Σ", "ß"), ("", "emoji_\U0001F600"),
    ("db", "0123456789"), ("", "mixed\t[{(,=)}]"),
]


@pytest.mark.parametrize("database, table", ACCEPTED_NAMES)
def test_accepted_names_give_a_line_that_parses_and_names_the_table_as_typed(plugin, database,
                                                                            table):
    plugin.database.value = database
    plugin.table.value = table
    assert plugin.is_valid_transformation() is True
    for overwrite, schema in itertools.product([False, True], repeat=2):
        plugin.overwrite_existing_table.value = overwrite
        plugin.overwrite_schema.value = schema
        tree = ast.parse(plugin.get_code())
        (statement,) = tree.body
        save = statement.value
        assert isinstance(save, ast.Call) and save.func.attr == "saveAsTable"
        (argument,) = save.args
        assert ast.literal_eval(argument) == (database + "." if database else "") + table
        (create,) = [node for node in ast.walk(tree) if isinstance(node, ast.Call)
                     and getattr(node.func, "attr", None) == "createDataFrame"]
        assert create.func.value.id == "spark"
        assert [arg.id for arg in create.args] == [melvaro.plugins.DF_OLD]
