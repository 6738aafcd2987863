/*
 * Turns appended bytes into `write` calls on a Python object and matches what each call reports
 * against the bytes still to go. append_slow and drain_buffer both end in send_all, which repeats
 * send_chunk until the piece is accepted, a zero count comes back or a failure stops it.
 * `writing_` is up only while send_chunk runs, which is how the destructor recognises a call that
 * a C++ exception cut short. WriterState lends the method names, so its init must have succeeded
 * before a writer sends anything.
 */
#include "module/file_like_writer.hpp"

#include <mimalloc.h>
#include <new>
#include <string>
#include <utility>

#include "utils/python/module_state.hpp"
#include "utils/python/py_error.hpp"

namespace quillbin {
namespace {

// Only a failure that carries a Python exception object can match, subclasses of InterruptedError
// included. The errors built by os_message are of another kind, so they end the sending loop.
bool is_interrupted(const Error& err) {
    return err.kind == ErrorKind::Foreign && err.foreign.object &&
           PyErr_GivenExceptionMatches(static_cast<PyObject*>(err.foreign.object), PyExc_InterruptedError);
}

Error os_message(std::string text) { return Error::make(ErrorKind::OSError, std::move(text)); }

// The number of bytes that the first `chars` characters of valid UTF-8 take.
std::size_t utf8_prefix_length(const std::uint8_t* p, std::size_t n, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Continuation bytes (10xxxxxx) are passed over, so only the first byte of a character is
        // counted. For 61 C3 A9 62 and chars = 2, the bytes 61 and C3 are counted, A9 is skipped
        // and 62 returns 3.
        if ((p[i] & 0xC0) == 0x80) continue;
        if (seen == chars) return i;
        ++seen;
    }
    return n;
}

}  // namespace

bool WriterState::init() { return intern_name(write_name, "write") && intern_name(flush_name, "flush"); }

void WriterState::clear() noexcept {
    text_io_base_.clear();
    Py_CLEAR(write_name);
    Py_CLEAR(flush_name);
}

// The two names are strings and cannot be part of a reference cycle, so only the class is shown to
// the collector.
int WriterState::traverse(visitproc visit, void* arg) {
    Py_VISIT(text_io_base_.get());
    return 0;
}

PyObject* WriterState::text_io_base() { return text_io_base_.get_or_import("io", "TextIOBase"); }

Result<FileLikeWriter> FileLikeWriter::create(WriterState& state, PyObject* target) {
    int has_write = PyObject_HasAttrWithError(target, state.write_name);
    if (has_write < 0) return fail(capture_python_error());
    if (has_write == 0) return fail(Error::make(ErrorKind::TypeError, "Object does not have a .write() method."));
    PyObject* text_base = state.text_io_base();
    if (!text_base) return fail(capture_python_error());
    int text_mode = PyObject_IsInstance(target, text_base);
    if (text_mode < 0) return fail(capture_python_error());
    // Allocated last: the returns above then have nothing to free, and the writer built below
    // becomes the owner.
    auto* buffer = static_cast<std::uint8_t*>(mi_malloc(capacity));
    if (!buffer) throw std::bad_alloc();
    return FileLikeWriter(state, PyRef::borrow(target), text_mode == 1, buffer);
}

// The source is left with a null buffer, so its destructor returns at once and only the new writer
// sends and frees.
FileLikeWriter::FileLikeWriter(FileLikeWriter&& o) noexcept
    : state_(o.state_), target_(std::move(o.target_)), buffer_(std::exchange(o.buffer_, nullptr)),
      count_(std::exchange(o.count_, 0)), text_mode_(o.text_mode_), writing_(std::exchange(o.writing_, false)) {}

