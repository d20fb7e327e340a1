// Strings and tuples the module uses on every call, created once per process and never freed:
// the methods then compare and look up names without making temporaries.
#pragma once

#include <Python.h>

namespace korvane {

// Interned identifiers: attribute, global and keyword names.
#define KORVANE_IDENTIFIERS(X)                                                                     \
    X(self)                                                                                        \
    X(exception)                                                                                   \
    X(kwargs)                                                                                      \
    X(value)                                                                                       \
    X(database)                                                                                    \
    X(table)                                                                                       \
    X(overwrite_existing_table)                                                                    \
    X(overwrite_schema)                                                                            \
    X(set_title)                                                                                   \
    X(set_content)                                                                                 \
    X(spacer)                                                                                      \
    X(add_class)                                                                                   \
    X(Checkbox)                                                                                    \
    X(compile)                                                                                     \
    X(match)                                                                                       \
    X(description)                                                                                 \
    X(placeholder)                                                                                 \
    X(focus_after_init)                                                                            \
    X(width)                                                                                       \
    X(execute)                                                                                     \
    X(type)                                                                                        \
    X(name)                                                                                        \
    X(loader)                                                                                      \
    X(origin)                                                                                      \
    X(parent)                                                                                      \
    X(submodule_search_locations)                                                                  \
    X(re)                                                                                          \
    X(widgets)                                                                                     \
    X(TransformationPlugin)                                                                        \
    X(DF_OLD)                                                                                      \
    X(Text)                                                                                        \
    X(MelvaroError)                                                                                \
    X(notification)                                                                                \
    X(FORBIDDEN_CHARACTERS)                                                                        \
    X(OVERWRITE_TABLE_LABEL)                                                                       \
    X(OVERWRITE_SCHEMA_LABEL)                                                                      \
    X(KorvaneWriteToDatabaseTable)                                                                 \
    X(ipywidgets)                                                                                  \
    X(inspect)                                                                                     \
    X(Parameter)                                                                                   \
    X(Signature)                                                                                   \
    X(POSITIONAL_OR_KEYWORD)                                                                       \
    X(VAR_KEYWORD)                                                                                 \
    X(__init__)                                                                                    \
    X(__prepare__)                                                                                 \
    X(__import__)                                                                                  \
    X(__builtins__)                                                                                \
    X(__name__)                                                                                    \
    X(__loader__)                                                                                  \
    X(__file__)                                                                                    \
    X(__package__)                                                                                 \
    X(__path__)                                                                                    \
    X(__module__)                                                                                  \
    X(__qualname__)                                                                                \
    X(__signature__)

// Other fixed texts: (member, UTF-8 value).
#define KORVANE_TEXTS(X)                                                                           \
    X(empty, "")                                                                                   \
    X(space, " ")                                                                                  \
    X(dot, ".")                                                                                    \
    X(whitespace, "whitespace")                                                                    \
    X(error, "error")                                                                              \
    X(xl, "xl")                                                                                    \
    X(checkbox_class, "melvaro-checkbox")                                                          \
    X(melvaro_plugins, "melvaro.plugins")                                                          \
    X(melvaro_helper, "melvaro.helper")                                                            \
    X(full_module_name, "melvaro.transformation_plugins.korvane_write_to_database_table")          \
    X(class_name, "KorvaneWriteToDatabaseTable")                                                   \
    X(plugin_name, "Korvane: write to database table")                                             \
    X(plugin_description, "Export your table to a Korvane database table")                         \
    X(forbidden_characters, "?! \"'-%$&\\<\\>\\/\xC2\xA7`*+#;:.^")                                 \
    X(overwrite_table_label, "Overwrite table if it already exists")                               \
    X(overwrite_schema_label, "Overwrite existing table schema")                                   \
    X(database_description, "Database - leave empty for default database")                         \
    X(database_placeholder, "Database")                                                            \
    X(table_description, "Table")                                                                  \
    X(title, "Korvane: write to database table")                                                   \
    X(empty_table_message, "The table name is empty. Please enter the name of the table")          \
    X(check_piece_1, "\n                    The ")                                                 \
    X(check_piece_3, " name contains a <b>")                                                       \
    X(check_piece_5, "</b> character. This is not allowed.<br>\n                    Please "       \
                     "remove the character and make sure that neither the Database nor the "       \
                     "Table name contain any of the following characters:<br>\n"                   \
                     "                    <b>")                                                    \
    X(check_piece_7, "</b>\n                    ")                                                 \
    X(code_start, "spark.createDataFrame(")                                                        \
    X(code_write, ").write")                                                                       \
    X(code_overwrite, ".mode(\"overwrite\")")                                                      \
    X(code_merge_schema, ".option(\"mergeSchema\", \"true\")")                                     \
    X(code_save, ".saveAsTable(\"")                                                                \
    X(code_end, "\")")                                                                             \
    X(rule_no_spark, "'spark' is not defined")                                                     \
    X(rule_database, "Database")                                                                   \
    X(rule_not_found, "not found")                                                                 \
    X(rule_table_pattern, "Table(.+)already exists")                                               \
    X(rule_invalid_character, "Found invalid character")                                           \
    X(rule_column_names, "in the column names")                                                    \
    X(rule_schema_mismatch, "A schema mismatch detected when writing to the Delta table")          \
    X(rule_schema_not_found, "[SCHEMA_NOT_FOUND]")                                                 \
    X(rule_table_exists, "[TABLE_OR_VIEW_ALREADY_EXISTS]")                                         \
    X(jvm_stacktrace_marker, "\n\nJVM stacktrace:")                                                \
    X(message_no_spark, "It seems like you are not within Korvane. This feature only works "       \
                        "within the Korvane platform.")                                            \
    X(message_no_database, "It seems like the database does not exist yet.<br>\n"                  \
                           "                Please write to a database that already exists or "    \
                           "create a new database.")                                               \
    X(message_table_exists_1, "The table already exists. If you want to overwrite the existing "   \
                              "table, please select the <b>")                                      \
    X(message_table_exists_3, "</b> option.")                                                      \
    X(message_invalid_columns,                                                                     \
      "There are invalid characters e.g. \" ,;{}()\\n\\t=\" in the column names.<br>\n"            \
      "                Please remove the invalid characters via renaming the column names.<br>\n"  \
      "                <br>\n"                                                                     \
      "                If you are interested in the Private Preview of arbitrary column name "     \
      "support in Delta tables please contact Korvane.")                                           \
    X(message_schema_1, "The existing table has a different schema than your current table.<br>\n" \
                        "                If you want to overwrite the schema, please select the "  \
                        "<b>")                                                                     \
    X(message_schema_3, "</b> option.<br>\n"                                                       \
                        "                <br>\n"                                                   \
                        "                <br>\n"                                                   \
                        "                <b>You can compare the schemas as part of the following " \
                        "error message:</b>\n"                                                     \
                        "                ")

// The global `names` has static storage, so its pointers start as null, which init_names() reads
// as "not made yet"; a local Names would start with indeterminate pointers. The members are plain
// pointers, not Ref, so no destructor calls Py_DECREF at process exit, when the interpreter may
// already be gone. A filled slot owns one reference and readers borrow it: code that gives a
// member away must first add a reference, as make_tuple does through new_ref, or the object could
// be freed while the slot still points to it. Copying the struct copies pointers without adding
// references.
struct Names {
// The same token serves twice: here it becomes the member name, and in init_names() it is turned
// into the string by #id. X(width) therefore gives the member `width` here and the call
// make_identifier(names.width, "width") there, so the two cannot drift apart. It also means that
// an entry has to be a valid C++ member name; a Python name that is a C++ keyword cannot go in
// this list and needs a member with a separate text. Renaming an entry changes the name looked up
// in Python, not just the C++ spelling.
#define KORVANE_DECLARE_IDENTIFIER(id) PyObject* id;
// The text is ignored here and used only by init_names(), so rewording it leaves the struct layout
// alone. Commas inside the quotes do not split the macro argument, and adjacent literals join into
// one text, but a comma between two literals would break the entry. The bytes \xC2\xA7 in
// forbidden_characters form one UTF-8 character; the escape ends there because the backtick after
// it is not a hex digit. Some texts are fragments that belong together: message_table_exists_1
// opens a <b> that message_table_exists_3 closes, so edit such pieces as a set.
#define KORVANE_DECLARE_TEXT(member, text) PyObject* member;
    // Each entry expands to a complete declaration with its own semicolon, which is why the lists
    // have no separators. Both lists land in one struct, so a member name may occur once across
    // the two, and a duplicate fails to compile; FORBIDDEN_CHARACTERS and forbidden_characters can
    // coexist because case differs. Equal text does not imply the same object:
    // KorvaneWriteToDatabaseTable is interned while class_name, with the same characters, is
    // created by PyUnicode_FromString, so compare these by content and not by pointer. A new list
    // entry needs no other edit, since init_names() expands the same lists.
    KORVANE_IDENTIFIERS(KORVANE_DECLARE_IDENTIFIER)
    KORVANE_TEXTS(KORVANE_DECLARE_TEXT)
#undef KORVANE_DECLARE_IDENTIFIER
#undef KORVANE_DECLARE_TEXT

