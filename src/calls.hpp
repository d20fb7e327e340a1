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
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

#if KORVANE_GLOBAL_CACHE
// The last value found in the globals for a name. Up to 3.11 it holds while the globals keep the
// version it was found in: rebinding, deleting or adding any module global gives the dict a new
// version. From 3.12 a dict watcher empties the entries of a dict before any change to it.
struct CachedGlobal {
    PyObject* name;    // interned; compared by identity
    PyObject* globals; // the dict it was found in
#if KORVANE_DICT_VERSIONS
    uint64_t version;
#endif
    PyObject* value; // borrowed: the dict holds it while the entry holds
};

// Open addressing on the name's address; the methods read about ten names, so a name's slot is
// nearly always found at the first or second probe and is then kept.
extern CachedGlobal global_cache[32];
CachedGlobal& cache_slot(PyObject* name);

inline bool global_entry_holds(const CachedGlobal& slot, PyObject* globals) {
#if KORVANE_DICT_VERSIONS
    return slot.globals == globals && slot.version == dict_version(globals);
#else
    return slot.globals == globals;
#endif
}
#endif

// The lookup past the name's first slot, refreshing the cache.
Ref lookup_global_slow(const Function* fn, PyObject* name);

// A module-level name as a function body sees it: the module's globals, then the built-ins.
inline Ref lookup_global(const Function* fn, PyObject* name) {
#if KORVANE_GLOBAL_CACHE
    PyObject* globals = fn->globals;
    const uintptr_t h = reinterpret_cast<uintptr_t>(name) >> 4;
    for (uintptr_t probe = 0; probe < 2; ++probe) {
        const CachedGlobal& slot = global_cache[(h + probe) & 31];
        if (slot.name == name) {
            if (global_entry_holds(slot, globals)) return Ref::borrow(slot.value);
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

// What `obj.name` resolved to at one call site, for the last type seen there: nothing on the
// type (the instance's __dict__ decides), a data descriptor (it decides), or another attribute
// (the instance's __dict__ first, then it). Kept while the type and its bases are unchanged, so
// that the read skips the lookup along the MRO; the instance's __dict__ and the descriptor are
// still consulted at every read. Only objects of static types are kept as `found`: those cannot
// turn into descriptors later; for another (a descriptor written in Python, say) the site keeps
// only that the generic read is to be used, so that the MRO is not searched again at each read.
struct AttrSite {
    enum Kind : unsigned char { kEmpty, kInstance, kData, kOther, kGeneric };
    PyTypeObject* type;
    PyObject* name;
    PyObject* found; // borrowed from a dict along the MRO, which holds it while the site holds
    Kind kind;
    bool has_dict; // instances carry a __dict__
    bool method;   // `found` may be called unbound with the instance first
#if KORVANE_TYPE_TAGS
    unsigned int tag;
#elif KORVANE_ATTR_CACHE
    // A dict's version is unique to one dict in one state, so equal versions along the MRO mean
    // the same types' dicts, unchanged.
    static constexpr int kMaxMro = 6;
    Py_ssize_t mro_length;
    uint64_t versions[kMaxMro];
#endif
};

#if KORVANE_ATTR_CACHE
// True while `site` describes `type`.
inline bool site_holds(const AttrSite& site, PyTypeObject* type, PyObject* name) {
    if (site.type != type || site.name != name) return false;
#if KORVANE_TYPE_TAGS
    return type_tag_holds(type, site.tag);
#else
    PyObject* mro = type->tp_mro;
    const Py_ssize_t n = site.mro_length;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict_version(dict) != site.versions[i]) return false;
    }
    return true;
#endif
}

// The item `name` of the instance's __dict__: 1 and `item` set (borrowed), 0 when absent, -1.
int instance_item_slow(PyObject* obj, PyObject* name, PyObject*& item);
inline int instance_item(PyObject* obj, PyObject* name, PyObject*& item) {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset <= 0) return instance_item_slow(obj, name, item);
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    if (dict == nullptr) return 0;
#if PY_VERSION_HEX < 0x03080000
    item = PyDict_GetItem(dict, name); // what 3.7's attribute lookup uses
    return item != nullptr;
#else
    item = PyDict_GetItemWithError(dict, name);
    return item != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}
#endif

// The generic read, and the site refreshed from the type afterwards.
Ref get_attr_slow(AttrSite& site, PyObject* obj, PyObject* name);

// `obj.name`, remembered at `site`; each site reads one name.
inline Ref get_attr(AttrSite& site, PyObject* obj, PyObject* name) {
#if KORVANE_ATTR_CACHE
    PyTypeObject* type = Py_TYPE(obj);
    if (site_holds(site, type, name)) {
        if (site.kind == AttrSite::kGeneric) return get_attr(obj, name);
        if (site.kind != AttrSite::kData && site.has_dict) {
            PyObject* item = nullptr;
            const int in_dict = instance_item(obj, name, item);
            if (in_dict > 0) return Ref::borrow(item);
            if (in_dict < 0) return {};
        }
        if (site.kind != AttrSite::kInstance) {
            PyObject* found = site.found;
            descrgetfunc get = Py_TYPE(found)->tp_descr_get;
            if (get == nullptr) return Ref::borrow(found);
            // The descriptor may run code that changes the type: both are held during the call.
            Ref held = Ref::borrow(found);
            Ref held_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
            return Ref::steal(get(found, obj, held_type.get()));
        }
    }
#endif
    return get_attr_slow(site, obj, name);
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
// expression reads it before its arguments; a function found on the type and not shadowed by the
// instance's __dict__ is then called with `obj` first, without a bound-method object.
class Method {
  public:
    static Method load(AttrSite& site, PyObject* obj, PyObject* name);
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
int call_method_dropping(AttrSite& site, PyObject* obj, PyObject* name, PyObject* arg);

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
