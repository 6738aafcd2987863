// The writer's lookup tables behind the three value caches. A cache holds at most 255 entries,
// so each table is a fixed open-addressing array at most a quarter full: a lookup is one seeded
// hash, usually one slot, and no allocation. Slots hold the entry's index; 0xFF marks a free
// slot (index 255 never exists). Seeds are random per table, so which values collide cannot
// be steered from the data.
//
// The tables outlive a call (see CacheTables in options.hpp), and a call leaves them empty:
// it clears only the slots and filter words that its own entries took, each entry keeping
// where it went. A small call clears a few bytes instead of the whole table, a call that
// admitted nothing clears nothing, and one that filled many entries clears the table whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "options/cache_rules.hpp"
#include "options/safe_float.hpp"
#include "options/seeded_hash.hpp"
#include "utils/unaligned.hpp"

namespace quillbin {

// What a lookup gives for a value that is not cached: no entry ever has index 255.
inline constexpr std::uint8_t no_index = 0xFF;

namespace cache_detail {

inline constexpr std::size_t slot_bits = 10;
inline constexpr std::size_t slot_count = std::size_t{1} << slot_bits;  // four times the entries
inline constexpr std::uint8_t free_slot = 0xFF;

inline std::size_t slot_of(std::uint64_t hash) noexcept { return static_cast<std::size_t>(hash >> (64 - slot_bits)); }

// Byte equality, inline for the short texts that make up most keys.
inline bool same_text(const char* p, const char* q, std::size_t n) noexcept {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    if (n >= 8) return ((load_u64(p) ^ load_u64(q)) | (load_u64(p + n - 8) ^ load_u64(q + n - 8))) == 0;
    if (n >= 4) return ((load_u32(p) ^ load_u32(q)) | (load_u32(p + n - 4) ^ load_u32(q + n - 4))) == 0;
    return n == 0 || (p[0] == q[0] && p[n >> 1] == q[n >> 1] && p[n - 1] == q[n - 1]);
}

// One bit per key over 32768 bits (4 KiB): a clear bit means no entry with that key was
// admitted. Most lookups of a full cache miss (a column of distinct values), and a probe that
// ends at a free slot after a varying number of steps costs mispredicted branches each time; a
// clear bit ends such a lookup on a branch that is rarely mispredicted. With 255 entries about
// 0.8% of misses find their bit set (6% over 4096 bits, which cost a random float a third of
// its writing time). Uses the low `bits` bits of its key (a cheap hash of its own, apart from
// the one that picks the slots).
class PresenceFilter {
public:
    static constexpr unsigned bits = 15;
    void clear() noexcept { words_.fill(0); }
    void clear_word(std::size_t word) noexcept { words_[word] = 0; }
    static std::size_t word_of(std::uint64_t hash) noexcept { return (hash >> 6) & (word_count - 1); }
    bool maybe(std::uint64_t hash) const noexcept { return (words_[word_of(hash)] >> (hash & 63)) & 1; }
    void add(std::uint64_t hash) noexcept { words_[word_of(hash)] |= std::uint64_t{1} << (hash & 63); }

private:
    static constexpr std::size_t word_count = std::size_t{1} << (bits - 6);
    std::array<std::uint64_t, word_count> words_;
};

// Where the entries of a table went: the slot and the filter word of each, so that clearing
// the table touches just those. Past `sparse_limit` entries a whole clear is cheaper.
class EntryPlaces {
public:
    static constexpr std::size_t sparse_limit = 32;

