#include "module/file_functions.hpp"

namespace quillbin {
namespace {
std::unexpected<Error> not_built(const char* what) {
    return fail(Error::make(ErrorKind::NotImplementedError, std::string(what) + " is not built yet"));
}
}  // namespace

Status packf(PyObject*, PyObject*, std::uint8_t, std::int32_t, double, std::int32_t) { return not_built("packf"); }
Result<PyRef> unpackf(int, std::uint64_t, std::int32_t) { return not_built("unpackf"); }
Status explain(int, PyObject*, std::uint64_t, std::int32_t) { return not_built("explain"); }
Result<std::uint32_t> checksum_file(int) { return not_built("checksum_file"); }

}  // namespace quillbin
