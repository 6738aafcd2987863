// Options: the per-call state of the encoder, its three limits and the writer's side of the
// three value caches (ints, floats, texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options/cache_rules.hpp"
#include "options/cache_tables.hpp"

namespace quillbin {

// The three tables of one call. They are kept per thread from call to call, so that a call
// does not clear (or even touch) the kilobytes of tables it does not use; see Options.
struct CacheTables {
    TextCacheTable strings;
    WordCacheTable<SafeFloat> floats;
    WordCacheTable<std::int64_t> ints;
    bool in_use = false;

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
    // `identity`: the object the text belongs to, when there is one (a hint, see TextCacheTable).
    std::uint8_t cached_or_add_string(std::string_view text, const void* identity = nullptr) {
        // A text longer than the cached maximum can be in no cache: no hashing at all.
        if (!text_is_cacheable(text.size())) return no_index;
        // The memo inline; hashing and admission out of line, where the tables' address is
        // looked up again rather than kept across the call by every caller.
        if (const std::uint8_t index = tables_->strings.remembered(text, identity); index != no_index)
            return index;
        return hashed_string(text, identity);
    }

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

    [[gnu::noinline]] std::uint8_t hashed_string(std::string_view text, const void* identity) {
        return admit(tables_->strings.find_or_add_hashed(text, identity, string_count < cache_capacity, string_count),
                     string_count);
    }

    // A miss with room left admitted the value as entry `count`.
    static std::uint8_t admit(std::uint8_t found, std::uint8_t& count) noexcept {
        if (found == no_index && count < cache_capacity) ++count;
        return found;
    }

    CacheTables* tables_;
    bool own_tables_;  // made for this call (the thread's were taken), freed with it
};

}  // namespace quillbin
