/*
 * Hints to the kernel that the whole 2 MiB pages of a range may be huge.
 */
#include "utils/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace quillbin {

void advise_huge_pages([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    // The start rounds up and the end down: 3 MiB to 7 MiB leaves 4 to 6.
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + n) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace quillbin
