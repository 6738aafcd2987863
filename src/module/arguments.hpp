// Argument binding and conversion for the module functions. Every parameter is
// positional-or-keyword and required; binding errors use CPython's own wording, and a
// conversion failure keeps the interpreter's exception with the note
// "while processing '<parameter>'".
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "utils/mi_alloc.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin {

inline constexpr int max_params = 6;

struct FunctionSpec {
    const char* name;
    int count;
    const char* params[max_params];
};

// Binds the call's arguments to the function's parameters; out receives borrowed references.
// Returns false with a TypeError set.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// A buffer argument. A bytes object is immutable and the call holds it, so it is read in
// place; anything else (a bytearray, a list) is copied, because Python code that runs during
// the call (a zone lookup) could change it.
struct ByteArg {
    MiVector<std::uint8_t> bytes;          // the private copy
    std::span<const std::uint8_t> shared;  // a bytes object's own buffer
    bool in_place = false;
    std::span<const std::uint8_t> view() const noexcept {
        return in_place ? shared : std::span<const std::uint8_t>(bytes.data(), bytes.size());
    }
};

// Attaches the note "while processing '<param>'" to the exception that is set, which stays set.
void add_param_note(const char* param);

// Conversions. Each returns nullopt with the exception set and the note attached.
std::optional<std::uint8_t> to_byte(PyObject* o, const char* param);
std::optional<std::int32_t> to_int32(PyObject* o, const char* param);
std::optional<std::int64_t> to_int64(PyObject* o, const char* param);
std::optional<std::uint64_t> to_uint64(PyObject* o, const char* param);
std::optional<double> to_double(PyObject* o, const char* param);
std::optional<ByteArg> to_byte_sequence(PyObject* o, const char* param);
// A bytes object (or subclass), viewed in place.
std::optional<std::span<const std::uint8_t>> to_bytes_view(PyObject* o, const char* param);

// Descriptor rule: the low 32 bits of the signed 64-bit argument, read as a signed number.
inline int descriptor_from(std::int64_t v) noexcept {
    return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

}  // namespace quillbin

namespace quillbin {

// A buffer-protocol argument (bytes, bytearray, memoryview, mmap), read in place. The export is
// held until this goes, so its exporter cannot resize, close or free the memory meanwhile;
// anything but a bytes object may still be written by others during the call (another thread,
// another process through a shared mapping, Python code the call runs).
class BufferArg {
public:
    BufferArg(BufferArg&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) {}
    BufferArg(const BufferArg&) = delete;
    BufferArg& operator=(const BufferArg&) = delete;
    BufferArg& operator=(BufferArg&&) = delete;
    ~BufferArg() {
        if (held_) PyBuffer_Release(&view_);
    }

    std::span<const std::uint8_t> view() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    // Whether nothing can change the bytes during the call: the exporter is a bytes object.
    bool immutable() const noexcept { return view_.obj != nullptr && PyBytes_Check(view_.obj); }

private:
    friend std::optional<BufferArg> to_buffer(PyObject* o, const char* param);
    BufferArg() noexcept = default;

    Py_buffer view_{};
    bool held_ = false;
};

// The object's contiguous bytes through the buffer protocol.
std::optional<BufferArg> to_buffer(PyObject* o, const char* param);

}  // namespace quillbin
