#include "dec/to_python.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "constants/format.hpp"
#include "constants/variant.hpp"
#include "dec/python_datetime.hpp"
#include "dec/reader.hpp"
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
//
// `runs`: the tree holds Run nodes (dec::decode_leaving_runs), whose elements are read again
// from `input` here, with the caches the read left in `caches`. Only over Private input, which
// is exactly what was read and checked.
template <bool shared, bool hide, bool runs>
class Converter {
    static_assert(!(shared && runs));

public:
    explicit Converter(ModuleState& state, Bytes input = {}, const DecodeOptions* caches = nullptr) noexcept
        : state_(state), input_(input), caches_(caches) {}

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
            case ParsedKind::Run: break;  // only in element arrays, read by `each`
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
        if constexpr (runs)
            if (slot && *slot >= next_slot_) next_slot_ = *slot + 1u;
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
    // Hands each of the `count` elements of a container (a dict's keys and values alternate)
    // in order to take(i, element), which returns false on failure; false on any failure.
    template <class Take>
    [[gnu::always_inline]] bool each(const ParsedData& d, std::size_t count, Take&& take) {
        const ParsedData* node = d.nodes();
        if constexpr (!runs) {
            for (std::size_t i = 0; i < count; ++i) {
                PyRef v = element(node[i]);
                if (!v || !take(i, std::move(v))) return false;
            }
        } else {
            for (std::size_t i = 0; i < count;) {
                const ParsedData& x = *node++;
                if (x.is(ParsedKind::Run)) {
                    std::uint64_t p = x.run_offset();
                    const std::size_t end = count - i < x.size() ? count : i + x.size();
                    for (; i < end; ++i) {
                        PyRef v = run_element(p);
                        if (!v || !take(i, std::move(v))) return false;
                    }
                } else {
                    PyRef v = element(x);
                    if (!v || !take(i, std::move(v))) return false;
                    ++i;
                }
            }
        }
        return true;
    }

    template <PyObject* (*make)(Py_ssize_t), void (*put)(PyObject*, Py_ssize_t, PyObject*)>
    PyRef sequence(const ParsedData& d) {
        const std::size_t n = d.size();
        PyRef out = PyRef::steal(make(static_cast<Py_ssize_t>(n)));
        if (!out) return {};
        const bool hid = hidden(out.get(), n);
        PyObject* o = out.get();
        const bool ok = each(d, n, [o](std::size_t i, PyRef&& v) {
            put(o, static_cast<Py_ssize_t>(i), v.release());
            return true;
        });
        if (!ok) return {};
        return hid ? shown(std::move(out)) : out;
    }

    PyRef set(const ParsedData& d) {
        PyRef out = PyRef::steal(PySet_New(nullptr));
        if (!out) return {};
        const bool hid = hidden(out.get(), d.size());
        PyObject* o = out.get();
        const bool ok = each(d, d.size(), [o, hid](std::size_t, PyRef&& v) {
            if (PySet_Add(o, v.get()) < 0) return false;
            if (hide && hid) keep_hidden(o);
            return true;
        });
        if (!ok) return {};
        return hid ? shown(std::move(out)) : out;
    }

