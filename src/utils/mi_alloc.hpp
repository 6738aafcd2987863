// mimalloc serves the module's own buffers and containers; the interpreter keeps its allocator.
#pragma once

#include <cstddef>
#include <mimalloc.h>
#include <new>
#include <string>
#include <vector>

namespace quillbin {

template <class T>
struct MiAllocator {
    using value_type = T;
    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (auto* p = static_cast<T*>(mi_new_n(n, sizeof(T)))) return p;
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) noexcept { mi_free(p); }

    template <class U>
    bool operator==(const MiAllocator<U>&) const noexcept { return true; }
};

template <class T>
using MiVector = std::vector<T, MiAllocator<T>>;
using MiString = std::basic_string<char, std::char_traits<char>, MiAllocator<char>>;

}  // namespace quillbin
