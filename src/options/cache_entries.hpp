// CacheEntries: the entries of one of a reader's value caches, in index order. A cache holds at
// most cache_capacity entries; the first inline_entries lie inside the object itself, so that
// a call admitting only a few values (most short messages) allocates nothing for its caches.
// The next admission moves them to an allocation of the full capacity, which never grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "options/cache_rules.hpp"
#include "utils/mi_alloc.hpp"

namespace quillbin {

template <class T>
class CacheEntries {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    static constexpr std::size_t inline_entries = 16;

    CacheEntries() noexcept = default;
    // The entries may lie inside the object: it stays where it was made.
    CacheEntries(const CacheEntries&) = delete;
    CacheEntries& operator=(const CacheEntries&) = delete;
    ~CacheEntries() {
        if (data_ != inline_data()) mi_free(data_);
    }

    std::size_t size() const noexcept { return size_; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    // Adds an entry; the caller keeps the count below cache_capacity. Throws std::bad_alloc.
    void push_back(T value) {
        if (size_ == inline_entries && data_ == inline_data()) [[unlikely]]
            move_out();
        ::new (static_cast<void*>(data_ + size_)) T(value);
        ++size_;
    }
    // Drops the entries from index n on (n <= size()).
    void truncate(std::size_t n) noexcept { size_ = n; }
    // Adds from's entries size() to n - 1 (size() <= n <= from.size()).
    void extend_from(const CacheEntries& from, std::size_t n) {
        if (n <= size_) return;
        if (n > inline_entries && data_ == inline_data()) move_out();
        std::memcpy(static_cast<void*>(data_ + size_), from.data_ + size_, (n - size_) * sizeof(T));
        size_ = n;
    }

private:
    T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }

    [[gnu::noinline]] void move_out() {
        void* p = mi_malloc_aligned(cache_capacity * sizeof(T), alignof(T));
        if (!p) throw std::bad_alloc();
        std::memcpy(p, inline_, size_ * sizeof(T));
        data_ = static_cast<T*>(p);
    }

    T* data_ = inline_data();
    std::size_t size_ = 0;
    alignas(T) std::byte inline_[inline_entries * sizeof(T)];
};

}  // namespace quillbin
