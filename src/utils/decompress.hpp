// Inflate of one complete zlib stream (RFC 1950), as compressed strings carry it.
#pragma once

#include <cstdint>
#include <span>

#include "utils/error.hpp"
#include "utils/owned_bytes.hpp"

namespace quillbin {

// The bytes the zlib stream in `input` inflates to. The stream must fill `input` exactly:
// data zlib rejects, or a stream that ends early (truncated), fails with OSError "corrupt
// deflate stream"; bytes after the end of the stream fail with OSError "failed to write whole
// buffer". The output is not bounded other than by memory: an allocation that cannot be met
// throws std::bad_alloc, which the module boundary turns into MemoryError.
Result<OwnedBytes> decompress(std::span<const std::uint8_t> input);

}  // namespace quillbin
