// Options: the per-call state of the encoder, its three limits and the writer's side of the
// three value caches (ints, floats, texts).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "options/safe_float.hpp"
#include "options/seeded_hash.hpp"
#include "utils/mi_alloc.hpp"

namespace quillbin {

// Admission rules shared with every reader of the stream.
inline constexpr std::uint8_t cache_capacity = 255;
inline constexpr std::int64_t min_cached_int_magnitude = 16384;
inline constexpr std::size_t max_cached_text_length = 250;

struct IntKeyHash {
    using is_avalanching = std::true_type;
    std::uint64_t seed = 0;
    std::size_t operator()(std::int64_t v) const noexcept {
        return hash_word(static_cast<std::uint64_t>(v), seed);
    }
};

struct FloatKeyHash {
    using is_avalanching = std::true_type;
    std::uint64_t seed = 0;
    std::size_t operator()(SafeFloat v) const noexcept { return hash_word(v.bits(), seed); }
};

// Texts are owned keys but are looked up by view, without a copy.
struct TextKeyHash {
    using is_avalanching = std::true_type;
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s, seed); }
};

// Byte equality, inline for the short texts that make up most keys.
struct TextKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        const char* p = a.data();
        const char* q = b.data();
        if (n > 16) return std::memcmp(p, q, n) == 0;
        if (n >= 8) return (load<std::uint64_t>(p) ^ load<std::uint64_t>(q)) == 0 &&
                           (load<std::uint64_t>(p + n - 8) ^ load<std::uint64_t>(q + n - 8)) == 0;
        if (n >= 4) return (load<std::uint32_t>(p) ^ load<std::uint32_t>(q)) == 0 &&
                           (load<std::uint32_t>(p + n - 4) ^ load<std::uint32_t>(q + n - 4)) == 0;
        return n == 0 || (p[0] == q[0] && p[n >> 1] == q[n >> 1] && p[n - 1] == q[n - 1]);
    }

private:
    template <class T>
    static T load(const char* p) noexcept {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
};

template <class K, class H, class E = std::equal_to<K>>
using CacheMap = boost::unordered_flat_map<K, std::uint8_t, H, E, MiAllocator<std::pair<const K, std::uint8_t>>>;

class Options {
public:
    using StringMap = CacheMap<MiString, TextKeyHash, TextKeyEqual>;
    using FloatMap = CacheMap<SafeFloat, FloatKeyHash>;
    using IntMap = CacheMap<std::int64_t, IntKeyHash>;

    // Stores the limits as given (the encoder entries clamp them first) with empty caches.
    Options(std::int32_t max_depth, std::size_t string_length_limit, double float_limit);

    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // Admission, each a no-op for an ineligible value, a full cache or a known key.
    void add_string(std::string_view text);
    void add_int(std::int64_t value);
    void add_float(double value);

    // Index of a cached value; an empty cache is not consulted.
    std::optional<std::uint8_t> find_string(std::string_view text) const;
    std::optional<std::uint8_t> find_int(std::int64_t value) const;
    std::optional<std::uint8_t> find_float(double value) const;

    // The writers' single probe: the index when the value is cached; otherwise the value is
    // admitted if eligible and nullopt is returned. Same outcome as find, then add on a miss.
    std::optional<std::uint8_t> cached_or_add_int(std::int64_t value) {
        const bool eligible = value >= min_cached_int_magnitude || value <= -min_cached_int_magnitude;
        return probe(ints, int_count, value, eligible);
    }
    std::optional<std::uint8_t> cached_or_add_float(double value) {
        // Zero, NaN and the infinities never get here from the float writer.
        return probe(floats, float_count, SafeFloat{value}, std::isfinite(value));
    }
    std::optional<std::uint8_t> cached_or_add_string(std::string_view text) {
        // A text longer than the cached maximum can be in no cache: no hashing at all.
        if (text.size() > max_cached_text_length) return std::nullopt;
        return probe(strings, string_count, text, true);
    }

    StringMap strings;
    FloatMap floats;
    IntMap ints;
    std::size_t string_length_limit;
    double float_limit;
    // float_limit / 10^k for k = 0 to 6, as the float writer compares against them.
    std::array<double, 7> float_limit_over_pow10;
    std::int32_t max_depth;
    // Deepest level any value may sit at: max_depth, bounded by the shared nesting ceiling.
    std::uint32_t depth_limit;
    std::uint8_t string_count = 0;
    std::uint8_t float_count = 0;
    std::uint8_t int_count = 0;

private:
    static constexpr std::size_t initial_room = 20;

    template <class Map, class Key>
    static std::optional<std::uint8_t> probe(Map& map, std::uint8_t& count, const Key& key, bool eligible) {
        if (eligible && count < cache_capacity) {
            if (count == 0) map.reserve(initial_room);
            auto [it, inserted] = map.try_emplace(key, count);
            if (!inserted) return it->second;
            ++count;
            return std::nullopt;
        }
        if (count == 0) return std::nullopt;
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace quillbin
