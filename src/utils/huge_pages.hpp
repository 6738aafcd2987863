// Advice that a large buffer be backed by huge pages where the system offers them: a buffer
// of tens of megabytes written once then costs a few page faults instead of thousands.
#pragma once

#include <cstddef>

namespace quillbin {

// Advises the whole 2 MiB pages inside [p, p + n); does nothing for smaller ranges, on
// systems without the advice, or when the system declines it.
void advise_huge_pages(const void* p, std::size_t n) noexcept;

}  // namespace quillbin
