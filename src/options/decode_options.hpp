// Per-call state of a reader (decoder or explainer): the depth limit and the three value
// caches that a stream builds up as it is read. Both readers fill the caches with the same
// rules, so an index in a stream means the same entry to each of them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "options/cache_entries.hpp"
#include "options/cache_rules.hpp"
#include "utils/error.hpp"
#include "utils/limits.hpp"

namespace quillbin {

class DecodeOptions {
public:
    // max_depth: the caller's nesting limit, 0 for none. The limit in force is that value
    // combined with the ceiling, so a limit of 0 still stops runaway nesting. `ceiling`: the
    // deepest level the walk may take, the nesting ceiling or less where the native stack of
    // the call allows less (utils/stack_room.hpp).
    explicit DecodeOptions(std::uint32_t max_depth, std::uint32_t ceiling = nesting_ceiling);

    // The limit in force: the caller's limit, or the ceiling when that is lower or none given.
    std::uint32_t depth_limit() const noexcept { return depth_limit_; }
    // The ceiling of this call: the nesting ceiling, or what the native stack allows if less.
    std::uint32_t ceiling() const noexcept { return ceiling_; }
    bool depth_exceeded(std::uint32_t depth) const noexcept { return depth > depth_limit_; }

    // The parts of a datetime are read at the datetime's own depth, so a datetime whose part is
    // again a datetime recurses without getting deeper. Readers bracket every datetime part
    // with open/close; such recursion may not take depth plus open parts past the call's
    // ceiling plus one (one open part is what any well-formed datetime needs).
    void open_datetime_part() noexcept { ++open_datetime_parts_; }
    void close_datetime_part() noexcept { --open_datetime_parts_; }
    bool datetime_parts_exceeded(std::uint32_t depth) const noexcept {
        return std::uint64_t{depth} + open_datetime_parts_ > std::uint64_t{ceiling_} + 1;
    }
    // The datetime parts open now (the one being read included).
    std::uint32_t open_datetime_parts() const noexcept { return open_datetime_parts_; }

    // Admission. Each returns the index the value got, or nothing when it was not admitted.
    // add_string keeps a view: the text must outlive the options (it lies in the input or in
    // the call's ParseArena).
    // The full-cache test comes first: once a cache is full, which long streams reach early,
    // admission costs one comparison.
    [[gnu::always_inline]] std::optional<std::uint8_t> add_string(std::string_view text) {
        if (strings_full() || !text_is_cacheable(text.size())) return std::nullopt;
        return append(strings_, text);
    }
    bool strings_full() const noexcept { return strings_.size() >= cache_capacity; }
    bool ints_full() const noexcept { return ints_.size() >= cache_capacity; }
    [[gnu::always_inline]] std::optional<std::uint8_t> add_int(std::int64_t value) {
        if (ints_full() || !int_is_cacheable(value)) return std::nullopt;
        return append(ints_, value);
    }
    bool floats_full() const noexcept { return floats_.size() >= cache_capacity; }
    [[gnu::always_inline]] std::optional<std::uint8_t> add_float(double value) {
        if (floats_full() || !float_is_cacheable(value)) return std::nullopt;
        return append(floats_, value);
    }

    // The cache sizes at one point of reading, and the undoing of every admission made since:
    // a reader that reads ahead on a guess and then reads the same values again in full puts
    // the caches back first, so that each value is admitted once.
    struct CacheMark {
        std::size_t strings, ints, floats;
    };
    CacheMark cache_mark() const noexcept { return {strings_.size(), ints_.size(), floats_.size()}; }
    void rollback(CacheMark m) noexcept {
        strings_.truncate(m.strings);
        ints_.truncate(m.ints);
        floats_.truncate(m.floats);
    }

    // For reading part of the input again: brings caches that are a beginning of `from`'s up
    // to the sizes in `m`, taking the entries from `from`. False, changing nothing, when these
    // caches are already past `m` or `from`'s are short of it.
    bool catch_up(const DecodeOptions& from, CacheMark m) {
        if (strings_.size() > m.strings || ints_.size() > m.ints || floats_.size() > m.floats ||
            m.strings > from.strings_.size() || m.ints > from.ints_.size() || m.floats > from.floats_.size())
            return false;
        strings_.extend_from(from.strings_, m.strings);
        ints_.extend_from(from.ints_, m.ints);
        floats_.extend_from(from.floats_, m.floats);
        return true;
    }

    // The caches as built so far; entry i has index i.
    const CacheEntries<std::string_view>& strings() const noexcept { return strings_; }
    const CacheEntries<std::int64_t>& ints() const noexcept { return ints_; }
    const CacheEntries<double>& floats() const noexcept { return floats_; }

private:
    template <class T>
    static std::uint8_t append(CacheEntries<T>& cache, T value) {
        cache.push_back(value);
        return static_cast<std::uint8_t>(cache.size() - 1);
    }

    CacheEntries<std::string_view> strings_;
    CacheEntries<std::int64_t> ints_;
    CacheEntries<double> floats_;
    std::uint32_t ceiling_;
    std::uint32_t depth_limit_;
    std::uint32_t open_datetime_parts_ = 0;
};

}  // namespace quillbin
