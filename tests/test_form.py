"""The form: what __init__ builds, in which order and with which arguments, and what render
hands to the host."""
import ipywidgets
import pytest

import melvaro.plugins

TABLE_LABEL = "Overwrite table if it already exists"
SCHEMA_LABEL = "Overwrite existing table schema"


def test_init_calls_in_order_with_exact_keywords(recorded):
    module, events = recorded
    del events[:]
    instance = module.KorvaneWriteToDatabaseTable(df_manager="M", parent=None)
    assert [e[:2] if e[0] != "add_class" else e for e in events] == [
        ("base __init__", {"df_manager": "M", "parent": None}),
        ("Text", (("description", "Database - leave empty for default database"),
                  ("placeholder", "Database"), ("value", ""), ("focus_after_init", True),
                  ("width", "xl"), ("execute", instance))),
        ("Text", (("description", "Table"), ("value", ""), ("width", "xl"),
                  ("execute", instance))),
        ("Checkbox", (("value", False), ("description", TABLE_LABEL))),
        ("add_class", "Checkbox", "melvaro-checkbox"),
        ("Checkbox", (("value", False), ("description", SCHEMA_LABEL))),
        ("add_class", "Checkbox", "melvaro-checkbox"),
    ]
    assert list(vars(instance))[-4:] == ["database", "table", "overwrite_existing_table",
                                         "overwrite_schema"]
    assert instance.overwrite_existing_table.kwargs["description"] == TABLE_LABEL
    assert instance.overwrite_schema.classes == ["melvaro-checkbox"]


def test_labels_are_read_from_the_module_at_each_construction(recorded):
    module, events = recorded
    module.OVERWRITE_TABLE_LABEL = "changed"
    instance = module.KorvaneWriteToDatabaseTable()
    assert instance.overwrite_existing_table.kwargs["description"] == "changed"


def test_base_init_runs_before_any_widget_exists(recorded):
    module, events = recorded
    seen = {}
    base = module.KorvaneWriteToDatabaseTable.__bases__[0]
    original = base.__init__

    def spying_init(self, **kwargs):
        seen["attrs"] = set(vars(self))
        original(self, **kwargs)

    base.__init__ = spying_init
    module.KorvaneWriteToDatabaseTable()
    assert seen["attrs"] == set()


class Boom(Exception):
    pass


@pytest.mark.parametrize("fail_at, kept", [
    ("base", []),
    ("Text 1", []),
    ("Text 2", ["database"]),
    ("Checkbox 1", ["database", "table"]),
    ("add_class 1", ["database", "table", "overwrite_existing_table"]),
    ("Checkbox 2", ["database", "table", "overwrite_existing_table"]),
    ("add_class 2", ["database", "table", "overwrite_existing_table", "overwrite_schema"]),
])
def test_a_failing_step_keeps_what_was_stored_before_it(recorded, fail_at, kept):
    module, events = recorded
    counts = {}

    def counted(kind, make):
        def wrapper(*args, **kwargs):
            counts[kind] = counts.get(kind, 0) + 1
            if fail_at == "%s %d" % (kind, counts[kind]):
                raise Boom(fail_at)
            return make(*args, **kwargs)
        return wrapper

    real_text, real_checkbox = module.Text, module.widgets.Checkbox
    module.Text = counted("Text", real_text)

    def checkbox(**kwargs):
        widget = counted("Checkbox", real_checkbox)(**kwargs)
        widget.add_class = counted("add_class", widget.add_class)
        return widget

    module.widgets.Checkbox = checkbox
    cls = module.KorvaneWriteToDatabaseTable
    if fail_at == "base":
        cls.__bases__[0].__init__ = lambda self, **kw: (_ for _ in ()).throw(Boom("base"))
    instance = cls.__new__(cls)
    with pytest.raises(Boom, match=fail_at):
        instance.__init__()
    assert [a for a in vars(instance) if a != "spacer"] == kept


def test_render_hands_the_same_five_objects_every_time(recorded):
    module, events = recorded
    instance = module.KorvaneWriteToDatabaseTable()
    del events[:]
    instance.render()
    instance.render()
    expected = ("set_content", (instance.database, instance.table, "SPACER",
                                instance.overwrite_existing_table, instance.overwrite_schema), {})
    assert events == [("set_title", ("Korvane: write to database table",), {}), expected] * 2
    for got, want in zip(events[1][1], expected[1]):
        assert got is want


def test_render_reads_set_content_before_the_widgets(recorded):
    module, events = recorded
    cls = module.KorvaneWriteToDatabaseTable
    reads = []

    class Spy(cls):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                reads.append(name)
            return super().__getattribute__(name)

    instance = Spy()
    del reads[:]
    instance.render()
    assert reads == ["render", "set_title", "set_content", "database", "table", "spacer",
                     "overwrite_existing_table", "overwrite_schema"]


def test_render_without_spacer_propagates_attribute_error(recorded):
    module, events = recorded
    instance = module.KorvaneWriteToDatabaseTable()
    del instance.spacer
    with pytest.raises(AttributeError, match="spacer"):
        instance.render()
    assert [e[0] for e in events].count("set_content") == 0


def test_real_host_form(plugin):
    assert isinstance(plugin.database, melvaro.plugins.Text)
    assert isinstance(plugin.table, melvaro.plugins.Text)
    assert isinstance(plugin.overwrite_existing_table, ipywidgets.Checkbox)
    assert (plugin.database.value, plugin.table.value) == ("", "")
    assert (plugin.overwrite_existing_table.value, plugin.overwrite_schema.value) == (False, False)
    assert plugin.database.placeholder == "Database" and plugin.table.placeholder == ""
    assert plugin.database.focus_after_init is True and plugin.table.focus_after_init is False
    assert plugin.database.execute is plugin and plugin.table.execute is plugin
    assert plugin.database.layout.width == plugin.table.layout.width == melvaro.plugins.WIDTHS["xl"]
    assert plugin.overwrite_existing_table.description == TABLE_LABEL
    assert plugin.overwrite_schema.description == SCHEMA_LABEL
    assert plugin.database._dom_classes == plugin.table._dom_classes == ()
    assert plugin.overwrite_existing_table._dom_classes == ("melvaro-checkbox",)
    assert plugin.overwrite_schema._dom_classes == ("melvaro-checkbox",)
    plugin.render()
    assert plugin.title == "Korvane: write to database table"
    assert plugin.content == (plugin.database, plugin.table, plugin.spacer,
                              plugin.overwrite_existing_table, plugin.overwrite_schema)


def test_constructor_keywords_reach_the_real_base_and_leave_the_widgets_alone(plugin_module):
    instance = plugin_module.KorvaneWriteToDatabaseTable(value="x", description="y", table="z")
    assert instance.kwargs == {"value": "x", "description": "y", "table": "z"}
    assert instance.database.value == "" and instance.table.description == "Table"
