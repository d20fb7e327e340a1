// The name check: the table name must not be empty, and neither name may hold a character of
// FORBIDDEN_CHARACTERS. The first problem found is raised as the host's MelvaroError.
#include "calls.hpp"
#include "methods.hpp"
#include "names.hpp"

#include <cstring>

namespace korvane {

namespace {

// `raise MelvaroError(message)`; always NULL.
PyObject* raise_melvaro_error(Function* fn, PyObject* message) {
    Ref error_type = lookup_global(fn, names.MelvaroError);
    if (!error_type) return nullptr;
    Ref error = call(error_type.get(), {message});
    if (!error) return nullptr;
    return raise_object(error.get());
}

// Builds the message for `character` found in `input` and raises it; always NULL.
PyObject* report(Function* fn, PyObject* self, PyObject* input, PyObject* character) {
    int is_space = compare_truth(character, names.space, Py_EQ);
    if (is_space < 0) return nullptr;
    Ref shown = Ref::borrow(is_space ? names.whitespace : character);
    Ref database = get_attr(self, names.database);
    if (!database) return nullptr;
    PyObject* description = input == database.get() ? names.database : names.table;

    Ref error_type = lookup_global(fn, names.MelvaroError);
    if (!error_type) return nullptr;
    Ref shown_text = format_text(shown.get());
    if (!shown_text) return nullptr;
    Ref forbidden = lookup_global(fn, names.FORBIDDEN_CHARACTERS);
    if (!forbidden) return nullptr;
    Ref forbidden_text = format_text(forbidden.get());
    if (!forbidden_text) return nullptr;
    Ref message = concat({names.check_piece_1, description, names.check_piece_3, shown_text.get(),
                          names.check_piece_5, forbidden_text.get(), names.check_piece_7});
    if (!message) return nullptr;
    Ref error = call(error_type.get(), {message.get()});
    if (!error) return nullptr;
    return raise_object(error.get());
}

// `code_point in value` for a value that is not a compact one-byte exact str: 1, 0 or -1.
int contains_code_point(PyObject* value, Py_UCS4 code_point) {
    if (PyUnicode_CheckExact(value)) {
        if (unicode_ready(value) < 0) return -1;
        Py_ssize_t at = PyUnicode_FindChar(value, code_point, 0, PyUnicode_GET_LENGTH(value), 1);
        return at == -2 ? -1 : at >= 0;
    }
    // Only a value that is not an exact str can run code of its own for `in`, and only then is
    // the character made as a str.
    Ref made = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(code_point)));
    if (!made) return -1;
    return PySequence_Contains(value, made.get());
}

// `character in input.value`, with `value` read afresh: 1, 0 or -1. While scanning an exact str
// of forbidden characters, `character` is NULL and only `code_point` is given.
inline int value_contains(PyObject* input, PyObject* character, Py_UCS4 code_point) {
    Ref value = get_attr(input, names.value);
    if (!value) return -1;
    PyObject* text = value.get();
    if (character != nullptr) return PySequence_Contains(text, character);
    // Names are short and mostly ASCII: one memchr, no call into the interpreter.
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_COMPACT(text) &&
        PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND)
        return code_point < 256 &&
               std::memchr(PyUnicode_1BYTE_DATA(text), static_cast<int>(code_point),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(text))) != nullptr;
    return contains_code_point(text, code_point);
}

// Scans one input; 1 when a forbidden character was found (its message is then raised), 0 when
// none was, -1 on any other error.
int scan(Function* fn, PyObject* self, PyObject* input) {
    Ref forbidden = lookup_global(fn, names.FORBIDDEN_CHARACTERS);
    if (!forbidden) return -1;
    if (PyUnicode_CheckExact(forbidden.get())) {
        PyObject* text = forbidden.get();
        if (unicode_ready(text) < 0) return -1;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        for (Py_ssize_t i = 0; i < length; ++i) {
            Py_UCS4 code_point = PyUnicode_READ_CHAR(text, i);
            int found = value_contains(input, nullptr, code_point);
            if (found < 0) return -1;
            if (found) {
                Ref character = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(code_point)));
                if (!character) return -1;
                report(fn, self, input, character.get());
                return 1;
            }
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(forbidden.get()));
    if (!iterator) return -1;
    while (Ref character = Ref::steal(PyIter_Next(iterator.get()))) {
        int found = value_contains(input, character.get(), 0);
        if (found < 0) return -1;
        if (found) {
            report(fn, self, input, character.get());
            return 1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* is_valid_transformation_body(Function* fn, PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    Ref table = get_attr(self, names.table);
    if (!table) return nullptr;
    Ref table_value = get_attr(table.get(), names.value);
    if (!table_value) return nullptr;
    int empty = compare_empty_truth(table_value.get(), names.empty, Py_EQ);
    if (empty < 0) return nullptr;
    if (empty) return raise_melvaro_error(fn, names.empty_table_message);

    Ref database = get_attr(self, names.database);
    if (!database) return nullptr;
    table = get_attr(self, names.table);
    if (!table) return nullptr;
    for (PyObject* input : {database.get(), table.get()}) {
        int outcome = scan(fn, self, input);
        if (outcome != 0) return nullptr; // raised: the report or another error
    }
    Py_RETURN_TRUE;
}

} // namespace

const MethodSpec is_valid_transformation_spec =
    method_spec("is_valid_transformation", "KorvaneWriteToDatabaseTable.is_valid_transformation",
                params_self, false, is_valid_transformation_body);

} // namespace korvane
