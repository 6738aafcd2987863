#include "dec/to_python.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "dec/python_datetime.hpp"
#include "utils/ascii_copy.hpp"
#include "utils/mi_alloc.hpp"
#include "utils/python/py_error.hpp"

namespace quillbin::dec {
namespace {

// Every node becomes one new reference held by a PyRef; a failure leaves the interpreter's
// error set and is taken out once, at the end.
//
// `shared`: the texts of the tree lie in memory that may change while it is converted (a file
// mapping, which any writer of the file can change, also from Python code that runs in the
// middle of the conversion). What the reader found out about such a text (ASCII, valid UTF-8)
// is then not trusted: every str is made from a private copy and judged on that copy.
//
// `hide`: Python code may run during the conversion (a zone lookup, the zone's fromutc, a
// key's __hash__ or __eq__, a finalizer of what those leave behind). Such code can reach any
// object the collector tracks (gc.get_objects, gc.get_referrers), so each container stays out
// of the collector's sight until it is complete: a list or tuple still has NULL slots, and no
// half-built container may be seen or changed before it is the value.
template <bool shared, bool hide>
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

    // Validated ASCII: one allocation and a copy, no decoding. From shared memory the copy is
    // checked as it is made; bytes that are no longer ASCII (the file changed after it was read)
    // are decoded from that copy as strict UTF-8, which gives another valid str or the
    // decoder's UnicodeDecodeError.
    static PyRef ascii_str(std::string_view text) {
        const auto n = static_cast<Py_ssize_t>(text.size());
        PyRef s = PyRef::steal(PyUnicode_New(n, 127));
        if constexpr (shared) {
            if (!s) return s;
            Py_UCS1* out = PyUnicode_1BYTE_DATA(s.get());
            if (!copy_ascii(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                return PyRef::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(out), n, "strict"));
        } else {
            if (s) std::memcpy(PyUnicode_1BYTE_DATA(s.get()), text.data(), text.size());
        }
        return s;
    }

