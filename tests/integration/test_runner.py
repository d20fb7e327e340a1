"""The host's runner as a user meets it: the form's layout, the Run button and Enter in a field."""
import pandas as pd
import pytest

from melvaro.runner import PluginRunner

pytestmark = pytest.mark.spark

FRAME = pd.DataFrame({"id": [1, 2], "city": ["Lisbon", "Oslo"]})


def test_form_layout(spark, plugin_class):
    runner = PluginRunner(plugin_class, {"spark": spark}, df=FRAME)
    title, content, button, output, style = runner.widget.children

    assert "melvaro-title" in title._dom_classes
    assert title.value == runner.plugin.title
    assert "melvaro-content" in content._dom_classes
    plugin = runner.plugin
    assert content.children == (plugin.database, plugin.table, plugin.spacer,
                                 plugin.overwrite_existing_table, plugin.overwrite_schema)
    assert button.description == "Run" and "melvaro-run" in button._dom_classes
    assert "melvaro-output" in output._dom_classes and output.children == ()
    # The host's CSS rides along hidden: checkbox labels are not cut off.
    assert style.layout.display == "none" and ".melvaro-checkbox { width: auto; }" in style.value


def test_enter_in_a_field_and_the_run_button_both_run_the_plugin(spark, plugin_class, table_name):
    runner = PluginRunner(plugin_class, {"spark": spark}, df=FRAME)
    runner.plugin.table.value = table_name

    # What the browser sends when Enter is pressed in the table field.
    runner.plugin.table._handle_submit(runner.plugin.table, {"event": "submit"}, [])
    assert [n.type for n in runner.output.children] == ["success"]
    assert sorted(tuple(r) for r in spark.table(table_name).collect()) == [(1, "Lisbon"), (2, "Oslo")]

    runner.run_button.click()
    (shown,) = runner.output.children
    assert shown.type == "error" and shown.message.startswith("The table already exists.")


def test_the_user_namespace_is_left_alone(spark, plugin_class, table_name):
    mine = {"spark": spark, "df": "my own df"}
    runner = PluginRunner(plugin_class, mine, df=FRAME)
    runner.plugin.table.value = table_name

    assert runner.execute().status == "success"
    assert mine == {"spark": spark, "df": "my own df"}
    assert spark.table(table_name).count() == 2
