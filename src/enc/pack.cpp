#include "enc/pack.hpp"

namespace quillbin::enc {

Result<PyRef> pack(PyObject*, std::uint8_t, std::int32_t, double, std::int32_t) {
    return fail(Error::make(ErrorKind::NotImplementedError, "pack is not built yet"));
}

Result<PyRef> float_bytes(double) {
    return fail(Error::make(ErrorKind::NotImplementedError, "encode_float is not built yet"));
}

}  // namespace quillbin::enc
