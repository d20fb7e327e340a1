"""A plain Python model of the plug-in's rules, used as the reference in differential tests.

It follows the same steps in the same order as the module (each widget value and each
exception text is read afresh where the module reads it), so that objects that change
between reads or raise on a read give the same outcome in both.
"""
import re

FORBIDDEN_CHARACTERS = "?! \"'-%$&\\<\\>\\/§`*+#;:.^"
OVERWRITE_TABLE_LABEL = "Overwrite table if it already exists"
OVERWRITE_SCHEMA_LABEL = "Overwrite existing table schema"

EMPTY_TABLE_MESSAGE = "The table name is empty. Please enter the name of the table"

_I20 = "\n" + " " * 20
_I16 = "\n" + " " * 16


def forbidden_message(input_description, character, forbidden=FORBIDDEN_CHARACTERS):
    if character == " ":
        character = "whitespace"
    return (
        _I20 + "The "
        + input_description
        + " name contains a <b>"
        + character
        + "</b> character. This is not allowed.<br>" + _I20
        + "Please remove the character and make sure that neither the Database nor the Table "
        "name contain any of the following characters:<br>" + _I20 + "<b>"
        + forbidden
        + "</b>" + _I20
    )


MESSAGE_NO_SPARK = (
    "It seems like you are not within Korvane. This feature only works within the Korvane platform."
)
MESSAGE_NO_DATABASE = (
    "It seems like the database does not exist yet.<br>" + _I16
    + "Please write to a database that already exists or create a new database."
)
MESSAGE_TABLE_EXISTS_HEAD = (
    "The table already exists. If you want to overwrite the existing table, please select the <b>"
)
MESSAGE_TABLE_EXISTS_TAIL = "</b> option."
MESSAGE_INVALID_COLUMNS = (
    "There are invalid characters e.g. \" ,;{}()\\n\\t=\" in the column names.<br>" + _I16
    + "Please remove the invalid characters via renaming the column names.<br>" + _I16
    + "<br>" + _I16
    + "If you are interested in the Private Preview of arbitrary column name support in Delta "
    "tables please contact Korvane."
)
MESSAGE_SCHEMA_HEAD = (
    "The existing table has a different schema than your current table.<br>" + _I16
    + "If you want to overwrite the schema, please select the <b>"
)
MESSAGE_SCHEMA_MIDDLE = (
    "</b> option.<br>" + _I16 + "<br>" + _I16 + "<br>" + _I16
    + "<b>You can compare the schemas as part of the following error message:</b>" + _I16
)

TABLE_EXISTS_PATTERN = "Table(.+)already exists"


def escape_html(text):
    # The exception text is shown inside HTML: only the three characters that can start
    # markup or an entity are replaced.
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Rejected(Exception):
    """The check refused the names; ``message`` is what MelvaroError is raised with."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def check(plugin, forbidden=FORBIDDEN_CHARACTERS):
    """is_valid_transformation: True, or raises Rejected with the message."""
    if plugin.table.value == "":
        raise Rejected(EMPTY_TABLE_MESSAGE)
    for widget in (plugin.database, plugin.table):
        for character in forbidden:
            if character in widget.value:
                description = "database" if widget is plugin.database else "table"
                raise Rejected(forbidden_message(description, character, forbidden))
    return True


def check_names(database, table):
    """The check on two plain strings: None when accepted, else the message."""
    if table == "":
        return EMPTY_TABLE_MESSAGE
    for description, name in (("database", database), ("table", table)):
        for character in FORBIDDEN_CHARACTERS:
            if character in name:
                return forbidden_message(description, character)
    return None


def code(plugin, df_old="df"):
    """get_code."""
    overwrite = '.mode("overwrite")' if plugin.overwrite_existing_table.value else ""
    merge_schema = '.option("mergeSchema", "true")' if plugin.overwrite_schema.value else ""
    if plugin.database.value != "":
        database_prefix = format(plugin.database.value, "") + "."
    else:
        database_prefix = ""
    return (
        "spark.createDataFrame(" + format(df_old, "") + ").write" + overwrite + merge_schema
        + '.saveAsTable("' + database_prefix + format(plugin.table.value, "") + '")'
    )


def code_for(database, table, overwrite_table=False, overwrite_schema=False, df_old="df"):
    overwrite = '.mode("overwrite")' if overwrite_table else ""
    merge_schema = '.option("mergeSchema", "true")' if overwrite_schema else ""
    prefix = database + "." if database != "" else ""
    return (
        "spark.createDataFrame(" + df_old + ").write" + overwrite + merge_schema
        + '.saveAsTable("' + prefix + table + '")'
    )


# Rules recognising newer Spark texts that the module tries after the five rules above;
# each is (predicate on the text, message). Kept in step with the module, with a sample
# text for each in EXTRA_TEXTS as (name, text).
EXTRA_RULES = [
    (lambda text: "[SCHEMA_NOT_FOUND]" in text, MESSAGE_NO_DATABASE),
    (lambda text: "[TABLE_OR_VIEW_ALREADY_EXISTS]" in text,
     MESSAGE_TABLE_EXISTS_HEAD + OVERWRITE_TABLE_LABEL + MESSAGE_TABLE_EXISTS_TAIL),
]
EXTRA_TEXTS = [
    ("Spark 3.4 schema not found",
     "[SCHEMA_NOT_FOUND] The schema `nope` cannot be found. Verify the spelling."),
    ("Spark 3.4 table exists",
     "[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table or view `default`.`t` because it already exists."),
]


def translate(exception):
    """get_exception_message: the message of the first rule that holds, or None.

    Returns the message text rather than a notification; ``str`` is called on the
    exception exactly where the module calls it.
    """
    if "'spark' is not defined" in str(exception):
        return MESSAGE_NO_SPARK
    if "Database" in str(exception) and "not found" in str(exception):
        return MESSAGE_NO_DATABASE
    if re.compile(TABLE_EXISTS_PATTERN).match(str(exception)):
        return MESSAGE_TABLE_EXISTS_HEAD + OVERWRITE_TABLE_LABEL + MESSAGE_TABLE_EXISTS_TAIL
    if "Found invalid character" in str(exception) and "in the column names" in str(exception):
        return MESSAGE_INVALID_COLUMNS
    if "A schema mismatch detected when writing to the Delta table" in str(exception):
        return (
            MESSAGE_SCHEMA_HEAD + OVERWRITE_SCHEMA_LABEL + MESSAGE_SCHEMA_MIDDLE
            + escape_html(format(str(exception), ""))
        )
    for predicate, message in EXTRA_RULES:
        if predicate(str(exception)):
            return message
    return None


def translate_text(text):
    return translate(_Text(text))


class _Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text