    PyRef dict(const ParsedData& d) {
        // Presized for the pairs read; repeated keys only leave room unused.
        PyRef out = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(d.size())));
        if (!out) return {};
        const bool hid = hidden(out.get(), d.size());
        PyObject* o = out.get();
        PyRef key;
        const bool ok = each(d, 2 * d.size(), [o, hid, &key](std::size_t i, PyRef&& v) {
            if (i % 2 == 0) {
                key = std::move(v);
                return true;
            }
            if (PyDict_SetItem(o, key.get(), v.get()) < 0) return false;
            if (hide && hid) keep_hidden(o);
            return true;
        });
        if (!ok) return {};
        return hid ? shown(std::move(out)) : out;
    }

    // The next element of a run, at p (moved past it): the node the reader made for it and
    // did not keep, made again from the same bytes, then converted as any element.
    PyRef run_element(std::uint64_t& p) {
        ParsedData parts[2];
        ParsedData node;
        if (!reread(p, node, parts)) [[unlikely]] {
            PyErr_SetString(PyExc_SystemError, "quillbin: a run of the decoded tree does not match its input");
            return {};
        }
        return element(node);
    }

    // The quick path's reading of one scalar (dec/reader.hpp, Reader::quick), over bytes that
    // it has already read and checked, without admitting anything: a cache reference finds
    // its entry in the caches as the read left them (entries are only ever appended), and a
    // literal text gets the string-cache slot it was admitted to, counted in input order.
    // `parts`: room for a datetime's two parts.
    bool reread(std::uint64_t& p, ParsedData& node, ParsedData* parts) {
        using V = Variant;
        const std::uint8_t* d = input_.data();
        const std::uint64_t size = input_.size();
        if (p >= size) return false;
        const std::uint8_t tag = d[p];
        const std::uint64_t q = p + 1;
        std::uint64_t v = 0;
        std::size_t n = 0;
        switch (tag) {
            case tag_byte(V::NONE): node = ParsedData::none(); break;
            case tag_byte(V::TRUE): node = ParsedData::boolean(true); break;
            case tag_byte(V::FALSE): node = ParsedData::boolean(false); break;
            case tag_byte(V::INT_ZERO): node = ParsedData::integer(0); break;
            case tag_byte(V::FLOAT_ZERO): node = ParsedData::floating(0.0); break;
            case tag_byte(V::EMPTY_STRING): node = ParsedData::string({}, true, std::nullopt); break;
            case tag_byte(V::EMPTY_BYTES): node = ParsedData::empty_bytes(); break;
            case tag_byte(V::EMPTY_LIST): node = ParsedData::sequence(ParsedKind::List, nullptr, 0); break;
            case tag_byte(V::EMPTY_TUPLE): node = ParsedData::sequence(ParsedKind::Tuple, nullptr, 0); break;
            case tag_byte(V::EMPTY_SET): node = ParsedData::sequence(ParsedKind::Set, nullptr, 0); break;
            case tag_byte(V::EMPTY_DICT): node = ParsedData::dict(nullptr, 0); break;
            case tag_byte(V::OPT_INT_1000):
            case tag_byte(V::OPT_INT_1):
            case tag_byte(V::OPT_INT_2):
            case tag_byte(V::OPT_INT_3):
            case tag_byte(V::OPT_INT_4):
            case tag_byte(V::OPT_INT_5):
            case tag_byte(V::OPT_INT_6):
            case tag_byte(V::OPT_INT_7):
            case tag_byte(V::OPT_INT_8):
            case tag_byte(V::OPT_INT_9):
            case tag_byte(V::OPT_INT_10):
            case tag_byte(V::OPT_INT_11):
            case tag_byte(V::OPT_INT_12):
            case tag_byte(V::OPT_INT_13):
            case tag_byte(V::OPT_INT_15):
            case tag_byte(V::OPT_INT_20):
            case tag_byte(V::OPT_INT_24):
            case tag_byte(V::OPT_INT_50):
            case tag_byte(V::OPT_INT_100): node = ParsedData::integer(optimized_int_value(tag)); break;
            case tag_byte(V::POSITIVE_INT):
            case tag_byte(V::NEGATIVE_INT):
                if (!try_read_varint(d + q, size - q, v, n)) return false;
                node = ParsedData::integer(static_cast<std::int64_t>(tag == tag_byte(V::POSITIVE_INT) ? v : 0 - v));
                p = q + n;
                return true;
            case tag_byte(V::FLOAT):
                if (size - q < float_payload_bytes) return false;
                node = ParsedData::floating(load_be_double(d + q));
                p = q + float_payload_bytes;
                return true;
            case tag_byte(V::OPT_FLOAT_POS_0):
            case tag_byte(V::OPT_FLOAT_POS_1):
            case tag_byte(V::OPT_FLOAT_POS_2):
            case tag_byte(V::OPT_FLOAT_POS_3):
            case tag_byte(V::OPT_FLOAT_POS_4):
            case tag_byte(V::OPT_FLOAT_POS_5):
            case tag_byte(V::OPT_FLOAT_POS_6):
            case tag_byte(V::OPT_FLOAT_NEG_0):
            case tag_byte(V::OPT_FLOAT_NEG_1):
            case tag_byte(V::OPT_FLOAT_NEG_2):
            case tag_byte(V::OPT_FLOAT_NEG_3):
            case tag_byte(V::OPT_FLOAT_NEG_4):
            case tag_byte(V::OPT_FLOAT_NEG_5):
            case tag_byte(V::OPT_FLOAT_NEG_6):
                if (!try_read_varint(d + q, size - q, v, n)) return false;
                node = ParsedData::floating(scaled_float(v, tag));
                p = q + n;
                return true;
            case tag_byte(V::CACHED_STRING): {
                if (q >= size || d[q] >= caches_->strings().size()) return false;
                const std::uint8_t i = d[q];
                node = ParsedData::string(caches_->strings()[i], false, i);
                p = q + 1;
                return true;
            }
            case tag_byte(V::CACHED_FLOAT):
                if (q >= size || d[q] >= caches_->floats().size()) return false;
                node = ParsedData::floating(caches_->floats()[d[q]]);
                p = q + 1;
                return true;
            case tag_byte(V::CACHED_INT):
                if (q >= size || d[q] >= caches_->ints().size()) return false;
                node = ParsedData::integer(caches_->ints()[d[q]]);
                p = q + 1;
                return true;
            case tag_byte(V::STRING):
            case tag_byte(V::SHORT_STRING_1):
            case tag_byte(V::SHORT_STRING_2):
            case tag_byte(V::SHORT_STRING_3):
            case tag_byte(V::SHORT_STRING_4):
            case tag_byte(V::SHORT_STRING_5):
            case tag_byte(V::SHORT_STRING_6):
            case tag_byte(V::SHORT_STRING_7):
            case tag_byte(V::SHORT_STRING_8):
            case tag_byte(V::SHORT_STRING_9):
            case tag_byte(V::SHORT_STRING_10):
            case tag_byte(V::SHORT_STRING_11):
            case tag_byte(V::SHORT_STRING_12):
            case tag_byte(V::SHORT_STRING_13):
            case tag_byte(V::SHORT_STRING_14):
            case tag_byte(V::SHORT_STRING_15): {
                std::uint64_t s = q;
                std::uint64_t k = tag - tag_byte(V::SHORT_STRING_1) + 1u;
                if (tag == tag_byte(V::STRING)) {
                    if (!try_read_varint(d + q, size - q, k, n)) return false;
                    s = q + n;
                }
                if (k > size - s) return false;
                // Known valid: only whether it is ASCII is found out again (a long text is
                // left to the strict decoder, which gives the same str).
                bool ascii = false;
                if (k <= 64 && !valid_text(d + s, k, ascii)) return false;
                const std::string_view text(reinterpret_cast<const char*>(d + s), k);
                std::optional<std::uint8_t> slot;
                if (next_slot_ < cache_capacity && text_is_cacheable(k)) {
                    // The read admitted this very text here.
                    if (next_slot_ >= caches_->strings().size() || caches_->strings()[next_slot_].data() != text.data())
                        return false;
                    slot = static_cast<std::uint8_t>(next_slot_);
                }
                node = ParsedData::string(text, ascii, slot);
                p = s + k;
                return true;
            }
            case tag_byte(V::BYTES): {
                if (!try_read_varint(d + q, size - q, v, n)) return false;
                const std::uint64_t s = q + n;
                if (v > size - s) return false;
                node = ParsedData::bytes({d + s, static_cast<std::size_t>(v)});
                p = s + v;
                return true;
            }
            case tag_byte(V::DATETIME):
            case tag_byte(V::DATETIME_OFFSET):
            case tag_byte(V::DATETIME_IANA): {
                if (!parts) return false;  // a datetime's part is never a datetime in a run
                std::uint64_t r = q;
                if (!reread(r, parts[0], nullptr) || !parts[0].is(ParsedKind::Float)) return false;
                if (tag == tag_byte(V::DATETIME)) {
                    node = ParsedData::datetime(parts[0].as_float());
                } else {
                    if (!reread(r, parts[1], nullptr)) return false;
                    if (tag == tag_byte(V::DATETIME_OFFSET)) {
                        if (!parts[1].is(ParsedKind::Int)) return false;
                        node = ParsedData::datetime_offset(parts);
                    } else {
                        if (!parts[1].is(ParsedKind::String)) return false;
                        node = ParsedData::datetime_iana(parts);
                    }
                }
                p = r;
                return true;
            }
            default: return false;
        }
        p = q;
        return true;
    }

    DatetimeMaker& datetimes() {
        if (!datetimes_) datetimes_.emplace(state_);
        return *datetimes_;
    }

    // One str per string-cache slot, made on first use. Slots are met in increasing order, so
    // this grows by one entry at a time, and a call without cached texts costs nothing here.
    ModuleState& state_;
    Bytes input_;                    // with runs: the input they lie in
    const DecodeOptions* caches_;    // with runs: the caches as the read left them
    std::size_t next_slot_ = 0;      // with runs: the string-cache slots met so far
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

