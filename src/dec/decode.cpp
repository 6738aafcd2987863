#include "dec/decode.hpp"

#include "dec/value_reader.hpp"

namespace quillbin::dec {

Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth) {
    ValueReader reader(data, options, arena);
    Decoded out;
    if (!reader.value(offset, depth, out)) return fail(std::move(reader.error()));
    return out;
}

}  // namespace quillbin::dec