    // Records entry `index` (a call's entries are admitted in order from 0).
    void note(std::uint8_t index, std::size_t slot, std::uint64_t quick) noexcept {
        slots_[index] = static_cast<std::uint16_t>(slot);
        words_[index] = static_cast<std::uint16_t>(PresenceFilter::word_of(quick));
        count_ = index + 1u;
    }
    std::size_t count() const noexcept { return count_; }
    // Frees what the recorded entries took in `slots` and `filter`, and forgets them.
    template <std::size_t N>
    void clear(std::array<std::uint8_t, N>& slots, PresenceFilter& filter) noexcept {
        if (count_ > sparse_limit) {
            slots.fill(free_slot);
            filter.clear();
        } else {
            for (std::size_t i = 0; i < count_; ++i) {
                slots[slots_[i]] = free_slot;
                filter.clear_word(words_[i]);
            }
        }
        count_ = 0;
    }

private:
    std::size_t count_ = 0;
    std::array<std::uint16_t, 255> slots_;
    std::array<std::uint16_t, 255> words_;
};

}  // namespace cache_detail

// The 64-bit word a key of a word table is stored and hashed as: an int as itself, a float as
// its key bits (see SafeFloat).
inline std::uint64_t key_word(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }
inline std::uint64_t key_word(SafeFloat value) noexcept { return value.bits(); }

// Ints (Key = std::int64_t) and floats (Key = SafeFloat), each stored as one 64-bit word, on
// which equal words and equal keys coincide.
template <typename Key>
class WordCacheTable {
public:
    // Made empty; every call seeds it before use.
    WordCacheTable() noexcept {
        slots_.fill(cache_detail::free_slot);
        filter_.clear();
    }
    WordCacheTable(const WordCacheTable&) = delete;
    WordCacheTable& operator=(const WordCacheTable&) = delete;

    void reseed(std::uint64_t seed) noexcept {
        seed_ = seed;
        odd_seed_ = seed | 1;
    }
    // Drops every entry.
    void clear() noexcept { places_.clear(slots_, filter_); }

    // The index of `value`; otherwise, when `admit`, `value` becomes entry `next` (no_index both
    // ways). `next` is the number of entries so far.
    std::uint8_t find_or_add(Key value, bool admit, std::uint8_t next) noexcept {
        const std::uint64_t key = key_word(value);
        // The filter takes a one-multiplication hash (the top bits of key times an odd seed);
        // only a key that passes it, or is admitted, takes the full one.
        const std::uint64_t quick = (key * odd_seed_) >> (64 - cache_detail::PresenceFilter::bits);
        const bool maybe = filter_.maybe(quick);
        if (!maybe && !admit) return no_index;
        std::size_t s = cache_detail::slot_of(hash_word(key, seed_));
        for (;;) {
            const std::uint8_t index = slots_[s];
            if (index == cache_detail::free_slot) break;
            if (maybe && keys_[index] == key) return index;
            s = (s + 1) & (cache_detail::slot_count - 1);
        }
        if (admit) {
            filter_.add(quick);
            slots_[s] = next;
            keys_[next] = key;
            places_.note(next, s, quick);
        }
        return no_index;
    }

private:
    std::uint64_t seed_ = 0;
    std::uint64_t odd_seed_ = 1;
    cache_detail::PresenceFilter filter_;
    std::array<std::uint8_t, cache_detail::slot_count> slots_;
    std::array<std::uint64_t, 255> keys_;
    cache_detail::EntryPlaces places_;
};

// Texts of at most 250 bytes, copied into an arena of the table when admitted.
class TextCacheTable {
public:
    // Made empty; every call seeds it before use.
    TextCacheTable() noexcept {
        slots_.fill(cache_detail::free_slot);
        filter_.clear();
    }
    TextCacheTable(const TextCacheTable&) = delete;
    TextCacheTable& operator=(const TextCacheTable&) = delete;

    void reseed(std::uint64_t seed) noexcept {
        seed_ = seed;
        quick_seed_ = hash_word(seed, 3);
    }
    // Drops every entry.
    void clear() noexcept {
        places_.clear(slots_, filter_);
        arena_used_ = 0;
    }

    // Whether `text` is surely in no entry: its bit of the presence filter is clear.
    [[gnu::always_inline]] bool surely_absent(std::string_view text) const noexcept {
        return !filter_.maybe(quick_key(text));
    }

