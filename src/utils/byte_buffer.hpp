// Byte sinks: the encoder and the explainer are written once over any type with
// `Status append(const std::uint8_t*, std::size_t)`. ByteBuffer is the in-memory sink:
// a growable mimalloc buffer whose appends never fail.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mimalloc.h>
#include <new>
#include <string_view>
#include <utility>

#include "utils/error.hpp"

namespace quillbin {

template <class S>
concept ByteSink = requires(S& s, const std::uint8_t* p, std::size_t n) {
    { s.append(p, n) } -> std::same_as<Status>;
};

// An in-memory sink the writers may store into directly: room(n) makes room for n more bytes
// and returns where they go, advance(k) (k <= n) keeps the first k of them; spare() is the
// room there already is, which may be used the same way without a call of room.
template <class S>
concept RoomSink = ByteSink<S> && requires(S& s, std::size_t n) {
    { s.room(n) } -> std::same_as<std::uint8_t*>;
    s.advance(n);
    { s.spare() } -> std::same_as<std::size_t>;
};

// A sink that lends room only while it has enough left, without ever growing or sending: a
// buffer in front of a slower target. try_room(n) returns where n more bytes may go, or null
// when less than n is left (the caller then appends instead); advance(k) (k <= n) keeps the
// first k of them; spare() is how many bytes try_room would lend. Nothing else may reach the
// sink between the two.
template <class S>
concept LendingSink = ByteSink<S> && requires(S& s, std::size_t n) {
    { s.try_room(n) } -> std::same_as<std::uint8_t*>;
    s.advance(n);
    { s.spare() } -> std::same_as<std::size_t>;
};

// A sink whose appends can run Python code (a file-like object's write(), a signal handler, a
// finalizer), marked by `static constexpr bool runs_python_code = true`. Any object can be
// dropped during such an append, so the bytes handed to it must belong to an object the writer
// holds a strong reference to; for every other sink a borrowed one does.
template <class S>
concept PythonCallingSink = ByteSink<S> && requires { requires S::runs_python_code; };

// Most appends are a few bytes (tags, varints, short texts): those are copied inline with
// overlapping word loads instead of a call of memcpy.
inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    auto move = [](std::uint8_t* d, const std::uint8_t* s, auto word) {
        decltype(word) tmp;
        std::memcpy(&tmp, s, sizeof tmp);
        std::memcpy(d, &tmp, sizeof tmp);
    };
    if (n > 16) {
        std::memcpy(dst, src, n);
    } else if (n >= 8) {
        move(dst, src, std::uint64_t{});
        move(dst + n - 8, src + n - 8, std::uint64_t{});
    } else if (n >= 4) {
        move(dst, src, std::uint32_t{});
        move(dst + n - 4, src + n - 4, std::uint32_t{});
    } else if (n > 0) {
        const std::uint8_t first = src[0], middle = src[n >> 1], last = src[n - 1];
        dst[0] = first;
        dst[n >> 1] = middle;
        dst[n - 1] = last;
    }
}

class ByteBuffer {
public:
    explicit ByteBuffer(std::size_t capacity = 4096) { reserve(capacity); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    ~ByteBuffer() { mi_free(data_); }

    Status append(const std::uint8_t* p, std::size_t n) {
        put(p, n);
        return {};
    }
    Status append(std::string_view s) {
        put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        return {};
    }
    Status append_byte(std::uint8_t b) {
        if (size_ == cap_) grow(1);
        data_[size_++] = b;
        return {};
    }

    void put(const std::uint8_t* p, std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        copy_bytes(data_ + size_, p, n);
        size_ += n;
    }
    std::uint8_t* room(std::size_t n) {
        if (cap_ - size_ < n) grow(n);
        return data_ + size_;
    }
    void advance(std::size_t n) noexcept { size_ += n; }
    // Bytes that fit without growing.
    std::size_t spare() const noexcept { return cap_ - size_; }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    void clear() noexcept { size_ = 0; }

    void reserve(std::size_t cap) {
        if (!try_reserve(cap)) throw std::bad_alloc();
    }
    // As reserve, but a failed allocation leaves the buffer as it was and returns false.
    bool try_reserve(std::size_t cap) noexcept {
        if (cap <= cap_) return true;
        auto* p = static_cast<std::uint8_t*>(mi_realloc(data_, cap));
        if (!p) return false;
        data_ = p;
        cap_ = cap;
        return true;
    }
    std::size_t capacity() const noexcept { return cap_; }

private:
    void grow(std::size_t extra) {
        std::size_t want = cap_ ? cap_ * 2 : 64;
        if (want < size_ + extra) want = size_ + extra;
        reserve(want);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

static_assert(RoomSink<ByteBuffer>);

}  // namespace quillbin
