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

// `re.compile(pattern).match(str(exception))`, for truth: 1, 0 or -1.
int pattern_matches(Function* fn, PyObject* exception, PyObject* pattern_text) {
    Ref re = lookup_global(fn, names.re);
    if (!re) return -1;
    Ref compile = get_attr(re.get(), names.compile);
    if (!compile) return -1;
    Ref pattern = call(compile.get(), {pattern_text});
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

// What a rule looks for in `str(exception)`.
enum class Look {
    text,    // `first in text`
    both,    // `first in text and second in text`, the text made again for the second
    pattern, // `re.compile(first).match(text)`
};

// What the notification of a rule says.
enum class Says {
    fixed,           // `message`
    table_exists,    // the table message, naming the overwrite checkbox by its label
    schema_mismatch, // the schema message, quoting the exception's text
};

struct Rule {
    Look look;
    PyObject* Names::*first;
    PyObject* Names::*second;
    Says says;
    PyObject* Names::*message;
};

// Tried in this order; the first that holds gives the notification. Spark 3.4 and later report
// two situations with error classes instead of the older texts: those rules come last, so that
// the older texts still decide first.
constexpr Rule rules[] = {
    {Look::text, &Names::rule_no_spark, nullptr, Says::fixed, &Names::message_no_spark},
    {Look::both, &Names::rule_database, &Names::rule_not_found, Says::fixed,
     &Names::message_no_database},
    {Look::pattern, &Names::rule_table_pattern, nullptr, Says::table_exists, nullptr},
    {Look::both, &Names::rule_invalid_character, &Names::rule_column_names, Says::fixed,
     &Names::message_invalid_columns},
    {Look::text, &Names::rule_schema_mismatch, nullptr, Says::schema_mismatch, nullptr},
    {Look::text, &Names::rule_schema_not_found, nullptr, Says::fixed, &Names::message_no_database},
    {Look::text, &Names::rule_table_exists, nullptr, Says::table_exists, nullptr},
};

// Whether `rule` holds for `exception`: 1, 0 or -1.
int holds(Function* fn, PyObject* exception, const Rule& rule) {
    switch (rule.look) {
    case Look::text:
        return text_contains(exception, names.*rule.first);
    case Look::both: {
        int found = text_contains(exception, names.*rule.first);
        return found == 1 ? text_contains(exception, names.*rule.second) : found;
    }
    case Look::pattern:
        return pattern_matches(fn, exception, names.*rule.first);
    }
    return 0;
}

PyObject* says(Function* fn, PyObject* exception, const Rule& rule) {
    switch (rule.says) {
    case Says::fixed:
        return notify(fn, names.*rule.message);
    case Says::table_exists:
        return table_exists_message(fn);
    case Says::schema_mismatch:
        return schema_mismatch_message(fn, exception);
    }
    return nullptr;
}

PyObject* get_exception_message_body(Function* fn, PyObject* const* params, PyObject*) {
    PyObject* exception = params[1];
    // Unrolled, each rule's kinds are constants: the table costs what the chain of tests did.
#pragma GCC unroll 8
    for (const Rule& rule : rules) {
        int found = holds(fn, exception, rule);
        if (found < 0) return nullptr;
        if (found) return says(fn, exception, rule);
    }
    Py_RETURN_NONE;
}

} // namespace

const MethodSpec get_exception_message_spec =
    method_spec("get_exception_message", "KorvaneWriteToDatabaseTable.get_exception_message",
                params_self_exception, false, get_exception_message_body);

} // namespace korvane
