#include "calls.hpp"

#include "function.hpp"
#include "names.hpp"

#include <cstring>
#include <utility>

namespace korvane {

Ref lookup_global(const Function* fn, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(fn->globals, name);
    if (found != nullptr) return Ref::borrow(found);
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

namespace {

// Whether a descriptor found on the type makes a bound method of exactly itself and the
// instance, so that `obj.name(...)` is `type(obj).name(obj, ...)`; data descriptors never are.
bool binds_as_method(PyObject* descr) {
#if PY_VERSION_HEX >= 0x03080000
    return PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR);
#else
    // 3.7's own method call also takes method descriptors, but calls them through a private fast
    // path; from here they would cost a tuple, so only Python functions are taken.
    return PyFunction_Check(descr);
#endif
}

// A type's namespace, held: static built-in types keep theirs elsewhere from 3.12, and hand out
// a new reference. Before, the type holds its dict for its lifetime (never replaced once ready),
// and the walk below holds the types.
#if PY_VERSION_HEX >= 0x030C0000
Ref type_dict(PyObject* type) {
    return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
}
#else
struct BorrowedDict {
    PyObject* ptr;
    PyObject* get() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
};
BorrowedDict type_dict(PyObject* type) {
    return BorrowedDict{reinterpret_cast<PyTypeObject*>(type)->tp_dict};
}
#endif

} // namespace

int find_method_on_type(PyObject* obj, PyObject* name, Ref& found) {
    PyTypeObject* type = Py_TYPE(obj);
    const Py_ssize_t dict_offset = type->tp_dictoffset;
    // The type's attribute, looked up along the MRO as the generic read does. Held: a key's
    // __eq__ may replace __mro__ or a namespace under the walk.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) return 0;
    Ref descr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro.get()); i < n && !descr; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) return 0;
        auto dict = type_dict(base);
        if (!dict || !PyDict_Check(dict.get())) return 0;
        PyObject* item = PyDict_GetItemWithError(dict.get(), name);
        if (item != nullptr) {
            descr = Ref::borrow(item);
        } else if (PyErr_Occurred()) {
            // The interpreter's type lookup treats a failing key as a miss; the generic read
            // below decides what that means.
            PyErr_Clear();
            return 0;
        }
    }
    if (!descr || !binds_as_method(descr.get())) return 0;
    if (dict_offset > 0) {
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + dict_offset);
        if (dict != nullptr) {
            Ref held = Ref::borrow(dict);
            PyObject* value = PyDict_GetItemWithError(held.get(), name);
            if (value != nullptr) {
                found = Ref::borrow(value); // an instance attribute shadows the method
                return 2;
            }
            if (PyErr_Occurred()) {
#if PY_VERSION_HEX >= 0x03080000
                return -1;
#else
                PyErr_Clear(); // 3.7's generic read ignores errors of the instance dict
#endif
            }
        }
    }
    found = std::move(descr);
    return 1;
}

int call_method_dropping(PyObject* obj, PyObject* name, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
    // Read and called with nothing evaluated in between: the interpreter's own method call,
    // which makes no bound method.
    PyObject* stack[3] = {nullptr, obj, arg};
    Ref result = Ref::steal(
        PyObject_VectorcallMethod(name, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    Method method = Method::load(obj, name);
    if (!method) return -1;
    PyObject* stack[2] = {nullptr, arg};
    Ref result = method.call(stack, 1);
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
    // The usual case (names, code, messages): every piece compact ASCII, always ready, so the
    // pieces are summed and copied without a check.
    Py_ssize_t length = 0;
    bool ascii = true;
    for (PyObject* piece : pieces) {
        if (!PyUnicode_IS_COMPACT_ASCII(piece)) {
            ascii = false;
            break;
        }
        length += PyUnicode_GET_LENGTH(piece);
    }
    if (ascii) {
        Ref result = Ref::steal(PyUnicode_New(length, 127));
        if (!result) return {};
        Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
        for (PyObject* piece : pieces) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
            if (n == 0) continue;
            std::memcpy(out, PyUnicode_1BYTE_DATA(piece), static_cast<size_t>(n));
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
