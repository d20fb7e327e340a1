#include "calls.hpp"

#include "function.hpp"
#include "names.hpp"

#include <cstring>

namespace korvane {

#if KORVANE_GLOBAL_CACHE
CachedGlobal global_cache[32];

CachedGlobal& cache_slot(PyObject* name) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(name) >> 4;
    for (uintptr_t probe = 0; probe < 4; ++probe) {
        CachedGlobal& slot = global_cache[(h + probe) & 31];
        if (slot.name == name || slot.name == nullptr) return slot;
    }
    return global_cache[h & 31];
}
#endif

#if KORVANE_GLOBAL_CACHE && KORVANE_DICT_WATCH
namespace {

int dict_watcher = -1;

// Called before any change to a watched globals dict, and before it is freed.
int forget_globals(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    for (CachedGlobal& slot : global_cache)
        if (slot.globals == dict) slot = CachedGlobal{};
    return 0;
}

// Watches `globals` so that its entries can be kept; false when no watcher is to be had.
bool watch_globals(PyObject* globals) {
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(forget_globals);
        if (dict_watcher < 0) {
            PyErr_Clear(); // all watcher ids taken: the lookups stay uncached
            return false;
        }
    }
    if (PyDict_Watch(dict_watcher, globals) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

} // namespace
#endif

Ref lookup_global_slow(const Function* fn, PyObject* name) {
#if KORVANE_GLOBAL_CACHE
    CachedGlobal& slot = cache_slot(name);
    if (slot.name == name && global_entry_holds(slot, fn->globals)) return Ref::borrow(slot.value);
#endif
    PyObject* found = PyDict_GetItemWithError(fn->globals, name);
    if (found != nullptr) {
#if KORVANE_GLOBAL_CACHE && KORVANE_DICT_VERSIONS
        if (PyDict_CheckExact(fn->globals))
            slot = CachedGlobal{name, fn->globals, dict_version(fn->globals), found};
#elif KORVANE_GLOBAL_CACHE
        if (PyDict_CheckExact(fn->globals) && watch_globals(fn->globals))
            slot = CachedGlobal{name, fn->globals, found};
#endif
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) return {};
    if (PyDict_CheckExact(fn->builtins)) {
        found = PyDict_GetItemWithError(fn->builtins, name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
    } else {
        Ref value = Ref::steal(PyObject_GetItem(fn->builtins, name));
        if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref call_with_dict(PyObject* callable, PyObject* kwargs) {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(PyObject_VectorcallDict(callable, nullptr, 0, kwargs));
#else
    return Ref::steal(PyObject_Call(callable, names.empty_tuple, kwargs));
#endif
}

#if KORVANE_ATTR_CACHE
int instance_item_slow(PyObject* obj, PyObject* name, PyObject*& item) {
    // A dict kept by the interpreter (3.11 and later) or at a negative offset: fetched as
    // `obj.__dict__` fetches it.
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) return -1;
    item = PyDict_GetItemWithError(dict.get(), name);
    // The instance's dict holds the item for the caller, as in the direct case.
    return item != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
}

namespace {

// Whether instances of `type` carry a __dict__ that generic attribute lookup consults.
bool has_instance_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
#if KORVANE_TYPE_TAGS
    return type->tp_dictoffset != 0;
#else
    return type->tp_dictoffset > 0; // negative offsets are left to the generic path
#endif
}

// `name` along the MRO of `type`, as the interpreter's type lookup finds it: 1 and `found` set
// (borrowed from the type's dict), 0 when absent, -1 on error.
int find_on_type(PyTypeObject* type, PyObject* name, PyObject*& found) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref dict = Ref::steal(type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) return -1;
        found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) return 1;
        if (PyErr_Occurred()) return -1;
    }
    return 0;
}

// Describes how `type` resolves `name` at `site`, or leaves the site empty when that cannot be
// kept. Runs no code of the host.
void refresh_site(AttrSite& site, PyTypeObject* type, PyObject* name) {
    site.type = nullptr;
    site.kind = AttrSite::kEmpty;
    if (type->tp_getattro != PyObject_GenericGetAttr && type != &PyModule_Type) return;
    if (!PyUnicode_CheckExact(name)) return;
#if KORVANE_TYPE_TAGS
    const unsigned int tag = type->tp_version_tag;
    if (tag == 0 || !type_tag_holds(type, tag)) return;
#else
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) > AttrSite::kMaxMro)
        return;
    uint64_t versions[AttrSite::kMaxMro];
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr || !PyDict_CheckExact(dict)) return;
        versions[i] = dict_version(dict);
    }
