// Word loads from any address (no alignment needed), in the machine's byte order: the
// overlapping-word tricks of the hashes, comparisons and ASCII checks read through these.
#pragma once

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

}  // namespace quillbin
