// zlib compression of long texts: one complete zlib stream (header, DEFLATE data, Adler-32).
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.hpp"
#include "utils/mi_alloc.hpp"

namespace quillbin {

// Compresses `input` at level 6 (window bits 15, memory level 8, default strategy). A failure
// of the compressor becomes an OSError carrying its message.
Result<MiVector<std::uint8_t>> compress(std::string_view input);

}  // namespace quillbin
