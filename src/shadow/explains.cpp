#include "shadow/explains.hpp"

#include "module/py_error.hpp"
#include "shadow/explain_into.hpp"
#include "shadow/failure_text.hpp"
#include "utils/byte_buffer.hpp"

namespace quillbin::shadow {

std::string describe_failure(const Error& err) {
    return err.kind == ErrorKind::Foreign ? describe_error(err) : describe_core_error(err);
}

Result<PyRef> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
    ByteBuffer trace;
    // The in-memory sink never fails, and neither does the driver over it.
    if (auto st = explain_into(buffer, offset, max_depth, trace, describe_failure); !st) return fail(std::move(st.error()));
    // The trace is valid UTF-8 by construction; "replace" keeps this call from ever raising.
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(trace.data()),
                                          static_cast<Py_ssize_t>(trace.size()), "replace");
    if (!text) return fail(capture_python_error());
    return PyRef::steal(text);
}

}  // namespace quillbin::shadow
