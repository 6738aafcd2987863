#include "module/file_functions.hpp"

#include <zlib.h>

#include "dec/unpack_from_file.hpp"
#include "enc/pack_to_file.hpp"
#include "module/file_like_writer.hpp"
#include "module/mapped_file.hpp"
#include "shadow/explain_into.hpp"
#include "shadow/explains.hpp"

namespace quillbin {

Status packf(ModuleState& state, PyObject* py_file, PyObject* data, std::uint8_t protocol_version,
             std::int32_t max_depth, double float_limit, std::int32_t string_length_limit) {
    return enc::pack_to_file(state, py_file, data, protocol_version, max_depth, float_limit, string_length_limit);
}

Result<PyRef> unpackf(ModuleState& state, int fd, std::uint64_t offset, std::int32_t max_depth) {
    return dec::unpack_from_file(state, fd, offset, max_depth);
}

// The writer comes first: an object without `write` fails before the descriptor is looked at,
// and a descriptor that cannot be mapped fails before anything is written. On every failure
// the writer's release hands over what is still buffered, and flush() is not called.
Status explain(ModuleState& state, int fd, PyObject* py_file, std::uint64_t offset, std::int32_t max_depth) {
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
