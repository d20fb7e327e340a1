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

// What reading `obj.name` found, when the read could be done as the interpreter's own method
// call does it (see Method::load): 1 for a function on the type that binds as a method (called
// then with obj first, no bound method made), 2 for a value in the instance dict, 0 when the read
// must go through the type's getattro, -1 on error. `found` holds the new reference.
int find_method_on_type(PyObject* obj, PyObject* name, Ref& found);
inline int find_method(PyObject* obj, PyObject* name, Ref& found) {
    PyTypeObject* type = Py_TYPE(obj);
    // Only the generic read is known to run no code of the type's own before the descriptor is
    // found (a __getattribute__ or __getattr__ replaces it); a negative dict offset (managed
    // dicts from 3.11 among them) needs the object's layout.
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset < 0) return 0;
    return find_method_on_type(obj, name, found);
}

// `obj.name` read for a later call `obj.name(...)`: read at load(), as the expression reads it
// before its arguments. When the attribute is a plain method found on the type and the instance
// dict does not shadow it, the function itself is kept and called with obj first, as the
// interpreter does: the same function runs, and no bound method is made.
class Method {
  public:
    static Method load(PyObject* obj, PyObject* name) {
        Method method;
        int how = find_method(obj, name, method.callable_);
        if (how == 1)
            method.self_ = Ref::borrow(obj);
        else if (how == 0)
            method.callable_ = get_attr(obj, name);
        return method;
    }
    explicit operator bool() const noexcept { return static_cast<bool>(callable_); }

    // The call with `n` positional arguments at stack[1..n]; stack[0] is free for the callee to
    // borrow (a bound method puts its `self` there, and so does an unbound call). A new reference
    // or NULL.
    Ref call(PyObject** stack, size_t n) const {
        if (self_) {
            stack[0] = self_.get();
            return Ref::steal(KORVANE_CALL_KW(callable_.get(), stack, n + 1, nullptr));
        }
        return Ref::steal(
            KORVANE_CALL_KW(callable_.get(), stack + 1, n | KORVANE_ARGS_OFFSET, nullptr));
    }

  private:
    Ref callable_;
    Ref self_; // set when callable_ is the type's function, unbound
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
