// Small building blocks for the methods: each does what one Python expression does, with the
// same lookups, calls and exceptions.
#pragma once

#include "compat.hpp"
#include "function.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace korvane {

// A module-level name as a function body sees it: the module's globals, then the built-ins.
Ref lookup_global(const Function* fn, PyObject* name);

// `obj.name`; `name` is always an exact str here, so the type's slot is called directly.
inline Ref get_attr(PyObject* obj, PyObject* name) {
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    return Ref::steal(getattro != nullptr ? getattro(obj, name) : PyObject_GetAttr(obj, name));
}

// `obj.name = value`; `name` is an interned str, so the type's slot is called directly.
inline int set_attr(PyObject* obj, PyObject* name, PyObject* value) {
    setattrofunc setattro = Py_TYPE(obj)->tp_setattro;
    return setattro != nullptr ? setattro(obj, name, value) : PyObject_SetAttr(obj, name, value);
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

// `obj.name` read for a later call `obj.name(...)`: read at load(), as the expression reads it
// before its arguments.
class Method {
  public:
    static Method load(PyObject* obj, PyObject* name) {
        Method method;
        method.callable_ = get_attr(obj, name);
        return method;
    }
    explicit operator bool() const noexcept { return static_cast<bool>(callable_); }

    // The call with `n` positional arguments at stack[1..n]; stack[0] is free for the callee to
    // borrow (a bound method puts its `self` there). A new reference or NULL.
    Ref call(PyObject** stack, size_t n) const {
        return Ref::steal(
            KORVANE_CALL_KW(callable_.get(), stack + 1, n | KORVANE_ARGS_OFFSET, nullptr));
    }

  private:
    Ref callable_;
};

// `obj.name(arg)` with its result dropped; -1 on error.
int call_method_dropping(PyObject* obj, PyObject* name, PyObject* arg);

// The text of a value as an f-string or format(value, "") gives it.
inline Ref format_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyObject_Format(value, nullptr));
}

// `a == b` or `a != b` evaluated for truth, as an `if` does: 1, 0 or -1.
int compare_truth(PyObject* a, PyObject* b, int op);

// `value == ""` (op Py_EQ) or `value != ""` (Py_NE) for truth, `empty` being "": 1, 0 or -1. An
// exact str equals "" exactly when it has no characters.
inline int compare_empty_truth(PyObject* value, PyObject* empty, int op) {
    if (PyUnicode_CheckExact(value)) {
        if (unicode_ready(value) < 0) return -1;
        return (PyUnicode_GET_LENGTH(value) == 0) == (op == Py_EQ);
    }
    return compare_truth(value, empty, op);
}

// Python truth of `value`: 1, 0 or -1 on error.
inline int truth(PyObject* value) {
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    return PyObject_IsTrue(value);
}

// Joins str pieces into one new str.
Ref concat(std::initializer_list<PyObject*> pieces);

// `raise obj` in a function body: instances are raised as they are, classes are instantiated,
// anything else is a TypeError. Always returns NULL.
PyObject* raise_object(PyObject* obj);

// `text` with &, < and > replaced by their HTML entities.
Ref html_escape(PyObject* text);

} // namespace korvane