FileLikeWriter::~FileLikeWriter() {
    if (!buffer_) return;
    // Hand over what is still buffered, unless a write() call was abandoned midway. Whatever
    // goes wrong here is dropped, running out of memory included: the caller already has its
    // result or its failure.
    if (!writing_ && count_ > 0 && target_) {
        // An exception may already be set when the writer is destroyed. It is put aside while
        // `write` runs and put back afterwards; when there was none, restoring null leaves none
        // set.
        PyObject* pending = PyErr_GetRaisedException();
        try {
            (void)drain_buffer();
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
    }
    mi_free(buffer_);
}

Status FileLikeWriter::append_slow(const std::uint8_t* p, std::size_t n) {
    // With 8000 bytes buffered, a piece of 192 still fits and fills the buffer without a send,
    // while one of 200 drains it first.
    if (n > capacity - count_) {
        if (auto s = drain_buffer(); !s) return s;
    }
    // The piece fits here, either in the space left or in the emptied buffer. A piece of
    // `capacity` or more arrives with nothing buffered, so sending it directly cannot overtake
    // older bytes.
    if (n < capacity) {
        std::memcpy(buffer_ + count_, p, n);
        count_ += n;
        return {};
    }
    std::size_t accepted = 0;
    return send_all(p, n, "failed to write whole buffer", accepted);
}

Status FileLikeWriter::drain_buffer() {
    if (count_ == 0) return {};
    std::size_t accepted = 0;
    Status s = send_all(buffer_, count_, "failed to write the buffered data", accepted);
    if (accepted > 0) {
        // If 60 of 100 bytes were accepted before a failure, the other 40 move to the front, and a
        // later drain does not send the 60 again. The ranges may overlap, hence memmove.
        std::memmove(buffer_, buffer_ + accepted, count_ - accepted);
        count_ -= accepted;
    }
    return s;
}

Status FileLikeWriter::send_all(const std::uint8_t* p, std::size_t n, const char* zero_message,
                                std::size_t& accepted) {
    accepted = 0;
    while (accepted < n) {
        // Stays true if send_chunk throws, since it is then unknown how much the object took. A
        // returned failure lowers it, and the destructor may offer the rest again.
        writing_ = true;
        Result<std::size_t> sent = send_chunk(p + accepted, n - accepted);
        writing_ = false;
        if (!sent) {
            if (!is_interrupted(sent.error())) return fail(std::move(sent.error()));
            // Retry with the same bytes, but let a signal handler that raises end the loop.
            if (PyErr_CheckSignals() < 0) return fail(capture_python_error());
            continue;
        }
        // Without this, an object that keeps answering 0 would hold the loop forever.
        if (*sent == 0) return fail(os_message(zero_message));
        accepted += *sent;
    }
    return {};
}

Result<std::size_t> FileLikeWriter::send_chunk(const std::uint8_t* p, std::size_t n) {
    auto* chars = reinterpret_cast<const char*>(p);
    auto size = static_cast<Py_ssize_t>(n);
    // In text mode the bytes must be valid UTF-8, with no character split at either end, or the
    // conversion fails and `write` is not called.
    PyRef chunk = PyRef::steal(text_mode_ ? PyUnicode_FromStringAndSize(chars, size)
                                          : PyBytes_FromStringAndSize(chars, size));
    if (!chunk) return fail(capture_python_error());
    PyObject* args[] = {target_.get(), chunk.get()};
    PyRef result = PyRef::steal(PyObject_VectorcallMethod(state_->write_name, args, 2, nullptr));
    if (!result) return fail(capture_python_error());
    if (result.get() == Py_None) return fail(os_message("write() returned None, expected number of bytes written"));
    PyRef index = PyRef::steal(PyNumber_Index(result.get()));
    if (!index) return fail(capture_python_error());
    unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones value is both a possible count and the error mark, so the exception state
    // decides. A negative count ends here as an OverflowError.
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(capture_python_error());

    // A text-mode write() counts characters: turn the count into the bytes of that prefix.
    std::size_t offered = text_mode_ ? static_cast<std::size_t>(PyUnicode_GET_LENGTH(chunk.get())) : n;
    // A larger count would carry `accepted` past the end of the piece in send_all.
    if (count > offered) {
        return fail(os_message("write() returned " + std::to_string(count) + ", more than the " +
                               std::to_string(offered) + (text_mode_ ? " characters" : " bytes") +
                               " it was given"));
    }
    if (!text_mode_) return static_cast<std::size_t>(count);
    if (count == offered) return n;
    return utf8_prefix_length(p, n, static_cast<std::size_t>(count));
}

// Sends nothing from the buffer itself: call drain_buffer first if those bytes are to be covered
// by the flush.
Status FileLikeWriter::flush_target() {
    PyObject* args[] = {target_.get()};
    PyRef result = PyRef::steal(PyObject_VectorcallMethod(state_->flush_name, args, 1, nullptr));
    if (!result) return fail(capture_python_error());
    return {};
}

}  // namespace quillbin