    // As WordCacheTable::find_or_add, by hash.
    std::uint8_t find_or_add(std::string_view text, bool admit, std::uint8_t next) {
        // The filter is keyed on the cheapest reading of the text (see quick_key), so that the
        // usual miss of a full cache hashes no more than two words of it.
        const std::uint64_t quick = quick_key(text);
        const bool maybe = filter_.maybe(quick);
        if (!maybe && !admit) return no_index;
        const std::uint64_t hash = hash_bytes(text, seed_);
        std::size_t s = cache_detail::slot_of(hash);
        for (;;) {
            const std::uint8_t index = slots_[s];
            if (index == cache_detail::free_slot) break;
            if (maybe && hashes_[index] == hash && lengths_[index] == text.size() &&
                cache_detail::same_text(texts_[index], text.data(), text.size()))
                return index;
            s = (s + 1) & (cache_detail::slot_count - 1);
        }
        if (admit) {
            char* copy = arena_.data() + arena_used_;
            std::memcpy(copy, text.data(), text.size());
            arena_used_ += text.size();
            filter_.add(quick);
            slots_[s] = next;
            hashes_[next] = hash;
            texts_[next] = copy;
            lengths_[next] = static_cast<std::uint8_t>(text.size());
            places_.note(next, s, quick);
        }
        return no_index;
    }

private:
    // The filter's key: the length and the first and last eight bytes (fewer for a shorter
    // text), one multiplication under the seed. Texts that differ only in between share it;
    // the full hash and the comparison then tell them apart.
    std::uint64_t quick_key(std::string_view text) const noexcept {
        const char* p = text.data();
        const std::size_t n = text.size();
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (n >= 8) {
            a = load_u64(p);
            b = load_u64(p + n - 8);
        } else if (n >= 4) {
            a = load_u32(p);
            b = load_u32(p + n - 4);
        } else if (n > 0) {
            a = static_cast<unsigned char>(p[0]) | std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8 |
                std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
        }
        return hash_detail::mix(a ^ seed_, b ^ quick_seed_ ^ n);
    }

    std::uint64_t seed_ = 0;
    std::uint64_t quick_seed_ = 0;
    cache_detail::PresenceFilter filter_;
    std::array<std::uint8_t, cache_detail::slot_count> slots_;
    // Entry i: its hash, and its text at texts_[i] (lengths_[i] bytes) in arena_. Read only
    // for an index that a slot of this call holds.
    std::array<std::uint64_t, 255> hashes_;
    std::array<const char*, 255> texts_;
    std::array<std::uint8_t, 255> lengths_;
    // The copies of the entries' texts: room for a full cache of the longest, so that the
    // copies never move and an entry's text is one load away.
    std::size_t arena_used_ = 0;
    std::array<char, cache_capacity * cached_text_max_bytes> arena_;
    cache_detail::EntryPlaces places_;
};

// The text cache's answers already given in this call, by the identity of the caller's text
// object: the same object tends to come back (dict keys, values drawn from a list), and then
// neither a byte of it is read nor a hash taken. An answer holds for the rest of the call,
// since a cache never drops an entry: a cached text keeps its index, and a text that missed a
// full cache misses it for good. With the answer the memo keeps the bytes the writer made of
// it (the form), when they fit in form_room bytes: they too hold for the call, so the writer
// copies them again without choosing a form by the text's length. The caller keeps every
// object it remembers alive until forget_all (so no other object can take its address
// meanwhile) and remembers only objects whose text cannot change. An object is kept in the
// slot its address picks or, when another object holds that one, in the slot beside it (the
// same cache line), so that two objects whose addresses pick the same slot do not push each
// other out at every use; a call leaves it empty.
class IdentityMemo {
public:
    // The longest form kept, and the bytes a form is always copied as.
    static constexpr std::size_t form_room = 32;

    // What the memo holds for one object: its answer, and where its form is kept.
    struct Entry {
        const void* object = nullptr;
        std::uint16_t place = 0;
        std::uint8_t index = no_index;  // the entry's index, or no_index for a final miss
        std::uint8_t form_size = 0;     // the form's length, 0 for none kept
        // An object whose address picks this slot was put in the slot beside it.
        bool spilled = false;
    };