template <bool shared, bool hide, bool runs>
Result<PyRef> convert_tree(ModuleState& state, const ParsedData& tree, Bytes input, const DecodeOptions* caches) {
    Converter<shared, hide, runs> c(state, input, caches);
    PyRef out = c.convert(tree);
    if (!out) return fail(capture_python_error());
    return out;
}

template <bool shared, bool runs = false>
Result<PyRef> convert_tree(ModuleState& state, const ParsedData& tree, [[maybe_unused]] bool hide, Bytes input = {},
                           const DecodeOptions* caches = nullptr) {
    if constexpr (always_hide) {
        return convert_tree<shared, true, runs>(state, tree, input, caches);
    } else {
        if (hide) return convert_tree<shared, true, runs>(state, tree, input, caches);
        return convert_tree<shared, false, runs>(state, tree, input, caches);
    }
}

// The imports a tree's datetimes need, before any container exists.
Status prepare(ModuleState& state, const ParseArena& arena) {
    // The first use of zoneinfo and of the datetime module may import them, which runs Python
    // code (a first zoneinfo import also takes some 42 KiB of native stack): that happens here,
    // before any container exists and at the top of the walk, rather than at the first datetime.
    if (arena.holds_zones() && !state.zoneinfo_class()) return fail(capture_python_error());
    if (arena.holds_datetimes() && !state.datetime_api()) return fail(capture_python_error());
    return {};
}

}  // namespace

Result<PyRef> to_python(ModuleState& state, const ParsedData& tree, const ParseArena& arena, TextSource source) {
    if (auto st = prepare(state, arena); !st) return fail(std::move(st.error()));
    const bool hide = arena.holds_zones();
    if (source == TextSource::Shared) return convert_tree<true>(state, tree, hide);
    return convert_tree<false>(state, tree, hide);
}

Result<PyRef> to_python_with_runs(ModuleState& state, const ParsedData& tree, const ParseArena& arena, Bytes input,
                                  const DecodeOptions& caches) {
    if (auto st = prepare(state, arena); !st) return fail(std::move(st.error()));
    return convert_tree<false, true>(state, tree, arena.holds_zones(), input, &caches);
}

}  // namespace quillbin::dec