    // A text decoded as strict UTF-8. From shared memory it is copied first: the decoder reads
    // some bytes more than once (a check, then a copy), and they must not change in between.
    PyRef decoded_str(std::string_view text) {
        const auto n = static_cast<Py_ssize_t>(text.size());
        if constexpr (shared) {
            char small[64];
            char* copy = small;
            if (text.size() > sizeof small) {
                scratch_.resize(text.size());
                copy = scratch_.data();
            }
            if (n > 0) std::memcpy(copy, text.data(), text.size());  // an empty text may have no data
            return PyRef::steal(PyUnicode_DecodeUTF8(copy, n, "strict"));
        } else {
            return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), n, "strict"));
        }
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

    // The str already made for the cache slot of a String node, borrowed; null for any other
    // node, and for a slot met for the first time.
    [[gnu::always_inline]] PyObject* cached_str(const ParsedData& d) const noexcept {
        if (!d.is(ParsedKind::String)) return nullptr;
        const auto slot = d.cache_slot();
        if (!slot || *slot >= strings_.size()) return nullptr;
        return strings_[*slot].get();
    }

    // A text outside the cache that needs decoding, or the first of a cache slot (kept for
    // the slot's later uses).
    [[gnu::noinline]] PyRef first_str(const ParsedData& d, std::optional<std::uint8_t> slot) {
        const std::string_view text = d.text();
        PyRef s = d.ascii() && text.size() > 1 ? ascii_str(text) : decoded_str(text);
        if (s && slot) {
            if (*slot >= strings_.size()) strings_.resize(*slot + 1u);
            strings_[*slot] = s;
        }
        return s;
    }

    // With `hide`, a container with elements is taken out of the collector's sight while it
    // is filled (an empty one may be a shared singleton, and nothing runs while it is made).
    // One that fails is dropped untracked, which its deallocation allows.
    static bool hidden(PyObject* o, std::size_t n) noexcept {
        if (!hide || n == 0) return false;
        PyObject_GC_UnTrack(o);
        return true;
    }
    // Inserting into a dict or set may track it again; it is taken out again at once.
    static void keep_hidden(PyObject* o) noexcept {
        if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
    }
    static PyRef shown(PyRef o) noexcept {
        PyObject_GC_Track(o.get());
        return o;
    }

    // A list or tuple created at its final length and filled in place.
    template <PyObject* (*make)(Py_ssize_t), void (*put)(PyObject*, Py_ssize_t, PyObject*)>
    PyRef sequence(const ParsedData& d) {
        auto items = d.items();
        PyRef out = PyRef::steal(make(static_cast<Py_ssize_t>(items.size())));
        if (!out) return {};
        const bool hid = hidden(out.get(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyRef v = element(items[i]);
            if (!v) return {};
            put(out.get(), static_cast<Py_ssize_t>(i), v.release());
        }
        return hid ? shown(std::move(out)) : out;
    }

    PyRef set(const ParsedData& d) {
        PyRef out = PyRef::steal(PySet_New(nullptr));
        if (!out) return {};
        const bool hid = hidden(out.get(), d.size());
        for (const ParsedData& item : d.items()) {
            PyRef v = element(item);
            if (!v || PySet_Add(out.get(), v.get()) < 0) return {};
            if (hide && hid) keep_hidden(out.get());
        }
        return hid ? shown(std::move(out)) : out;
    }

    PyRef dict(const ParsedData& d) {
        // Presized for the pairs read; repeated keys only leave room unused.
        PyRef out = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(d.size())));
        if (!out) return {};
        const bool hid = hidden(out.get(), d.size());
        for (std::size_t i = 0; i < d.size(); ++i) {
            // A key from the string cache (the usual key) is used borrowed: strings_ holds it
            // for the whole call, and nothing replaces a slot's str once made.
            PyObject* key = cached_str(d.key(i));
            PyRef k;
            if (!key) {
                k = element(d.key(i));
                if (!k) return {};
                key = k.get();
            }
            PyRef v = element(d.value(i));
            if (!v || PyDict_SetItem(out.get(), key, v.get()) < 0) return {};
            if (hide && hid) keep_hidden(out.get());
        }
        return hid ? shown(std::move(out)) : out;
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
    MiVector<char> scratch_;                  // the copy of a long text from shared memory
};

// On a build without the interpreter lock, other threads run Python code whenever this one
// pauses for them, so containers are always hidden while filled.
#ifdef Py_GIL_DISABLED
constexpr bool always_hide = true;
#else
constexpr bool always_hide = false;
#endif

template <bool shared, bool hide>
Result<PyRef> convert_tree(ModuleState& state, const ParsedData& tree) {
    Converter<shared, hide> c(state);
    PyRef out = c.convert(tree);
    if (!out) return fail(capture_python_error());
    return out;
}

template <bool shared>
Result<PyRef> convert_tree(ModuleState& state, const ParsedData& tree, [[maybe_unused]] bool hide) {
    if constexpr (always_hide) {
        return convert_tree<shared, true>(state, tree);
    } else {
        if (hide) return convert_tree<shared, true>(state, tree);
        return convert_tree<shared, false>(state, tree);
    }
}

}  // namespace

Result<PyRef> to_python(ModuleState& state, const ParsedData& tree, const ParseArena& arena, TextSource source) {
    // The first use of zoneinfo and of the datetime module may import them, which runs Python
    // code (a first zoneinfo import also takes some 42 KiB of native stack): that happens here,
    // before any container exists and at the top of the walk, rather than at the first datetime.
    if (arena.holds_zones() && !state.zoneinfo_class()) return fail(capture_python_error());
    if (arena.holds_datetimes() && !state.datetime_api()) return fail(capture_python_error());
    const bool hide = arena.holds_zones();
    if (source == TextSource::Shared) return convert_tree<true>(state, tree, hide);
    return convert_tree<false>(state, tree, hide);
}

}  // namespace quillbin::dec