    // Keyword-name tuples for the widget and notification calls, in the order the keywords go.
    PyObject*
        kw_database_field;    // description, placeholder, value, focus_after_init, width, execute
    // Names and values pair up by position, so a caller's values have to follow this exact order.
    // The order differs from kw_database_field: `value` is at index 1 here but at index 2 there,
    // because this tuple has no placeholder, and `width` follows directly since focus_after_init
    // is absent too. An array of values laid out for one tuple therefore does not fit the other. A
    // change to the names has to be made in init_names() and at the calls that use the tuple
    // together.
    PyObject* kw_table_field; // description, value, width, execute
    // Here `value` comes before `description`, the reverse of the two field tuples. Values passed
    // in the field order would still match in number, so the mix-up would not show as a wrong
    // count: the label would arrive as `value` and the state as `description`. The strings are the
    // same objects as names.value and names.description, with the tuple holding a reference of its
    // own to each.
    PyObject* kw_checkbox;    // value, description
    // A single keyword still needs a tuple around it, because the names are passed as a tuple and
    // not as a bare string. The tuple is shared by all its users and must stay unmodified; a call
    // that needs a further keyword needs a tuple of its own, with a member here and a make_tuple
    // line in init_names(), as the tuples are not generated from the lists.
    PyObject* kw_type;        // type
    // Built from an empty item list: PyTuple_New(0) returns a real object, the fill loop runs zero
    // times, and the slot ends up non-null, so "empty" is distinct from "not made yet".
    // init_names() creates it last and returns at the first failure, so this slot is set only
    // after every other member has been set. A new tuple added after it in that chain would end
    // that property.
    PyObject* empty_tuple;
};

// Filled by init_names(); valid once it has returned 0.
extern Names names;

// Creates whatever is still missing; returns -1 with an exception set on failure.
int init_names();

} // namespace korvane