    IdentityMemo() noexcept { slots_.fill(Entry{}); }
    IdentityMemo(const IdentityMemo&) = delete;
    IdentityMemo& operator=(const IdentityMemo&) = delete;

    // The entry of `identity`, or null if it is not remembered. For objects mostly met before
    // (a run of texts): the slot beside is looked at without asking first whether any object
    // was spilled there, which in a column whose objects collide is a coin toss per item.
    [[gnu::always_inline]] const Entry* find_known(const void* identity) const noexcept {
        const std::size_t slot = slot_of(identity);
        const Entry& own = slots_[slot];
        if (own.object == identity) [[likely]]
            return &own;
        const Entry& beside = slots_[slot ^ 1];
        return beside.object == identity ? &beside : nullptr;
    }
    // The same for objects often new to the memo: a miss of an unspilled slot looks no further.
    [[gnu::always_inline]] const Entry* find(const void* identity) const noexcept {
        const std::size_t slot = slot_of(identity);
        const Entry& own = slots_[slot];
        if (own.object == identity) return &own;
        if (!own.spilled) return nullptr;  // most misses stop here
        const Entry& beside = slots_[slot ^ 1];
        return beside.object == identity ? &beside : nullptr;
    }
    // An entry's form: form_room bytes, the form first.
    [[gnu::always_inline]] const std::uint8_t* form(const Entry& entry) const noexcept {
        return forms_[entry.place].data();
    }
    // Remembers `index` for `identity` (not null), which must not be remembered already, with
    // the form written for it: form_size bytes (0: none kept; at most form_room) at `form`,
    // which holds form_room readable bytes when form_size is not 0. Returns the object it
    // displaces (nullptr for none): the caller stops holding that one.
    // The object's own slot is taken if free, else the one beside it if free, else the own
    // slot's object is displaced.
    const void* remember(const void* identity, std::uint8_t index, const std::uint8_t* form,
                         std::size_t form_size) noexcept {
        std::size_t at = slot_of(identity);
        if (slots_[at].object && !slots_[at ^ 1].object) {
            slots_[at].spilled = true;
            at ^= 1;
        }
        Entry& slot = slots_[at];
        const void* displaced = slot.object;
        if (!displaced) {
            // Forms take places in the order slots are first taken, so a call touches only as
            // much of forms_ as it remembers objects.
            slot.place = static_cast<std::uint16_t>(used_count_);
            used_[used_count_++] = static_cast<std::uint16_t>(&slot - slots_.data());
        }
        slot.object = identity;
        slot.index = index;
        slot.form_size = static_cast<std::uint8_t>(form_size);
        if (form_size) std::memcpy(forms_[slot.place].data(), form, form_room);
        return displaced;
    }
    bool empty() const noexcept { return used_count_ == 0; }
    // Empties the memo, passing each object still remembered to `release`.
    template <typename Release>
    void forget_all(Release&& release) noexcept {
        for (std::size_t i = 0; i < used_count_; ++i) {
            Entry& entry = slots_[used_[i]];
            release(entry.object);
            entry = Entry{};  // as if never taken: no answer or form is left behind
        }
        used_count_ = 0;
    }

private:
    static constexpr std::size_t slot_bits = 12;
    static constexpr std::size_t slot_count = std::size_t{1} << slot_bits;

    static std::size_t slot_of(const void* identity) noexcept {
        const auto p = reinterpret_cast<std::uintptr_t>(identity);
        return static_cast<std::size_t>((p * 0x9E3779B97F4A7C15ULL) >> (64 - slot_bits));
    }

    // One lookup reads one slot: the object, its answer and where its form is.
    std::array<Entry, slot_count> slots_;
    // The slots taken in this call, each once.
    std::array<std::uint16_t, slot_count> used_;
    std::size_t used_count_ = 0;
    std::array<std::array<std::uint8_t, form_room>, slot_count> forms_;
};

}  // namespace quillbin
