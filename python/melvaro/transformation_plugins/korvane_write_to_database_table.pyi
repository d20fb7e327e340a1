# Types of the extension module korvane_write_to_database_table, for editors and type checkers.
from typing import Any, ClassVar, Literal

import ipywidgets
from melvaro.plugins import Text, TransformationPlugin

# The characters that no database or table name may contain.
FORBIDDEN_CHARACTERS: str
# The checkbox labels; the notifications name the options by these.
OVERWRITE_TABLE_LABEL: str
OVERWRITE_SCHEMA_LABEL: str

class KorvaneWriteToDatabaseTable(TransformationPlugin):
    name: ClassVar[str]
    description: ClassVar[str]
    # The form, created by __init__: two host text fields and two ipywidgets checkboxes.
    database: Text
    table: Text
    overwrite_existing_table: ipywidgets.Checkbox
    overwrite_schema: ipywidgets.Checkbox
    def __init__(self, **kwargs: Any) -> None: ...
    # True, or raises the host's MelvaroError with an HTML message.
    def is_valid_transformation(self) -> Literal[True]: ...
    # The host's notification for the five known failures, None for any other exception.
    def get_exception_message(self, exception: object) -> Any: ...
    def render(self) -> None: ...
    # One line of PySpark that writes the host's data frame to the table.
    def get_code(self) -> str: ...
