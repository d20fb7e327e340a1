# Checked with mypy --strict against the installed stub: the host's use of the plug-in.
from typing import Any, Literal, assert_type

from melvaro.transformation_plugins import korvane_write_to_database_table as module
from melvaro.transformation_plugins.korvane_write_to_database_table import (
    KorvaneWriteToDatabaseTable)

assert_type(module.FORBIDDEN_CHARACTERS, str)
assert_type(module.OVERWRITE_TABLE_LABEL, str)
assert_type(module.OVERWRITE_SCHEMA_LABEL, str)
assert_type(KorvaneWriteToDatabaseTable.name, str)
assert_type(KorvaneWriteToDatabaseTable.description, str)

plugin = KorvaneWriteToDatabaseTable(df_name="df", anything=1)
assert_type(plugin.render(), None)
assert_type(plugin.is_valid_transformation(), Literal[True])
assert_type(plugin.get_code(), str)
assert_type(plugin.get_exception_message(NameError("name 'spark' is not defined")), Any)
assert_type(plugin.get_exception_message(exception=ValueError()), Any)
