/*
 * Encodes one value into a Python file-like object through a buffering writer; each step returns
 * early on failure.
 */
#include "enc/pack_to_file.hpp"

#include "enc/encode_stream.hpp"
#include "module/file_like_writer.hpp"

namespace quillbin::enc {

Status pack_to_file(ModuleState& state, PyObject* py_file, PyObject* data, std::uint8_t protocol_version,
                    std::int32_t max_depth, double float_limit, std::int32_t string_length_limit) {
    auto writer = FileLikeWriter::create(state, py_file);
    if (!writer) return fail(std::move(writer.error()));
    if (auto st = writer->append_byte(protocol_version); !st) return st;
    // On failure the writer's release hands over the bytes still buffered.
    if (auto st = encode_stream(state, data, *writer, max_depth, float_limit, string_length_limit); !st) return st;
    // The encoder may leave its last bytes in the writer's buffer, so they are handed over before
    // the target's own flush.
    if (auto st = writer->drain_buffer(); !st) return st;
    return writer->flush_target();
}

}  // namespace quillbin::enc
