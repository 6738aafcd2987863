#include "module/file_functions.hpp"

#include <zlib.h>

#include "module/mapped_file.hpp"

namespace quillbin {
namespace {
std::unexpected<Error> not_built(const char* what) {
    return fail(Error::make(ErrorKind::NotImplementedError, std::string(what) + " is not built yet"));
}
}  // namespace

Status packf(PyObject*, PyObject*, std::uint8_t, std::int32_t, double, std::int32_t) { return not_built("packf"); }
Result<PyRef> unpackf(int, std::uint64_t, std::int32_t) { return not_built("unpackf"); }
Status explain(int, PyObject*, std::uint64_t, std::int32_t) { return not_built("explain"); }

Result<std::uint32_t> checksum_file(int fd) {
    auto file = map_descriptor(fd);
    if (!file) return fail(std::move(file.error()));
    auto bytes = file->bytes();
    uLong sum = adler32_z(adler32_z(0, nullptr, 0), bytes.data(), bytes.size());
    if (auto intact = file->check_intact(); !intact) return fail(std::move(intact.error()));
    return static_cast<std::uint32_t>(sum);
}

}  // namespace quillbin
