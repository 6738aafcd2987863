#include "shadow/explains.hpp"

#include <cstring>

#include <simdutf.h>

#include "shadow/explain_into.hpp"
#include "shadow/failure_text.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/huge_pages.hpp"
#include "utils/python/py_error.hpp"

namespace quillbin::shadow {

std::string describe_failure(const Error& err) {
    return err.kind == ErrorKind::Foreign ? describe_error(err) : describe_core_error(err);
}

namespace {

// A trace runs to tens of bytes of text per byte of stream: room for about that much is taken
// up front (address space only until written), so the trace is not copied as it grows.
constexpr std::size_t trace_bytes_per_byte = 128;
constexpr std::size_t largest_first_reserve = std::size_t{1} << 30;

std::size_t trace_estimate(std::span<const std::uint8_t> buffer, std::uint64_t offset) {
    const std::size_t rest = offset < buffer.size() ? buffer.size() - static_cast<std::size_t>(offset) : 0;
    return rest < largest_first_reserve / trace_bytes_per_byte ? rest * trace_bytes_per_byte + 4096
                                                              : largest_first_reserve;
}

// The trace as a str. It is valid UTF-8 by construction, and nearly always ASCII: then it is
// copied straight into the new object.
Result<PyRef> trace_text(const ByteBuffer& trace) {
    const auto size = static_cast<Py_ssize_t>(trace.size());
    if (simdutf::validate_ascii(reinterpret_cast<const char*>(trace.data()), trace.size())) {
        PyObject* text = PyUnicode_New(size, 127);
        if (!text) return fail(capture_python_error());
        advise_huge_pages(PyUnicode_DATA(text), trace.size());
        std::memcpy(PyUnicode_DATA(text), trace.data(), trace.size());
        return PyRef::steal(text);
    }
    // "replace" keeps this call from ever raising on the text itself.
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(trace.data()), size, "replace");
    if (!text) return fail(capture_python_error());
    return PyRef::steal(text);
}

}  // namespace

Result<PyRef> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
    ByteBuffer trace;
    // Without the room up front the trace simply grows as it goes.
    if (trace.try_reserve(trace_estimate(buffer, offset))) advise_huge_pages(trace.data(), trace.capacity());
    // The in-memory sink never fails, and neither does the driver over it.
    if (auto st = explain_into(buffer, offset, max_depth, trace, describe_failure); !st) return fail(std::move(st.error()));
    return trace_text(trace);
}

}  // namespace quillbin::shadow
