// Failure values of the codec core. The core never touches the interpreter: a failure is a
// plain value (an exception kind and a message) that the module boundary turns into a
// Python exception. An exception already raised by the interpreter travels as an opaque
// ForeignError that only the boundary knows how to raise, render and release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quillbin {

enum class ErrorKind : std::uint8_t {
    ValueError,
    TypeError,
    OverflowError,
    AttributeError,
    OSError,             // with os_errno != 0 the class follows the error number
    MemoryError,
    UnicodeDecodeError,  // object/start/end below describe the failing bytes
    NotImplementedError,
    RuntimeError,
    Foreign,             // an exception raised by the interpreter, held in `foreign`
};

// Owner of an exception object raised by the interpreter. The core only moves it around.
struct ForeignError {
    void* object = nullptr;
    void (*release)(void*) = nullptr;

    ForeignError() = default;
    ForeignError(void* obj, void (*rel)(void*)) noexcept : object(obj), release(rel) {}
    ForeignError(ForeignError&& o) noexcept
        : object(std::exchange(o.object, nullptr)), release(o.release) {}
    ForeignError& operator=(ForeignError&& o) noexcept {
        if (this != &o) {
            reset();
            object = std::exchange(o.object, nullptr);
            release = o.release;
        }
        return *this;
    }
    ForeignError(const ForeignError&) = delete;
    ForeignError& operator=(const ForeignError&) = delete;
    ~ForeignError() { reset(); }

    void reset() noexcept {
        if (object && release) release(object);
        object = nullptr;
    }
    void* take() noexcept { return std::exchange(object, nullptr); }
};

struct Error {
    ErrorKind kind = ErrorKind::ValueError;
    std::string message;
    int os_errno = 0;
    // UnicodeDecodeError: the whole byte string that failed and the failing range.
    std::string object;
    std::size_t start = 0;
    std::size_t end = 0;
    ForeignError foreign;

    static Error value(std::string msg) { return {ErrorKind::ValueError, std::move(msg)}; }
    static Error make(ErrorKind k, std::string msg) { return {k, std::move(msg)}; }
    static Error os(int err) {
        Error e{ErrorKind::OSError, {}};
        e.os_errno = err;
        return e;
    }
    static Error unicode_decode(std::string bytes, std::size_t start, std::size_t end) {
        Error e{ErrorKind::UnicodeDecodeError, "invalid utf-8"};
        e.object = std::move(bytes);
        e.start = start;
        e.end = end;
        return e;
    }
    static Error from_foreign(ForeignError f) {
        Error e{ErrorKind::Foreign, {}};
        e.foreign = std::move(f);
        return e;
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_value(std::string msg) {
    return std::unexpected<Error>(Error::value(std::move(msg)));
}

}  // namespace quillbin
