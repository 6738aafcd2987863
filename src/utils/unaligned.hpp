// Word loads from any address (no alignment needed), in the machine's byte order: the
// overlapping-word tricks of the hashes, comparisons and ASCII checks read through these.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillbin {

inline std::uint64_t load_u64(const void* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint32_t load_u32(const void* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The eight bytes at p as a little-endian number, whatever the machine's byte order.
inline std::uint64_t load_le_u64(const void* p) noexcept {
    const std::uint64_t v = load_u64(p);
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
    return v;
}

}  // namespace quillbin
