// Options: the per-call state of the encoder, its three limits and the writer's side of the
// three value caches (ints, floats, texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options/cache_rules.hpp"
#include "options/cache_tables.hpp"
#include "utils/thread_kept.hpp"

namespace quillbin {

// The three tables of one call. They are kept per thread from call to call, so that a call
// does not clear (or even touch) the kilobytes of tables it does not use; see Options.
struct CacheTables {
    TextCacheTable strings;
    IdentityMemo string_memo;
    WordCacheTable<SafeFloat> floats;
    WordCacheTable<std::int64_t> ints;
    void clear() noexcept {
        strings.clear();
        floats.clear();
        ints.clear();
    }
};

class Options {
public:
    // Stores the limits as given (the encoder entries clamp them first) with empty caches;
    // max_depth is kept as the depth limit it gives. The caches use the calling thread's
    // tables, or tables of their own when those are taken: by an outer call on this thread
    // that runs Python code (a write(), a tzinfo's method) which packs again. Throws
    // std::bad_alloc when no tables can be had.
    Options(std::int32_t max_depth, std::size_t string_length_limit, double float_limit);
    ~Options();

    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // The writers' single probe: the index when the value is cached; otherwise the value is
    // admitted if eligible (cache_rules.hpp) and there is room, and no_index is returned. An
    // ineligible value was never admitted, so it is not looked up either.
    std::uint8_t cached_or_add_int(std::int64_t value) {
        if (!int_is_cacheable(value)) return no_index;
        return admit(tables_->ints.find_or_add(value, int_count < cache_capacity, int_count), int_count);
    }
    std::uint8_t cached_or_add_float(double value) {
        // Zero never gets here from the float writer; NaN and the infinities are not cached.
        if (!float_is_cacheable(value)) return no_index;
        return admit(tables_->floats.find_or_add(SafeFloat{value}, float_count < cache_capacity, float_count), float_count);
    }
    std::uint8_t cached_or_add_string(std::string_view text) {
        // A text longer than the cached maximum can be in no cache: no hashing at all.
        if (!text_is_cacheable(text.size())) return no_index;
        return hashed_string(text);
    }

    // As cached_or_add_string, for a cacheable text whose object the caller may remember in the
    // identity memo (see IdentityMemo, whose rules the caller keeps: it holds every object it
    // remembers until forget_string_identities): `remember` tells whether the answer is worth
    // it, and `answer` is the index to remember (the new entry's for an admitted text, no_index
    // for a final miss).
    struct StringLookup {
        std::uint8_t index;
        bool remember;
        std::uint8_t answer;
    };
    [[gnu::always_inline]] StringLookup look_up_string(std::string_view text) {
        const std::uint8_t count_before = string_count;
        const std::uint8_t index =
            admit(tables_->strings.find_or_add(text, string_count < cache_capacity, string_count), string_count);
        if (index != no_index) return {index, true, index};
        if (string_count != count_before) return {index, true, count_before};  // admitted
        // A miss of the full cache (a cacheable text is admitted while there is room), final
        // for the call. The first ones are remembered in any case; past those, only while
        // about as many come back as are taken, judged from the texts written whole: the
        // admitted ones, the misses taken and the misses the memo answered. Once that fails,
        // no miss is remembered for the rest of the call: in a column of distinct texts none
        // comes back, and remembering each would be pure cost.
        if (!remembering_string_misses_) return {index, false, no_index};
        if (string_misses_remembered_ >= 256 &&
            literal_texts < 2 * std::uint64_t{string_misses_remembered_} + cache_capacity) {
            remembering_string_misses_ = false;
            return {index, false, no_index};
        }
        ++string_misses_remembered_;
        return {index, true, no_index};
    }

    // Whether look_up_string would answer {no_index, false, no_index} and change nothing: the
    // cache is full, misses are no longer remembered, and the filter says the text is in no
    // entry. Tested inline by the writer, so that a column of distinct texts makes no call.
    [[gnu::always_inline]] bool string_miss_is_final(std::string_view text) const noexcept {
        return string_count == cache_capacity && !remembering_string_misses_ && tables_->strings.surely_absent(text);
    }

    // The text cache's answers by the identity of a text object.
    [[gnu::always_inline]] const IdentityMemo::Entry* remembered_string(const void* identity) const noexcept {
        return tables_->string_memo.find(identity);
    }
    // The same in a run of texts, where most were met before (IdentityMemo::find_known).
    [[gnu::always_inline]] const IdentityMemo::Entry* remembered_string_in_run(const void* identity) const noexcept {
        return tables_->string_memo.find_known(identity);
    }
    [[gnu::always_inline]] const std::uint8_t* remembered_form(const IdentityMemo::Entry& entry) const noexcept {
        return tables_->string_memo.form(entry);
    }
    const void* remember_string(const void* identity, std::uint8_t index, const std::uint8_t* form,
                                std::size_t form_size) noexcept {
        return tables_->string_memo.remember(identity, index, form, form_size);
    }
    template <typename Release>
    void forget_string_identities(Release&& release) noexcept {
        tables_->string_memo.forget_all(release);
    }
    // Texts written whole (counted by the writer): see look_up_string.
    std::uint32_t literal_texts = 0;

    std::size_t string_length_limit;
    // The longest text written without trying compression: string_length_limit, or no bound
    // when that is 0 (one comparison on the text path instead of two).
    std::size_t uncompressed_max;
    double float_limit;
    // float_limit / 10^k for k = 0 to 6, as the float writer compares against them.
    std::array<double, 7> float_limit_over_pow10;
    // Deepest level any value may sit at: max_depth, bounded by the shared nesting ceiling, and
    // by the levels the native stack allows the call (set by encode_stream).
    std::uint32_t depth_limit;
    std::uint8_t string_count = 0;
    std::uint8_t float_count = 0;
    std::uint8_t int_count = 0;

private:
    Options(std::int32_t max_depth, std::size_t string_length_limit, double float_limit, std::uint64_t seed);

    [[gnu::noinline]] std::uint8_t hashed_string(std::string_view text) {
        return admit(tables_->strings.find_or_add(text, string_count < cache_capacity, string_count), string_count);
    }

    // A miss with room left admitted the value as entry `count`.
    static std::uint8_t admit(std::uint8_t found, std::uint8_t& count) noexcept {
        if (found == no_index && count < cache_capacity) ++count;
        return found;
    }

    bool remembering_string_misses_ = true;
    std::uint32_t string_misses_remembered_ = 0;
    ThreadKept<CacheTables>::Loan thread_tables_;  // null when an outer call has them or none could be made
    CacheTables* tables_;  // the thread's, or tables made for this call and freed with it
};

}  // namespace quillbin
