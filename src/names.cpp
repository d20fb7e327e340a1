/*
 * Fills one process-wide table of Python strings and tuples. init_names() runs through both name
 * lists, then builds the tuples from the finished strings. The helpers skip a slot that is already
 * set, so calling again after a failure resumes with the missing ones.
 */
#include "names.hpp"

#include "ref.hpp"

#include <initializer_list>

namespace korvane {

Names names;

namespace {

// Interning lets a lookup with the same interned name succeed on pointer identity before any text
// is compared.
int make_identifier(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot == nullptr ? -1 : 0;
}

int make_text(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_FromString(text);
    return slot == nullptr ? -1 : 0;
}

int make_tuple(PyObject*& slot, std::initializer_list<PyObject*> items) {
    if (slot != nullptr) return 0;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) return -1;
    Py_ssize_t i = 0;
    for (PyObject* item : items)
        PyTuple_SET_ITEM(tuple, i++, new_ref(item));
    // The slot is set only now, so a failed allocation leaves it null and a later call tries
    // again.
    slot = tuple;
    return 0;
}

} // namespace

int init_names() {
#define KORVANE_MAKE_IDENTIFIER(id)                                                                \
    if (make_identifier(names.id, #id) < 0) return -1;
#define KORVANE_MAKE_TEXT(member, text)                                                            \
    if (make_text(names.member, text) < 0) return -1;
    KORVANE_IDENTIFIERS(KORVANE_MAKE_IDENTIFIER)
    KORVANE_TEXTS(KORVANE_MAKE_TEXT)
#undef KORVANE_MAKE_IDENTIFIER
#undef KORVANE_MAKE_TEXT
    Names& n = names;
    // This must follow both lists: make_tuple takes a reference to each string, and new_ref does
    // not accept null. The || chain stops at the first failure, with its exception still set.
    if (make_tuple(n.kw_database_field, {n.description, n.placeholder, n.value, n.focus_after_init,
                                         n.width, n.execute}) < 0 ||
        make_tuple(n.kw_table_field, {n.description, n.value, n.width, n.execute}) < 0 ||
        make_tuple(n.kw_checkbox, {n.value, n.description}) < 0 ||
        make_tuple(n.kw_type, {n.type}) < 0 || make_tuple(n.empty_tuple, {}) < 0)
        return -1;
    return 0;
}

} // namespace korvane