#endif
    PyObject* found = nullptr;
    const int on_type = find_on_type(type, name, found);
    if (on_type < 0) {
        PyErr_Clear(); // the read itself succeeded; this site just stays uncached
        return;
    }
    const bool dict = has_instance_dict(type);
    AttrSite::Kind kind = AttrSite::kInstance;
    bool method = false;
    if (on_type) {
        PyTypeObject* found_type = Py_TYPE(found);
        if (found_type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            kind = AttrSite::kGeneric; // its type could gain or lose __get__ or __set__ later
            found = nullptr;
        } else {
            kind = found_type->tp_descr_get != nullptr && found_type->tp_descr_set != nullptr
                       ? AttrSite::kData
                       : AttrSite::kOther;
#if PY_VERSION_HEX >= 0x03080000
            method = (found_type->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) != 0;
#else
            method = PyFunction_Check(found); // 3.7's fast call binds other method descriptors
#endif
        }
    } else if (!dict) {
        return; // always an AttributeError: left to the generic path
    }
#if KORVANE_TYPE_TAGS
    if (!type_tag_holds(type, tag)) return;
    site.tag = tag;
#else
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        site.versions[i] = versions[i];
    site.mro_length = PyTuple_GET_SIZE(mro);
#endif
    site.name = name;
    site.found = found;
    site.kind = kind;
    site.has_dict = dict;
    site.method = method;
    site.type = type;
}

} // namespace
#endif

Ref get_attr_slow(AttrSite& site, PyObject* obj, PyObject* name) {
    Ref value = get_attr(obj, name);
#if KORVANE_ATTR_CACHE
    if (value) refresh_site(site, Py_TYPE(obj), name);
#else
    (void)site;
#endif
    return value;
}

Method Method::load(AttrSite& site, PyObject* obj, PyObject* name) {
    Method method;
#if KORVANE_ATTR_CACHE
    PyTypeObject* type = Py_TYPE(obj);
    if (!site_holds(site, type, name)) {
        // The generic read fills the site; its bound method is then the result.
        method.callable_ = get_attr_slow(site, obj, name);
        return method;
    }
    if (site.method) {
        PyObject* item = nullptr;
        const int in_dict = site.has_dict ? instance_item(obj, name, item) : 0;
        if (in_dict < 0) return method;
        if (in_dict > 0) {
            method.callable_ = Ref::borrow(item);
        } else {
            method.callable_ = Ref::borrow(site.found);
            method.self_ = obj;
        }
        return method;
    }
    method.callable_ = get_attr(site, obj, name);
#elif KORVANE_GET_METHOD
    (void)site;
    PyObject* found = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, &found);
    method.callable_ = Ref::steal(found);
    if (method.callable_ && unbound) method.self_ = obj;
#else
    (void)site;
    method.callable_ = get_attr(obj, name);
#endif
    return method;
}

int call_method_dropping(AttrSite& site, PyObject* obj, PyObject* name, PyObject* arg) {
#if KORVANE_ATTR_CACHE
    Method method = Method::load(site, obj, name);
    if (!method) return -1;
    PyObject* stack[2] = {nullptr, arg};
    Ref result = method.call(stack, 1);
#elif PY_VERSION_HEX >= 0x03090000
    // Read and called with no argument to evaluate in between: the interpreter's own method
    // call, which makes no bound method.
    (void)site;
    PyObject* stack[3] = {nullptr, obj, arg};
    Ref result = Ref::steal(
        PyObject_VectorcallMethod(name, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    (void)site;
    Ref callable = get_attr(obj, name);
    if (!callable) return -1;
    Ref result = call(callable.get(), {arg});
#endif
    return result ? 0 : -1;
}

int compare_truth(PyObject* a, PyObject* b, int op) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        // Exact str on both sides: the comparison cannot run user code.
        int equal = PyUnicode_Compare(a, b) == 0;
        return op == Py_EQ ? equal : !equal;
    }
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? truth(result.get()) : -1;
}

Ref concat(std::initializer_list<PyObject*> pieces) {
    // The usual case (names, code, messages): every piece compact ASCII, whose characters follow
    // its header and which is always ready, so the pieces are summed and copied without a check.
    Py_ssize_t length = 0;
    bool ascii = true;
    for (PyObject* piece : pieces) {
        if (!PyUnicode_IS_COMPACT_ASCII(piece)) {
            ascii = false;
            break;
        }
        length += reinterpret_cast<PyASCIIObject*>(piece)->length;
    }
    if (ascii) {
        Ref result = Ref::steal(PyUnicode_New(length, 127));
        if (!result) return {};
        Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
        for (PyObject* piece : pieces) {
            const Py_ssize_t n = reinterpret_cast<PyASCIIObject*>(piece)->length;
            if (n == 0) continue;
            std::memcpy(out, reinterpret_cast<PyASCIIObject*>(piece) + 1, static_cast<size_t>(n));
            out += n;
        }
        return result;
    }
    length = 0;
    for (PyObject* piece : pieces) {
        if (unicode_ready(piece) < 0) return {};
        length += PyUnicode_GET_LENGTH(piece);
    }
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > max_char) max_char = piece_max;
    }
    Ref result = Ref::steal(PyUnicode_New(length, max_char));
    if (!result) return {};
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n == 0) continue;
        if (PyUnicode_KIND(piece) == PyUnicode_KIND(result.get())) {
            std::memcpy(static_cast<char*>(PyUnicode_DATA(result.get())) +
                            at * PyUnicode_KIND(piece),
                        PyUnicode_DATA(piece), static_cast<size_t>(n) * PyUnicode_KIND(piece));
        } else if (PyUnicode_CopyCharacters(result.get(), at, piece, 0, n) < 0) {
            return {};
        }
        at += n;
    }
    return result;
}

