// OwnedBytes: a block of bytes allocated by mimalloc, with its length; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mimalloc.h>
#include <span>
#include <utility>

namespace quillbin {

class OwnedBytes {
public:
    OwnedBytes() noexcept = default;
    // Takes over `data` (from mi_malloc/mi_realloc) holding `size` meaningful bytes.
    OwnedBytes(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    OwnedBytes(OwnedBytes&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    OwnedBytes& operator=(OwnedBytes&& o) noexcept {
        if (this != &o) {
            mi_free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    OwnedBytes(const OwnedBytes&) = delete;
    OwnedBytes& operator=(const OwnedBytes&) = delete;
    ~OwnedBytes() { mi_free(data_); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<const std::uint8_t> view() const noexcept { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quillbin
