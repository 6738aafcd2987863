#include "enc/pack.hpp"

#include "enc/bytes_object_sink.hpp"
#include "enc/encode_stream.hpp"
#include "enc/number_writers.hpp"
#include "module/py_error.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/status_try.hpp"

namespace quillbin::enc {
namespace {

constexpr std::size_t initial_capacity = 4096;

Result<PyRef> to_bytes(const ByteBuffer& buffer) {
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                         static_cast<Py_ssize_t>(buffer.size())));
    if (!bytes) return fail(capture_python_error());
    return bytes;
}

}  // namespace

Result<PyRef> pack(PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth, double float_limit,
                   std::int32_t string_length_limit) {
    BytesObjectSink sink(initial_capacity);
    QB_TRY(sink.append(&protocol_version, 1));
    QB_TRY(encode_stream(data, sink, max_depth, float_limit, string_length_limit));
    return sink.finish();
}

Result<PyRef> float_bytes(double value) {
    // The standalone float encoding uses fresh options of its own.
    Options options(1000, 100, 268435455.0);
    ByteBuffer buffer(16);
    QB_TRY(encode_float(value, buffer, options));
    return to_bytes(buffer);
}

}  // namespace quillbin::enc
