#include "dec/to_python.hpp"

#include <array>
#include <cstring>

#include "dec/python_datetime.hpp"
#include "module/py_error.hpp"

namespace quillbin::dec {
namespace {

// Works with raw new references and the interpreter's error indicator, so a node costs no
// more than the object it makes; the result is wrapped once at the end.
class Converter {
public:
    ~Converter() {
        for (PyObject* s : strings_) Py_XDECREF(s);
    }

    PyObject* convert(const ParsedData& d) {
        switch (d.kind()) {
            case ParsedKind::None: return Py_NewRef(Py_None);
            case ParsedKind::True: return Py_NewRef(Py_True);
            case ParsedKind::False: return Py_NewRef(Py_False);
            case ParsedKind::EmptyBytes: return PyBytes_FromStringAndSize("", 0);
            case ParsedKind::Bytes: {
                auto b = d.byte_view();
                return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                 static_cast<Py_ssize_t>(b.size()));
            }
            case ParsedKind::Int: return PyLong_FromLongLong(d.as_int());
            case ParsedKind::Float: return PyFloat_FromDouble(d.as_float());
            case ParsedKind::String: return string(d);
            case ParsedKind::DateTime: return datetimes_.naive(d.timestamp());
            case ParsedKind::DateTimeOffset: return datetimes_.with_offset(d.timestamp(), d.utc_offset());
            case ParsedKind::DateTimeIana: {
                PyRef key = PyRef::steal(string(d.zone_key()));
                if (!key) return nullptr;
                return datetimes_.with_zone(d.timestamp(), key.get());
            }
            case ParsedKind::List: return list(d);
            case ParsedKind::Tuple: return tuple(d);
            case ParsedKind::Set: return set(d);
            case ParsedKind::Dict: return dict(d);
        }
        return nullptr;  // not reached
    }

private:
    static PyObject* new_str(std::string_view text, bool ascii) {
        const auto n = static_cast<Py_ssize_t>(text.size());
        if (ascii && n > 1) {
            // Validated ASCII: one allocation and a copy, no decoding.
            PyObject* s = PyUnicode_New(n, 127);
            if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
            return s;
        }
        return PyUnicode_DecodeUTF8(text.data(), n, "strict");
    }

    PyObject* string(const ParsedData& d) {
        const auto slot = d.cache_slot();
        if (slot && strings_[*slot]) return Py_NewRef(strings_[*slot]);
        PyObject* s = new_str(d.text(), d.ascii());
        if (s && slot) strings_[*slot] = Py_NewRef(s);
        return s;
    }

    PyObject* list(const ParsedData& d) {
        auto items = d.items();
        PyObject* out = PyList_New(static_cast<Py_ssize_t>(items.size()));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject* v = convert(items[i]);
            if (!v) {
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), v);
        }
        return out;
    }

    PyObject* tuple(const ParsedData& d) {
        auto items = d.items();
        PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject* v = convert(items[i]);
            if (!v) {
                Py_DECREF(out);
                return nullptr;
            }
            PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), v);
        }
        return out;
    }

    PyObject* set(const ParsedData& d) {
        PyRef out = PyRef::steal(PySet_New(nullptr));
        if (!out) return nullptr;
        for (const ParsedData& item : d.items()) {
            PyRef v = PyRef::steal(convert(item));
            if (!v || PySet_Add(out.get(), v.get()) < 0) return nullptr;
        }
        return out.release();
    }

    PyObject* dict(const ParsedData& d) {
        // Presized for the pairs read; repeated keys only leave room unused.
        PyRef out = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(d.size())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < d.size(); ++i) {
            PyRef k = PyRef::steal(convert(d.key(i)));
            if (!k) return nullptr;
            PyRef v = PyRef::steal(convert(d.value(i)));
            if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
        }
        return out.release();
    }

    std::array<PyObject*, 255> strings_{};  // one str per string-cache slot, made on first use
    DatetimeMaker datetimes_;
};

}  // namespace

Result<PyRef> to_python(const ParsedData& tree) {
    Converter c;
    PyRef out = PyRef::steal(c.convert(tree));
    if (!out) return fail(capture_python_error());
    return out;
}

}  // namespace quillbin::dec
