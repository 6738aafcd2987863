#include "dec/to_python.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "dec/python_datetime.hpp"
#include "dec/reread.hpp"
#include "utils/ascii_copy.hpp"
#include "utils/mi_alloc.hpp"
#include "utils/python/py_error.hpp"
#include "utils/unaligned.hpp"

namespace quillbin::dec {
namespace {

// The table of short literals that Converter shares (below): buckets, the slots looked at from
// a bucket (the last buckets' runs go past the end rather than wrap), and the table as it is
// before its first entry: nothing in any slot. Read-only, for every call and thread.
constexpr unsigned share_bits = 10;
constexpr std::size_t share_slots = std::size_t{1} << share_bits;
constexpr unsigned share_probes = 4;
constexpr std::size_t share_table_size = share_slots + share_probes - 1;
constexpr std::array<std::uint32_t, share_table_size> no_shared_literals{};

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
    // `data` and `read`: the input and the options of its reading, for the containers kept to
    // be read again.
    Converter(ModuleState& state, ParseArena& arena, Bytes data, const DecodeOptions& read) noexcept
        : state_(state), arena_(arena), data_(data), read_(read) {}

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
            case ParsedKind::List:
                if (d.rereads()) return reread_sequence<PyList_New, set_list_item>(d);
                return released(d, sequence<PyList_New, set_list_item>(d.size(), stored(d)));
            case ParsedKind::Tuple:
                if (d.rereads()) return reread_sequence<PyTuple_New, set_tuple_item>(d);
                return released(d, sequence<PyTuple_New, set_tuple_item>(d.size(), stored(d)));
            case ParsedKind::Set:
                if (d.rereads()) return reread_set(d);
                return released(d, set(d.size(), stored(d)));
            case ParsedKind::Dict:
                if (d.rereads()) return reread_dict(d);
                return released(d, dict(d.size(), stored(d), d.size() <= grown_pairs && keys_are_texts(d)));
        }
        return {};  // not reached
    }

