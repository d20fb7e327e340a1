// Small building blocks for the methods: each does what one Python expression does, with the
// same lookups, calls and exceptions.
#pragma once

#include "compat.hpp"
#include "function.hpp"
#include "ref.hpp"

#include <cstdint>
#include <initializer_list>

namespace korvane {

#if KORVANE_DICT_VERSIONS
// The last value found in the globals for a name, with the version of the globals it was found
// in. While that version is current the dict has not changed since, so a lookup would find the
// same object: rebinding, deleting or adding any module global gives the dict a new version.
struct CachedGlobal {
    PyObject* name;    // interned; compared by identity
    PyObject* globals; // the dict it was found in
    uint64_t version;
    PyObject* value; // borrowed: the dict holds it while the version is current
};

// Open addressing on the name's address; the methods read about ten names, so a name's slot is
// nearly always found at the first or second probe and is then kept.
extern CachedGlobal global_cache[32];
CachedGlobal& cache_slot(PyObject* name);

inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// The lookup past the name's first slot, refreshing the cache.
Ref lookup_global_slow(const Function* fn, PyObject* name);

// A module-level name as a function body sees it: the module's globals, then the built-ins.
inline Ref lookup_global(const Function* fn, PyObject* name) {
#if KORVANE_DICT_VERSIONS
    PyObject* globals = fn->globals;
    const uintptr_t h = reinterpret_cast<uintptr_t>(name) >> 4;
    for (uintptr_t probe = 0; probe < 2; ++probe) {
        const CachedGlobal& slot = global_cache[(h + probe) & 31];
        if (slot.name == name) {
            if (slot.globals == globals && slot.version == dict_version(globals))
                return Ref::borrow(slot.value);
            break;
        }
    }
#endif
    return lookup_global_slow(fn, name);
}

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

// `obj.name` looked up for a later call `obj.name(...)`. The attribute is read at load(), as the
// expression reads it before its arguments; the call then skips the bound method when the
// interpreter allows it.
class Method {
  public:
    static Method load(PyObject* obj, PyObject* name);
    explicit operator bool() const noexcept { return static_cast<bool>(callable_); }

    // The call with `n` positional arguments at stack[1..n]; stack[0] is free for `obj` (or for
    // the callee to borrow). A new reference or NULL.
    Ref call(PyObject** stack, size_t n) const {
        if (self_ != nullptr) {
            stack[0] = self_;
            return Ref::steal(KORVANE_CALL_KW(callable_.get(), stack, n + 1, nullptr));
        }
        return Ref::steal(
            KORVANE_CALL_KW(callable_.get(), stack + 1, n | KORVANE_ARGS_OFFSET, nullptr));
    }

  private:
    Ref callable_;
    PyObject* self_ = nullptr; // set when callable_ is unbound and needs `obj` first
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
