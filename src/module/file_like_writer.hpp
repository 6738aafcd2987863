// FileLikeWriter: a byte sink over a Python file-like object. Output collects in an 8192-byte
// buffer and reaches the object through its `write` method, in chunks of at most the buffer's
// size or as one piece for a piece of 8192 bytes or more; `flush_target` then calls `flush`.
// Text-mode objects (io.TextIOBase instances) receive str chunks decoded from UTF-8.
// On release, bytes still buffered are offered once more and any failure there is dropped.
//
// Every append can call write(), and so run any Python code. The bytes [p, p + n) handed to
// append are read after such calls (a large piece goes out over several write() calls, a
// short count is turned back into bytes from them): the caller keeps the object that owns them
// alive until append returns.
//
// The writers build most values straight in the buffer (try_room, then advance) when it has
// room for the largest form they may take, and append otherwise. Neither call runs Python
// code, and a piece placed so lies where append would have put it: append sends the buffer
// only for a piece that does not fit in what is left, so the write() calls are the same.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
#include "utils/python/lazy_ref.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin {

// What the writer looks up in the module's interpreter: the names of the methods it calls and
// io.TextIOBase. One per module object, beside the codec's ModuleState.
class WriterState {
public:
    WriterState() = default;
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;
    ~WriterState() = default;

    // Makes the interned names; false with the exception set.
    bool init();
    // Drops every reference. Safe on a state never set up.
    void clear() noexcept;
    int traverse(visitproc visit, void* arg);

    // io.TextIOBase, imported on first use; nullptr with the exception set.
    PyObject* text_io_base();

    PyObject* write_name = nullptr;
    PyObject* flush_name = nullptr;

private:
    LazyRef text_io_base_;
};

class FileLikeWriter {
public:
    static constexpr std::size_t capacity = 8192;
    // Appends run Python code (see PythonCallingSink).
    static constexpr bool runs_python_code = true;

    // Fails with TypeError "Object does not have a .write() method." when `target` has no
    // `write` attribute, or with the exception the attribute or TextIOBase test raised. The
    // method names and io.TextIOBase come from `state`, which must outlive the writer.
    static Result<FileLikeWriter> create(WriterState& state, PyObject* target);

    FileLikeWriter(FileLikeWriter&& o) noexcept;
    FileLikeWriter& operator=(FileLikeWriter&&) = delete;
    FileLikeWriter(const FileLikeWriter&) = delete;
    ~FileLikeWriter();

    // write_bytes: takes the whole piece or fails.
    Status append(const std::uint8_t* p, std::size_t n) {
        if (n < capacity - count_) {
            std::memcpy(buffer_ + count_, p, n);
            count_ += n;
            return {};
        }
        return append_slow(p, n);
    }
    Status append_byte(std::uint8_t b) { return append(&b, 1); }

    // The buffer's free end when at least n bytes are free, else null; advance(k) keeps k <= n
    // bytes written there. The pointer is good until the next append or drain.
    std::uint8_t* try_room(std::size_t n) noexcept { return capacity - count_ >= n ? buffer_ + count_ : nullptr; }
    void advance(std::size_t k) noexcept { count_ += k; }
    std::size_t spare() const noexcept { return capacity - count_; }

    // Sends every buffered byte; bytes the object accepted leave the buffer even on failure.
    Status drain_buffer();
    // Calls the object's flush(); its result is discarded.
    Status flush_target();

    bool text_mode() const noexcept { return text_mode_; }
    std::size_t buffered() const noexcept { return count_; }

private:
    FileLikeWriter(const WriterState& state, PyRef target, bool text_mode, std::uint8_t* buffer) noexcept
        : state_(&state), target_(std::move(target)), buffer_(buffer), text_mode_(text_mode) {}

    Status append_slow(const std::uint8_t* p, std::size_t n);
    // The sending loop: offers [p, p + n) until all is accepted; `accepted` counts what was.
    Status send_all(const std::uint8_t* p, std::size_t n, const char* zero_message, std::size_t& accepted);
    // One call of write(); the number of bytes the object accepted.
    Result<std::size_t> send_chunk(const std::uint8_t* p, std::size_t n);

    const WriterState* state_;
    PyRef target_;
    std::uint8_t* buffer_;
    std::size_t count_ = 0;
    bool text_mode_;
    bool writing_ = false;
};

static_assert(PythonCallingSink<FileLikeWriter> && LendingSink<FileLikeWriter> && !RoomSink<FileLikeWriter>);

}  // namespace quillbin
