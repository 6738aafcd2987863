// Seeded hash functions for the value caches. Every map gets its own random seed, so the
// layout of a cache cannot be steered from the data; the hashes are built from 64x64->128
// multiplications and mix well enough for open addressing without further mixing.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/unaligned.hpp"

namespace quillbin {

namespace hash_detail {

inline constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
inline constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;

__extension__ typedef unsigned __int128 uint128;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    const uint128 r = static_cast<uint128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace hash_detail

// Hash of a 64-bit word under `seed`: one folded 64x64->128 multiplication.
inline std::uint64_t hash_word(std::uint64_t word, std::uint64_t seed) noexcept {
    using namespace hash_detail;
    return mix(word ^ seed, k1);
}

// Hash of a byte run under `seed` (wyhash-style: overlapping loads for short runs, 16-byte
// steps for long ones).
inline std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) noexcept {
    using namespace hash_detail;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    seed ^= mix(seed ^ k0, k1);
    if (n <= 16) {
        if (n >= 4) {
            const std::size_t step = (n >> 3) << 2;
            a = (std::uint64_t{load_u32(p)} << 32) | load_u32(p + step);
            b = (std::uint64_t{load_u32(p + n - 4)} << 32) | load_u32(p + n - 4 - step);
        } else if (n > 0) {
            a = (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[n >> 1]) << 8) | p[n - 1];
        }
    } else {
        std::size_t i = n;
        const unsigned char* q = p;
        while (i > 16) {
            seed = mix(load_u64(q) ^ k1, load_u64(q + 8) ^ seed);
            q += 16;
            i -= 16;
        }
        a = load_u64(p + n - 16);
        b = load_u64(p + n - 8);
    }
    return mix(k1 ^ n, mix(a ^ k1, b ^ seed));
}

// A fresh seed for one map: a process-wide random base stepped by a counter and mixed.
std::uint64_t next_map_seed() noexcept;

}  // namespace quillbin
