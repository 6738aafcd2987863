#include "shadow/explains.hpp"

namespace quillbin::shadow {

Result<PyRef> explains(std::span<const std::uint8_t>, std::uint64_t, std::int32_t) {
    return fail(Error::make(ErrorKind::NotImplementedError, "explains is not built yet"));
}

}  // namespace quillbin::shadow
