#include "dec/unpack.hpp"

#include <format>

#include "dec/decode.hpp"
#include "dec/parse_arena.hpp"
#include "dec/to_python.hpp"
#include "module/py_error.hpp"
#include "options/decode_options.hpp"

namespace quillbin::dec {

Result<PyRef> unpack_span(std::span<const std::uint8_t> data, std::uint64_t offset, std::int32_t max_depth) {
    DecodeOptions options(max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0);
    ParseArena arena;
    auto read = decode(data, offset, options, arena, 1);
    if (!read) return fail(std::move(read.error()));
    const std::uint64_t end = read->next;
    const std::uint64_t total = data.size();
    if (end < total)
        return fail_value(std::format(
            "[UNPARSED] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data length {}\n",
            end, total - end, total));
    auto value = to_python(read->value);
    if (!value) return fail(std::move(value.error()));
    PyObject* end_obj = PyLong_FromUnsignedLongLong(end);
    if (!end_obj) return fail(capture_python_error());
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(end_obj);
        return fail(capture_python_error());
    }
    PyTuple_SET_ITEM(pair, 0, value->release());
    PyTuple_SET_ITEM(pair, 1, end_obj);
    return PyRef::steal(pair);
}

Result<PyRef> unpack(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
    return unpack_span(buffer, offset, max_depth);
}

}  // namespace quillbin::dec
