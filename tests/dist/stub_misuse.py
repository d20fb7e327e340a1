# Each marked line must give mypy the error quoted after "expect:", and no other line any error.
from melvaro.transformation_plugins.korvane_write_to_database_table import (
    KorvaneWriteToDatabaseTable)

plugin = KorvaneWriteToDatabaseTable("positional")  # expect: Too many arguments for "KorvaneWriteToDatabaseTable"
plugin.render(True)  # expect: Too many arguments for "render"
plugin.get_code(table="people")  # expect: Unexpected keyword argument "table"
plugin.get_exception_message()  # expect: Missing positional argument "exception"
plugin.get_exception_message(error=None)  # expect: Unexpected keyword argument "error"
count: int = plugin.get_code()  # expect: Incompatible types in assignment
label: bytes = KorvaneWriteToDatabaseTable.name  # expect: Incompatible types in assignment
result: None = plugin.is_valid_transformation()  # expect: Incompatible types in assignment
