// Interpreter-version questions are decided once, here.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03070000
#error "CPython 3.7 or newer is required"
#endif

// Vectorcall: provisional in 3.8, public from 3.9.
#if PY_VERSION_HEX >= 0x03090000
#define KORVANE_VECTORCALL 1
#define KORVANE_TPFLAGS_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#define KORVANE_CALL_KW PyObject_Vectorcall
#elif PY_VERSION_HEX >= 0x03080000
#define KORVANE_VECTORCALL 1
#define KORVANE_TPFLAGS_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#define KORVANE_CALL_KW _PyObject_Vectorcall
#else
#define KORVANE_VECTORCALL 0
#define KORVANE_TPFLAGS_VECTORCALL 0
// 3.7's fast call with keyword names: same calling convention, without the offset flag.
#define KORVANE_CALL_KW(callable, args, nargsf, kwnames)                                           \
    _PyObject_FastCallKeywords((callable), (args), (Py_ssize_t)(nargsf), (kwnames))
#endif

#ifdef PY_VECTORCALL_ARGUMENTS_OFFSET
#define KORVANE_ARGS_OFFSET PY_VECTORCALL_ARGUMENTS_OFFSET
#else
#define KORVANE_ARGS_OFFSET ((size_t)0)
#endif

// Lets `obj.method()` skip the bound-method object; safe because __get__ is exactly PyMethod_New.
#if PY_VERSION_HEX >= 0x03080000
#define KORVANE_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#else
#define KORVANE_TPFLAGS_METHOD_DESCRIPTOR 0
#endif

// Build switch KORVANE_GENERIC (CMake option of the same name): every cache below off, so that
// the module runs on the interpreter's generic lookups alone. The suite runs with it too.
#ifndef KORVANE_GENERIC
#define KORVANE_GENERIC 0
#endif

// Attribute-read caches per call site: what a type resolves a name to is kept while the type
// and its bases are unchanged, so that a read skips the lookup along the MRO. Up to 3.10 the
// versions of the dicts along the MRO tell that (private layout, below); type version tags
// would not, as `sys._clear_type_cache()` restarts their counter there. From 3.13 the type's
// version tag tells it: any change to the type or a base clears it, and tags are not reused.
// On 3.11 and 3.12 the cache is left out: the instance's inline values are reachable through the
// public API only as a dict made of them, whose lookups cost as much as the generic read, so it
// measured slower than the generic path there.
#if !KORVANE_GENERIC && (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030D0000)
#define KORVANE_ATTR_CACHE 1
#else
#define KORVANE_ATTR_CACHE 0
#endif
#define KORVANE_TYPE_TAGS (KORVANE_ATTR_CACHE && PY_VERSION_HEX >= 0x030D0000)

// Private function, 3.11 and 3.12: `obj.name` fetched for a later call the way the interpreter
// fetches a method, so that a function found on the type is called with `obj` first and no bound
// method is made. The public PyObject_VectorcallMethod does that only when the call follows the
// read at once; `self.set_content(self.database, ...)` reads its arguments in between. Without it
// `render` costs 3890 instead of 3583 instructions on 3.11. Elsewhere the attribute cache does it.
#if !KORVANE_GENERIC && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
#define KORVANE_GET_METHOD 1
#else
#define KORVANE_GET_METHOD 0
#endif

// Private layout: a dict's PEP 509 version, unique across the process and changed by every
// change to the dict. Read until 3.11 (deprecated from 3.12), where no public way tells that a
// dict has changed: for the global-read cache, and for the attribute cache up to 3.10.
#if !KORVANE_GENERIC && PY_VERSION_HEX < 0x030C0000
#define KORVANE_DICT_VERSIONS 1
#else
#define KORVANE_DICT_VERSIONS 0
#endif

// From 3.12 the public dict watchers replace the versions for the global-read cache.
#if !KORVANE_GENERIC && PY_VERSION_HEX >= 0x030C0000
#define KORVANE_DICT_WATCH 1
#else
#define KORVANE_DICT_WATCH 0
#endif

#define KORVANE_GLOBAL_CACHE (KORVANE_DICT_VERSIONS || KORVANE_DICT_WATCH)

// `str(exception)` read from the exception's args when its type keeps BaseException.__str__
// (PyBaseExceptionObject, a public struct of the CPython headers).
#define KORVANE_EXCEPTION_TEXT (!KORVANE_GENERIC)

namespace korvane {

#if KORVANE_TYPE_TAGS
// True while `type` still carries `tag`; 3.13 no longer sets Py_TPFLAGS_VALID_VERSION_TAG and
// clears the tag itself instead.
inline bool type_tag_holds(PyTypeObject* type, unsigned int tag) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag == tag;
#else
    return type->tp_version_tag == tag && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}
#endif

// A type's own dict; from 3.12 a static built-in type keeps it elsewhere. A new reference.
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// PyUnicode_READY is required before reading a str's kind and data until 3.12, deprecated after.
inline int unicode_ready(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(str);
#else
    (void)str;
    return 0;
#endif
}

} // namespace korvane
