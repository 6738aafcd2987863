#include "dec/unpack_from_file.hpp"

#include "dec/unpack.hpp"
#include "module/mapped_file.hpp"

namespace quillbin::dec {

Result<PyRef> unpack_from_file(ModuleState& state, int fd, std::uint64_t offset, std::int32_t max_depth) {
    auto file = map_descriptor(fd);
    if (!file) return fail(std::move(file.error()));
    Result<PyRef> result = unpack_span(state, file->bytes(), offset, max_depth, TextSource::Shared);
    // A file shortened meanwhile was partly read as zeros: no result of that counts.
    if (auto intact = file->check_intact(); !intact) return fail(std::move(intact.error()));
    return result;  // the mapping goes only after the value is built
}

}  // namespace quillbin::dec
