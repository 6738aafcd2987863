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
        copy(data_ + size_, p, n);
        size_ += n;
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    void clear() noexcept { size_ = 0; }

    void reserve(std::size_t cap) {
        if (cap <= cap_) return;
        auto* p = static_cast<std::uint8_t*>(mi_realloc(data_, cap));
        if (!p) throw std::bad_alloc();
        data_ = p;
        cap_ = cap;
    }

private:
    // Most appends are a few bytes (tags, varints, short texts): copy those inline with
    // overlapping loads instead of calling memcpy.
    static void copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
        if (n > 16) {
            std::memcpy(dst, src, n);
        } else if (n >= 8) {
            move_bytes<8>(dst, src);
            move_bytes<8>(dst + n - 8, src + n - 8);
        } else if (n >= 4) {
            move_bytes<4>(dst, src);
            move_bytes<4>(dst + n - 4, src + n - 4);
        } else if (n > 0) {
            const std::uint8_t first = src[0], middle = src[n >> 1], last = src[n - 1];
            dst[0] = first;
            dst[n >> 1] = middle;
            dst[n - 1] = last;
        }
    }

    template <std::size_t N>
    static void move_bytes(std::uint8_t* dst, const std::uint8_t* src) noexcept {
        std::uint8_t tmp[N];
        std::memcpy(tmp, src, N);
        std::memcpy(dst, tmp, N);
    }

    void grow(std::size_t extra) {
        std::size_t want = cap_ ? cap_ * 2 : 64;
        if (want < size_ + extra) want = size_ + extra;
        reserve(want);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

static_assert(ByteSink<ByteBuffer>);

}  // namespace quillbin
