#include "dec/unpack.hpp"

namespace quillbin::dec {

Result<PyRef> unpack(std::span<const std::uint8_t>, std::uint64_t, std::int32_t) {
    return fail(Error::make(ErrorKind::NotImplementedError, "unpack is not built yet"));
}

}  // namespace quillbin::dec
