#include "enc/pack.hpp"

#include "enc/bytes_object_sink.hpp"
#include "enc/encode_stream.hpp"
#include "enc/number_writers.hpp"
#include "enc/sink_writes.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/python/py_error.hpp"
#include "utils/status_try.hpp"

namespace quillbin::enc {
namespace {

constexpr std::size_t smallest_capacity = 64;
constexpr std::size_t large_stream = 64 * 1024;
constexpr std::size_t spare_room = 4096;

// The first allocation of a call is sized from the stream of the call before it on this
// thread. A program that packs values of similar size then makes one allocation of the same
// size per call, which the C allocator hands out again from memory it kept. Grown by doubling
// from a small start instead, and cut to size at the end, a large stream was placed anew in
// fresh pages on every call, and faulting those in took most of the time of a large pack.
// A large stream gets spare room for its last values, and keeps it (see BytesObjectSink::
// finish): the allocation then has the same size on every call. The figure halves on every
// smaller stream, so one huge value does not size every later call.
thread_local std::size_t recent_size = 0;

std::size_t first_capacity() {
    if (recent_size < large_stream) return recent_size + 256 > smallest_capacity ? recent_size + 256 : smallest_capacity;
    return recent_size + spare_room;
}

void remember_size(std::size_t size) {
    recent_size = size >= recent_size / 2 ? size : recent_size / 2;
}

Result<PyRef> to_bytes(const ByteBuffer& buffer) {
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                         static_cast<Py_ssize_t>(buffer.size())));
    if (!bytes) return fail(capture_python_error());
    return bytes;
}

}  // namespace

Result<PyRef> pack(ModuleState& state, PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
                   double float_limit, std::int32_t string_length_limit) {
    BytesObjectSink start(first_capacity(), smallest_capacity);
    QB_TRY(start.append(&protocol_version, 1));
    auto sink = encode_stream(state, data, std::move(start), max_depth, float_limit, string_length_limit);
    if (!sink) return fail(std::move(sink.error()));
    remember_size(sink->size());
    return sink->finish();
}

Result<PyRef> float_bytes(double value) {
    // The standalone float encoding uses fresh options of its own.
    Options options(1000, 100, 268435455.0);
    ByteBuffer buffer(max_head_len);
    QB_TRY(put_head(buffer, [&](std::uint8_t* out) { return float_at(out, value, options); }));
    return to_bytes(buffer);
}

}  // namespace quillbin::enc
