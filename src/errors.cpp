// Error translation: the text of an exception raised by the generated line is matched against
// the known situations; the first that fits gives an "error" notification, none gives None.
#include "calls.hpp"
#include "methods.hpp"
#include "names.hpp"

namespace korvane {

namespace {

// `str(exception)`.
Ref exception_text(PyObject* exception) {
    return Ref::steal(PyObject_Str(exception));
}

// `needle in str(exception)`, with the text made afresh: 1, 0 or -1.
int text_contains(PyObject* exception, PyObject* needle) {
    Ref text = exception_text(exception);
    if (!text) return -1;
    // A str subclass may define its own `in`.
    if (PyUnicode_CheckExact(text.get())) return PyUnicode_Contains(text.get(), needle);
    return PySequence_Contains(text.get(), needle);
}

// Both needles, the second tested only when the first is there: 1, 0 or -1.
int text_contains_both(PyObject* exception, PyObject* first, PyObject* second) {
    int found = text_contains(exception, first);
    return found == 1 ? text_contains(exception, second) : found;
}

// `re.compile("Table(.+)already exists").match(str(exception))`, for truth: 1, 0 or -1.
int table_exists_match(Function* fn, PyObject* exception) {
    Ref re = lookup_global(fn, names.re);
    if (!re) return -1;
    Ref compile = get_attr(re.get(), names.compile);
    if (!compile) return -1;
    Ref pattern = call(compile.get(), {names.rule_table_pattern});
    if (!pattern) return -1;
    Method match = Method::load(pattern.get(), names.match);
    if (!match) return -1;
    Ref text = exception_text(exception);
    if (!text) return -1;
    PyObject* stack[] = {nullptr, text.get()};
    Ref result = match.call(stack, 1);
    return result ? truth(result.get()) : -1;
}

// `notification(message, type="error")` with `notification` already looked up.
PyObject* notify_with(PyObject* notification, PyObject* message) {
    return call(notification, {message, names.error}, names.kw_type).release();
}

PyObject* notify(Function* fn, PyObject* message) {
    Ref notification = lookup_global(fn, names.notification);
    if (!notification) return nullptr;
    return notify_with(notification.get(), message);
}

// The label of a checkbox as the message names it.
Ref label_text(Function* fn, PyObject* label_name) {
    Ref label = lookup_global(fn, label_name);
    if (!label) return {};
    return format_text(label.get());
}

PyObject* table_exists_message(Function* fn) {
    Ref notification = lookup_global(fn, names.notification);
    if (!notification) return nullptr;
    Ref label = label_text(fn, names.OVERWRITE_TABLE_LABEL);
    if (!label) return nullptr;
    Ref message = concat({names.message_table_exists_1, label.get(), names.message_table_exists_3});
    if (!message) return nullptr;
    return notify_with(notification.get(), message.get());
}

// A Spark Connect server (by default) appends the whole Java stack to its error texts, after a
// blank line and "JVM stacktrace:". The user needs the schemas above it, not a hundred frames.
Ref without_jvm_stack(PyObject* text) {
    Py_ssize_t at = PyUnicode_Find(text, names.jvm_stacktrace_marker, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) return {};
    if (at < 0) return Ref::borrow(text);
    return Ref::steal(PyUnicode_Substring(text, 0, at));
}

// The schema message quotes the engine's text, which carries names and types from the user's
// data (`array<string>` and the like): it is inserted HTML-escaped so that it shows as written.
PyObject* schema_mismatch_message(Function* fn, PyObject* exception) {
    Ref notification = lookup_global(fn, names.notification);
    if (!notification) return nullptr;
    Ref label = label_text(fn, names.OVERWRITE_SCHEMA_LABEL);
    if (!label) return nullptr;
    Ref text = exception_text(exception);
    if (!text) return nullptr;
    Ref formatted = format_text(text.get());
    if (!formatted) return nullptr;
    Ref shown = without_jvm_stack(formatted.get());
    if (!shown) return nullptr;
    Ref escaped = html_escape(shown.get());
    if (!escaped) return nullptr;
    Ref message =
        concat({names.message_schema_1, label.get(), names.message_schema_3, escaped.get()});
    if (!message) return nullptr;
    return notify_with(notification.get(), message.get());
}

PyObject* get_exception_message_body(Function* fn, PyObject* const* params, PyObject*) {
    PyObject* exception = params[1];
    int holds;

    if ((holds = text_contains(exception, names.rule_no_spark)) != 0)
        return holds < 0 ? nullptr : notify(fn, names.message_no_spark);
    if ((holds = text_contains_both(exception, names.rule_database, names.rule_not_found)) != 0)
        return holds < 0 ? nullptr : notify(fn, names.message_no_database);
    if ((holds = table_exists_match(fn, exception)) != 0)
        return holds < 0 ? nullptr : table_exists_message(fn);
    if ((holds = text_contains_both(exception, names.rule_invalid_character,
                                    names.rule_column_names)) != 0)
        return holds < 0 ? nullptr : notify(fn, names.message_invalid_columns);
    if ((holds = text_contains(exception, names.rule_schema_mismatch)) != 0)
        return holds < 0 ? nullptr : schema_mismatch_message(fn, exception);

    // Spark 3.4 and later report these two situations with error classes instead of the texts
    // above; they are tried only after the five rules, so the older texts still decide first.
    if ((holds = text_contains(exception, names.rule_schema_not_found)) != 0)
        return holds < 0 ? nullptr : notify(fn, names.message_no_database);
    if ((holds = text_contains(exception, names.rule_table_exists)) != 0)
        return holds < 0 ? nullptr : table_exists_message(fn);
    Py_RETURN_NONE;
}

} // namespace

const MethodSpec get_exception_message_spec =
    method_spec("get_exception_message", "KorvaneWriteToDatabaseTable.get_exception_message",
                params_self_exception, false, get_exception_message_body);

} // namespace korvane
