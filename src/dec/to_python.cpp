#include "dec/to_python.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "dec/python_datetime.hpp"
#include "module/py_error.hpp"
#include "utils/mi_alloc.hpp"

namespace quillbin::dec {
namespace {

// Every node becomes one new reference held by a PyRef; a failure leaves the interpreter's
// error set and is taken out once, at the end.
class Converter {
public:
    explicit Converter(ModuleState& state) noexcept : state_(state) {}

    PyRef convert(const ParsedData& d) {
        switch (d.kind()) {
            case ParsedKind::None: return PyRef::borrow(Py_None);
            case ParsedKind::True: return PyRef::borrow(Py_True);
            case ParsedKind::False: return PyRef::borrow(Py_False);
            case ParsedKind::EmptyBytes: return PyRef::steal(PyBytes_FromStringAndSize("", 0));
            case ParsedKind::Bytes: {
                auto b = d.byte_view();
                return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                              static_cast<Py_ssize_t>(b.size())));
            }
            case ParsedKind::Int: return PyRef::steal(PyLong_FromLongLong(d.as_int()));
            case ParsedKind::Float: return PyRef::steal(PyFloat_FromDouble(d.as_float()));
            case ParsedKind::String: return string(d);
            case ParsedKind::DateTime: return PyRef::steal(datetimes().naive(d.timestamp()));
            case ParsedKind::DateTimeOffset:
                return PyRef::steal(datetimes().with_offset(d.timestamp(), d.utc_offset()));
            case ParsedKind::DateTimeIana: {
                PyRef key = string(d.zone_key());
                if (!key) return {};
                return PyRef::steal(datetimes().with_zone(d.timestamp(), key.get()));
            }
            case ParsedKind::List: return sequence<PyList_New, set_list_item>(d);
            case ParsedKind::Tuple: return sequence<PyTuple_New, set_tuple_item>(d);
            case ParsedKind::Set: return set(d);
            case ParsedKind::Dict: return dict(d);
        }
        return {};  // not reached
    }

private:
    static void set_list_item(PyObject* list, Py_ssize_t i, PyObject* v) { PyList_SET_ITEM(list, i, v); }
    static void set_tuple_item(PyObject* tuple, Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(tuple, i, v); }

    // An element: the commonest scalars are made right here, in the loop that fills their
    // container, anything else through convert.
    [[gnu::always_inline]] PyRef element(const ParsedData& d) {
        switch (d.kind()) {
            case ParsedKind::Float: return PyRef::steal(PyFloat_FromDouble(d.as_float()));
            case ParsedKind::Int: return PyRef::steal(PyLong_FromLongLong(d.as_int()));
            case ParsedKind::String: return string(d);
            case ParsedKind::None: return PyRef::borrow(Py_None);
            case ParsedKind::True: return PyRef::borrow(Py_True);
            case ParsedKind::False: return PyRef::borrow(Py_False);
            default: return convert(d);
        }
    }

    // Validated ASCII: one allocation and a copy, no decoding.
    static PyRef ascii_str(std::string_view text) {
        PyRef s = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
        if (s) std::memcpy(PyUnicode_1BYTE_DATA(s.get()), text.data(), text.size());
        return s;
    }

    [[gnu::always_inline]] PyRef string(const ParsedData& d) {
        const auto slot = d.cache_slot();
        if (slot) {
            if (*slot < strings_.size() && strings_[*slot]) return strings_[*slot];
        } else if (d.ascii() && d.size() > 1) {
            return ascii_str(d.text());
        }
        return first_str(d, slot);
    }

    // A text outside the cache that needs decoding, or the first of a cache slot (kept for
    // the slot's later uses).
    [[gnu::noinline]] PyRef first_str(const ParsedData& d, std::optional<std::uint8_t> slot) {
        const std::string_view text = d.text();
        PyRef s = d.ascii() && text.size() > 1
                      ? ascii_str(text)
                      : PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        if (s && slot) {
            if (*slot >= strings_.size()) strings_.resize(*slot + 1u);
            strings_[*slot] = s;
        }
        return s;
    }

    // A list or tuple created at its final length and filled in place.
    template <PyObject* (*make)(Py_ssize_t), void (*put)(PyObject*, Py_ssize_t, PyObject*)>
    PyRef sequence(const ParsedData& d) {
        auto items = d.items();
        PyRef out = PyRef::steal(make(static_cast<Py_ssize_t>(items.size())));
        if (!out) return {};
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyRef v = element(items[i]);
            if (!v) return {};
            put(out.get(), static_cast<Py_ssize_t>(i), v.release());
        }
        return out;
    }

    PyRef set(const ParsedData& d) {
        PyRef out = PyRef::steal(PySet_New(nullptr));
        if (!out) return {};
        for (const ParsedData& item : d.items()) {
            PyRef v = element(item);
            if (!v || PySet_Add(out.get(), v.get()) < 0) return {};
        }
        return out;
    }

    PyRef dict(const ParsedData& d) {
        // Presized for the pairs read; repeated keys only leave room unused.
        PyRef out = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(d.size())));
        if (!out) return {};
        for (std::size_t i = 0; i < d.size(); ++i) {
            PyRef k = element(d.key(i));
            if (!k) return {};
            PyRef v = element(d.value(i));
            if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return {};
        }
        return out;
    }

    DatetimeMaker& datetimes() {
        if (!datetimes_) datetimes_.emplace(state_);
        return *datetimes_;
    }

    // One str per string-cache slot, made on first use. Slots are met in increasing order, so
    // this grows by one entry at a time, and a call without cached texts costs nothing here.
    ModuleState& state_;
    MiVector<PyRef> strings_;
    std::optional<DatetimeMaker> datetimes_;  // made for the first datetime
};

}  // namespace

Result<PyRef> to_python(ModuleState& state, const ParsedData& tree) {
    Converter c(state);
    PyRef out = c.convert(tree);
    if (!out) return fail(capture_python_error());
    return out;
}

}  // namespace quillbin::dec
