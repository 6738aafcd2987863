#include "module/file_functions.hpp"

#include <zlib.h>

#include "dec/unpack.hpp"
#include "enc/encode_stream.hpp"
#include "module/file_like_writer.hpp"
#include "module/mapped_file.hpp"
#include "shadow/explain_into.hpp"
#include "shadow/explains.hpp"

namespace quillbin {

Status packf(ModuleStorage& state, PyObject* py_file, PyObject* data, std::uint8_t protocol_version,
             std::int32_t max_depth, double float_limit, std::int32_t string_length_limit) {
    auto writer = FileLikeWriter::create(state.writer, py_file);
    if (!writer) return fail(std::move(writer.error()));
    if (auto st = writer->append_byte(protocol_version); !st) return st;
    // On failure the writer's release hands over the bytes still buffered.
    if (auto st = enc::encode_stream(state.codec, data, *writer, max_depth, float_limit, string_length_limit); !st)
        return st;
    if (auto st = writer->drain_buffer(); !st) return st;
    return writer->flush_target();
}

Result<PyRef> unpackf(ModuleState& state, int fd, std::uint64_t offset, std::int32_t max_depth) {
    auto file = map_descriptor(fd);
    if (!file) return fail(std::move(file.error()));
    Result<PyRef> result = dec::unpack_span(state, file->bytes(), offset, max_depth, dec::TextSource::Shared);
    // A file shortened meanwhile was partly read as zeros: no result of that counts.
    if (auto intact = file->check_intact(); !intact) return fail(std::move(intact.error()));
    return result;  // the mapping goes only after the value is built
}

// The writer comes first: an object without `write` fails before the descriptor is looked at,
// and a descriptor that cannot be mapped fails before anything is written. On every failure
// the writer's release hands over what is still buffered, and flush() is not called.
Status explain(WriterState& state, int fd, PyObject* py_file, std::uint64_t offset, std::int32_t max_depth) {
    auto writer = FileLikeWriter::create(state, py_file);
    if (!writer) return fail(std::move(writer.error()));
    auto file = map_descriptor(fd);
    if (!file) return fail(std::move(file.error()));
    if (auto st = shadow::explain_into(file->bytes(), offset, max_depth, *writer, shadow::describe_failure); !st)
        return st;
    if (auto st = file->check_intact(); !st) return st;
    if (auto st = writer->drain_buffer(); !st) return st;
    return writer->flush_target();
}

Result<std::uint32_t> checksum_file(int fd) {
    auto file = map_descriptor(fd);
    if (!file) return fail(std::move(file.error()));
    auto bytes = file->bytes();
    uLong sum = adler32_z(adler32_z(0, nullptr, 0), bytes.data(), bytes.size());
    if (auto intact = file->check_intact(); !intact) return fail(std::move(intact.error()));
    return static_cast<std::uint32_t>(sum);
}

}  // namespace quillbin
