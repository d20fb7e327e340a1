// Small building blocks for the methods: each does what one Python expression does, with the
// same lookups, calls and exceptions.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace korvane {

struct Function;

// A module-level name as a function body sees it: the module's globals, then the built-ins.
Ref lookup_global(const Function* fn, PyObject* name);

// `obj.name`
inline Ref get_attr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// `obj.name = value`
inline int set_attr(PyObject* obj, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(obj, name, value);
}

// `callable(*args, **dict(zip(kwnames, trailing args)))`; kwnames may be NULL.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t nargs = args.size() - static_cast<size_t>(nkw);
    return Ref::steal(
        KORVANE_CALL_KW(callable, const_cast<PyObject**>(args.begin()), nargs, kwnames));
}

// `callable(**kwargs)`; kwargs is a dict.
Ref call_with_dict(PyObject* callable, PyObject* kwargs);

// `obj.name(arg)` with its result dropped; -1 on error.
int call_method_dropping(PyObject* obj, PyObject* name, PyObject* arg);

// The text of a value as an f-string or format(value, "") gives it.
inline Ref format_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyObject_Format(value, nullptr));
}

// Python truth of `value`: 1, 0 or -1 on error.
inline int truth(PyObject* value) {
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    return PyObject_IsTrue(value);
}

// `a == b` or `a != b` evaluated for truth, as an `if` does: 1, 0 or -1.
int compare_truth(PyObject* a, PyObject* b, int op);

// Joins str pieces into one new str.
Ref concat(std::initializer_list<PyObject*> pieces);

// `raise obj` in a function body: instances are raised as they are, classes are instantiated,
// anything else is a TypeError. Always returns NULL.
PyObject* raise_object(PyObject* obj);

// `text` with &, < and > replaced by their HTML entities.
Ref html_escape(PyObject* text);

} // namespace korvane