PyObject* raise_object(PyObject* obj) {
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
    } else if (PyExceptionClass_Check(obj)) {
        Ref instance = Ref::steal(PyObject_CallObject(obj, nullptr));
        if (!instance) return nullptr;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         obj, Py_TYPE(instance.get())->tp_name);
            return nullptr;
        }
        PyErr_SetObject(obj, instance.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

namespace {

// The next '&', '<' or '>' at or after `from` in one-byte text, or `end`. Keeps the next position
// of each character, so that every byte is searched once per character, by memchr.
class EntityFinder {
  public:
    EntityFinder(const unsigned char* begin, const unsigned char* end) : end_(end) {
        for (int i = 0; i < 3; ++i)
            next_[i] = find(begin, kChars[i]);
    }
    // The earliest of the three, and which one it is.
    const unsigned char* next(int& which) const {
        which = 0;
        for (int i = 1; i < 3; ++i)
            if (next_[i] < next_[which]) which = i;
        return next_[which];
    }
    void advance(int which, const unsigned char* past) { next_[which] = find(past, kChars[which]); }

    static constexpr unsigned char kChars[3] = {'&', '<', '>'};

  private:
    const unsigned char* find(const unsigned char* from, unsigned char ch) const {
        const void* at =
            from < end_ ? std::memchr(from, ch, static_cast<size_t>(end_ - from)) : nullptr;
        return at != nullptr ? static_cast<const unsigned char*>(at) : end_;
    }

    const unsigned char* end_;
    const unsigned char* next_[3];
};

const char* const kEntities[3] = {"&amp;", "&lt;", "&gt;"};
constexpr Py_ssize_t kEntityLengths[3] = {5, 4, 4};

Ref html_escape_one_byte(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const unsigned char* begin = PyUnicode_1BYTE_DATA(text);
    const unsigned char* end = begin + length;
    Py_ssize_t extra = 0;
    {
        EntityFinder finder(begin, end);
        int which;
        for (const unsigned char* at = finder.next(which); at != end; at = finder.next(which)) {
            extra += kEntityLengths[which] - 1;
            finder.advance(which, at + 1);
        }
    }
    if (extra == 0) return Ref::borrow(text);
    Ref result = Ref::steal(PyUnicode_New(length + extra, PyUnicode_MAX_CHAR_VALUE(text)));
    if (!result) return {};
    unsigned char* out = PyUnicode_1BYTE_DATA(result.get());
    EntityFinder finder(begin, end);
    const unsigned char* from = begin;
    int which;
    for (const unsigned char* at = finder.next(which); at != end; at = finder.next(which)) {
        std::memcpy(out, from, static_cast<size_t>(at - from));
        out += at - from;
        std::memcpy(out, kEntities[which], static_cast<size_t>(kEntityLengths[which]));
        out += kEntityLengths[which];
        from = at + 1;
        finder.advance(which, from);
    }
    std::memcpy(out, from, static_cast<size_t>(end - from));
    return result;
}

} // namespace

Ref html_escape(PyObject* text) {
    if (unicode_ready(text) < 0) return {};
    // Most texts are ASCII or Latin-1: searched with memchr and copied in runs.
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return html_escape_one_byte(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '&')
            extra += 4; // &amp;
        else if (ch == '<' || ch == '>')
            extra += 3; // &lt; &gt;
    }
    if (extra == 0) return Ref::borrow(text);
    Ref result = Ref::steal(PyUnicode_New(length + extra, PyUnicode_MAX_CHAR_VALUE(text)));
    if (!result) return {};
    const int out_kind = PyUnicode_KIND(result.get());
    void* out = PyUnicode_DATA(result.get());
    Py_ssize_t at = 0;
    auto put = [&](const char* ascii) {
        for (; *ascii != '\0'; ++ascii)
            PyUnicode_WRITE(out_kind, out, at++, *ascii);
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '&')
            put("&amp;");
        else if (ch == '<')
            put("&lt;");
        else if (ch == '>')
            put("&gt;");
        else
            PyUnicode_WRITE(out_kind, out, at++, ch);
    }
    return result;
}

} // namespace korvane