private:
    // A container converted from its stored elements: an array of its own goes back at once,
    // so that the objects made next can use its memory. Nothing reads the array again.
    [[gnu::always_inline]] PyRef released(const ParsedData& d, PyRef made) noexcept {
        if (d.owns_items()) arena_.release(d.items().data());
        return made;
    }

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
        } else if (d.ascii()) {
            // A literal longer than share_floor_ is made at once: one comparison, as costly as
            // the test for a text of one byte it stands in for. share_floor_ is share_max while
            // sharing is on and 1 once it is off.
            const std::size_t n = d.size();
            if (n > share_floor_) return ascii_str(d.text());
            if (n > 1) return shared_literal(d.text());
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

    // Short ASCII literals (texts outside the string cache) already made in this call, so that
    // an equal literal later returns the same str: once the writer's cache is full, a stream
    // of a few hundred distinct words arrives as literals, and making and freeing one str per
    // word would dominate.
    //
    // Open addressing over a fixed table of 32-bit slots, made on the first such literal: a
    // slot holds hash bits, the length and the index of its str in share_entries_, so a probe
    // reads a str only when hash bits and length match. The text is read once, into a few
    // words (the key); an entry is shared only when its own (private, immutable) bytes equal
    // those words. From shared memory the text may change while it is read: what is returned
    // is then still a valid str equal to the bytes as they were read, as good as a copy made
    // at that moment. The table stops taking entries when full, and is left off for the rest
    // of the call when literals do not repeat (no hit among the first share_check misses) or
    // rarely repeat (fewer than one hit per share_rate misses, checked every share_check
    // misses once share_settle misses were seen).
    static constexpr std::size_t share_max = 32;        // longest literal looked up, in bytes
    static constexpr std::size_t share_fill = share_slots / 4 * 3;  // entries at most
    static constexpr std::uint32_t share_check = 64;     // misses between hit checks
    static constexpr std::uint32_t share_settle = 1024;  // misses before the rate applies
    static constexpr std::uint32_t share_rate = 16;      // at most this many misses per hit
    // A slot: entry index in bits 0..9, length in bits 10..16, hash bits above; 0 when empty
    // (a length is never 0).
    static constexpr unsigned share_index_bits = 10;
    static constexpr unsigned share_length_bits = 7;
    static_assert(share_fill <= std::size_t{1} << share_index_bits);
    static_assert(share_max < std::size_t{1} << share_length_bits);

    // The bytes of a text of 2..32 bytes, zero past its length. Two texts of the same length
    // are equal exactly when their keys are.
    struct ShareKey {
        std::uint64_t a, b, c, d;
        bool operator==(const ShareKey&) const = default;
    };
    static ShareKey share_key_copied(const char* p, std::size_t n) noexcept {
        char bytes[share_max] = {};
        std::memcpy(bytes, p, n);
        return {load_u64(bytes), load_u64(bytes + 8), load_u64(bytes + 16), load_u64(bytes + 24)};
    }
    // The same from 32 readable bytes at p, without a branch on n: each byte is loaded once,
    // and those from n on are masked off.
    static ShareKey share_key_masked(const char* p, std::size_t n) noexcept {
        const WordBlock low = prefix_block(p, 0, n);
        const WordBlock high = prefix_block(p, 16, n);
        return {low[0], low[1], high[0], high[1]};
    }
    // The key of a literal: masked where the 32 bytes from its start lie in the input (which,
    // without `shared`, stays as it is), else copied.
    ShareKey share_key(std::string_view text) const noexcept {
        if constexpr (!shared) {
            const auto at = reinterpret_cast<std::uintptr_t>(text.data());
            const auto start = reinterpret_cast<std::uintptr_t>(data_.data());
            if (at >= start && start + data_.size() - at >= share_max) return share_key_masked(text.data(), text.size());
        }
        return share_key_copied(text.data(), text.size());
    }
    static std::uint64_t share_hash(const ShareKey& k, std::size_t n) noexcept {
        std::uint64_t h = (k.a ^ std::rotl(k.c, 23) ^ n) * 0x9E3779B97F4A7C15u;
        h = (h ^ std::rotl(k.b ^ std::rotl(k.d, 41), 32)) * 0xC2B2AE3D27D4EB4Fu;
        return h ^ (h >> 32);  // the top bits pick the bucket, the low ones go into the slot
    }

    // The characters of a str that is compact ASCII (every entry of the table is).
    static const char* ascii_chars(PyObject* s) noexcept {
        return reinterpret_cast<const char*>(reinterpret_cast<const PyASCIIObject*>(s) + 1);
    }

    // The lookup, kept small: a hit costs a hash, a slot or two and one comparison.
    [[gnu::noinline]] PyRef shared_literal(std::string_view text) {
        const std::size_t n = text.size();
        const ShareKey key = share_key(text);
        const std::uint64_t h = share_hash(key, n);
        constexpr unsigned tag_shift = share_index_bits + share_length_bits;
        const std::uint32_t tag = static_cast<std::uint32_t>(h) >> tag_shift << tag_shift |
                                  static_cast<std::uint32_t>(n) << share_index_bits;
        const std::size_t first = static_cast<std::size_t>(h >> (64 - share_bits));
        for (std::size_t i = first; i < first + share_probes; ++i) {
            const std::uint32_t slot = share_table_[i];
            if ((slot ^ tag) < std::uint32_t{1} << share_index_bits) {
                // Every entry is a compact ASCII str of the length its slot names, kept with its key.
                const std::size_t entry = slot & ((std::uint32_t{1} << share_index_bits) - 1);
                if (share_keys_[entry] == key) {
                    ++share_hits_;
                    return PyRef::borrow(share_entries_[entry].get());
                }
            } else if (slot == 0) {  // entries are never taken out: an empty slot ends the run
                return share_miss(text, i, tag);
            }
        }
        return share_miss(text, share_no_slot, tag);
    }

    // A literal not found: made, and kept in slot `free` (share_no_slot: none) if the table
    // has room. Before the first miss, the table is no_shared_literals.
    static constexpr std::size_t share_no_slot = ~std::size_t{0};
    [[gnu::noinline]] PyRef share_miss(std::string_view text, std::size_t free, std::uint32_t tag) {
        if (share_slots_.empty()) {
            // Sharing saves work but is not needed: without memory for the table, it stays off.
            try {
                share_entries_.reserve(share_fill);
                share_keys_.reserve(share_fill);
                share_slots_.resize(share_table_size);
            } catch (const std::bad_alloc&) {
                share_floor_ = 1;
                return ascii_str(text);
            }
            share_table_ = share_slots_.data();
        }
        if ((++share_misses_ & (share_check - 1)) == 0 &&
            share_hits_ < (share_misses_ < share_settle ? 1 : share_misses_ / share_rate))
            share_floor_ = 1;
        PyRef s = ascii_str(text);
        // From shared memory ascii_str may have decoded changed bytes into another str: only a
        // str that is still ASCII of the same length is kept.
        if (s && free != share_no_slot && share_entries_.size() < share_fill && PyUnicode_IS_ASCII(s.get()) &&
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(s.get())) == text.size()) {
            share_slots_[free] = tag | static_cast<std::uint32_t>(share_entries_.size());
            share_entries_.push_back(s);
            // From the str's own bytes, which nothing changes.
            share_keys_.push_back(share_key_copied(ascii_chars(s.get()), text.size()));
        }
        return s;
    }

    // A text outside the cache that needs decoding, or the first of a cache slot (kept for
    // the slot's later uses).
    [[gnu::noinline]] PyRef first_str(const ParsedData& d, std::optional<std::uint8_t> slot) {
        const std::string_view text = d.text();
        PyRef s = d.ascii() && text.size() > 1 ? ascii_str(text) : decoded_str(text);
        if (s && slot) {
            if (*slot >= strings_.size()) {
                // Room for every slot the reading filled, in one allocation.
                if (strings_.capacity() == 0) strings_.reserve(read_.strings().size());
                strings_.resize(*slot + 1u);
            }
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

    // The elements of a container, one at a time (a dict's: key, value, key, ...), as new
    // references, null with the exception set: from the nodes stored in the tree, or read
    // again from the input. key() may give a borrowed reference instead, held by the call.
    struct StoredElements {
        Converter& c;
        const ParsedData* at;
        [[gnu::always_inline]] PyRef value() { return c.element(*at++); }
        // A key from the string cache (the usual key) is used borrowed: strings_ holds it for
        // the whole call, and nothing replaces a slot's str once made.
        [[gnu::always_inline]] PyObject* key(PyRef& held) {
            if (PyObject* cached = c.cached_str(*at)) {
                ++at;
                return cached;
            }
            held = value();
            return held.get();
        }
    };
    StoredElements stored(const ParsedData& d) noexcept { return {*this, d.items().data()}; }
    template <bool with_datetimes>
    struct RereadElements {
        Converter& c;
        Rereader& from;
        std::uint64_t at;
        PyRef made;
        // Each element becomes its object where its form is read.
        [[gnu::always_inline]] void operator()(const ParsedData& node) { made = c.element(node); }
        [[gnu::always_inline]] PyRef value() {
            if (!from.template next<with_datetimes>(at, *this)) [[unlikely]] {
                input_changed();
                return {};
            }
            return std::move(made);
        }
        [[gnu::always_inline]] PyObject* key(PyRef& held) {
            held = value();
            return held.get();
        }
    };
    // The input of a container read again no longer reads as it did: it changed during the
    // call, although it was taken as unchanging.
    [[gnu::cold]] static void input_changed() {
        PyErr_SetString(PyExc_SystemError, "quillbin: the input changed while it was converted");
    }
    Rereader& rereader() {
        if (!rereader_) rereader_.emplace(data_, read_);
        return *rereader_;
    }
    // Out of line, so that the frame of the recursive walk does not grow by theirs.
    template <PyObject* (*make)(Py_ssize_t), void (*put)(PyObject*, Py_ssize_t, PyObject*)>
    [[gnu::noinline]] PyRef reread_sequence(const ParsedData& d) {
        Rereader& from = rereader();
        if (!from.start(d)) return input_changed(), PyRef{};
        if (d.holds_datetimes()) return sequence<make, put>(d.size(), RereadElements<true>{*this, from, d.first_element(), {}});
        return sequence<make, put>(d.size(), RereadElements<false>{*this, from, d.first_element(), {}});
    }
    [[gnu::noinline]] PyRef reread_set(const ParsedData& d) {
        Rereader& from = rereader();
        if (!from.start(d)) return input_changed(), PyRef{};
        if (d.holds_datetimes()) return set(d.size(), RereadElements<true>{*this, from, d.first_element(), {}});
        return set(d.size(), RereadElements<false>{*this, from, d.first_element(), {}});
    }
    [[gnu::noinline]] PyRef reread_dict(const ParsedData& d) {
        Rereader& from = rereader();
        if (!from.start(d)) return input_changed(), PyRef{};
        const bool grown = d.size() <= grown_pairs;
        if (d.holds_datetimes()) return dict(d.size(), RereadElements<true>{*this, from, d.first_element(), {}}, grown);
        return dict(d.size(), RereadElements<false>{*this, from, d.first_element(), {}}, grown);
    }

    // A list or tuple created at its final length and filled in place.
    template <PyObject* (*make)(Py_ssize_t), void (*put)(PyObject*, Py_ssize_t, PyObject*), class Elements>
    [[gnu::always_inline]] PyRef sequence(std::size_t n, Elements&& elements) {
        PyRef out = PyRef::steal(make(static_cast<Py_ssize_t>(n)));
        if (!out) return {};
        const bool hid = hidden(out.get(), n);
        for (std::size_t i = 0; i < n; ++i) {
            PyRef v = elements.value();
            if (!v) return {};
            put(out.get(), static_cast<Py_ssize_t>(i), v.release());
        }
        return hid ? shown(std::move(out)) : out;
    }

    // Dicts that grow: those of records and objects, up to grown_pairs pairs, with stored keys
    // that are all texts, or read again (whose keys are not known before they are read). A
    // larger dict is presized: the steps of growing it cost more time than its smaller table
    // saves (unpack of one dict of 5,000 text keys: 6% more time grown, 50,000: 12%; of
    // records of 6 to 100 fields: the same or less).
    static constexpr std::size_t grown_pairs = 256;
    static bool keys_are_texts(const ParsedData& d) noexcept {
        for (std::size_t i = 0; i < d.size(); ++i)
            if (!d.key(i).is(ParsedKind::String)) return false;
        return true;
    }

    template <class Elements>
    [[gnu::always_inline]] PyRef set(std::size_t n, Elements&& elements) {
        PyRef out = PyRef::steal(PySet_New(nullptr));
        if (!out) return {};
        const bool hid = hidden(out.get(), n);
        for (std::size_t i = 0; i < n; ++i) {
            PyRef v = elements.value();
            if (!v || PySet_Add(out.get(), v.get()) < 0) return {};
            if (hide && hid) keep_hidden(out.get());
        }
        return hid ? shown(std::move(out)) : out;
    }

    // `grown`: the dict starts empty and grows as its pairs go in, as a dict built by insertion
    // does, so that texts as keys get a table for str keys (16-byte entries) from the first.
    // Otherwise it is presized for the pairs read (repeated keys only leave room unused), which
    // saves the steps of growing but always makes the general table (24-byte entries, each
    // keeping its hash), whatever the keys.
    template <class Elements>
    [[gnu::always_inline]] PyRef dict(std::size_t pairs, Elements&& elements, bool grown) {
        PyRef out = PyRef::steal(grown ? PyDict_New() : _PyDict_NewPresized(static_cast<Py_ssize_t>(pairs)));
        if (!out) return {};
        const bool hid = hidden(out.get(), pairs);
        for (std::size_t i = 0; i < pairs; ++i) {
            PyRef held;
            PyObject* key = elements.key(held);
            if (!key) return {};
            PyRef v = elements.value();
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
    ParseArena& arena_;
    Bytes data_;
    const DecodeOptions& read_;
    std::optional<Rereader> rereader_;  // made for the first container read again
    MiVector<PyRef> strings_;
    std::optional<DatetimeMaker> datetimes_;  // made for the first datetime
    MiVector<char> scratch_;                  // the copy of a long text from shared memory
    // shared_literal's table: no_shared_literals until the first miss, then share_slots_.
    const std::uint32_t* share_table_ = no_shared_literals.data();
    MiVector<std::uint32_t> share_slots_;
    MiVector<PyRef> share_entries_;           // the strs its slots point to
    MiVector<ShareKey> share_keys_;           // and their keys
    std::uint32_t share_misses_ = 0;          // literals looked up and not found
    std::uint32_t share_hits_ = 0;            // literals found
    std::size_t share_floor_ = share_max;     // longest literal looked up; 1 once sharing is off
};

// On a build without the interpreter lock, other threads run Python code whenever this one
// pauses for them, so containers are always hidden while filled.
#ifdef Py_GIL_DISABLED
constexpr bool always_hide = true;
#else
constexpr bool always_hide = false;
#endif

template <bool shared, bool hide>
Result<PyRef> convert_tree(ModuleState& state, const ParsedData& tree, ParseArena& arena, Bytes data,
                           const DecodeOptions& read) {
    Converter<shared, hide> c(state, arena, data, read);
    PyRef out = c.convert(tree);
    if (!out) return fail(capture_python_error());
    return out;
}

template <bool shared>
Result<PyRef> convert_tree(ModuleState& state, const ParsedData& tree, ParseArena& arena, Bytes data,
                           const DecodeOptions& read, [[maybe_unused]] bool hide) {
    if constexpr (always_hide) {
        return convert_tree<shared, true>(state, tree, arena, data, read);
    } else {
        if (hide) return convert_tree<shared, true>(state, tree, arena, data, read);
        return convert_tree<shared, false>(state, tree, arena, data, read);
    }
}

}  // namespace

Result<PyRef> to_python(ModuleState& state, const ParsedData& tree, ParseArena& arena, TextSource source,
                        Bytes data, const DecodeOptions& read) {
    // The first use of zoneinfo and of the datetime module may import them, which runs Python
    // code (a first zoneinfo import also takes some 42 KiB of native stack): that happens here,
    // before any container exists and at the top of the walk, rather than at the first datetime.
    if (arena.holds_zones() && !state.zoneinfo_class()) return fail(capture_python_error());
    if (arena.holds_datetimes() && !state.datetime_api()) return fail(capture_python_error());
    const bool hide = arena.holds_zones();
    if (source == TextSource::Shared) return convert_tree<true>(state, tree, arena, data, read, hide);
    return convert_tree<false>(state, tree, arena, data, read, hide);
}

}  // namespace quillbin::dec
