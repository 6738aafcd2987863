// mimalloc serves the module's own buffers and containers; the interpreter keeps its allocator.
// Allocation goes through mimalloc's C entry points, which return null on failure: its C++
// entry points (mi_new and kin) abort the process instead of throwing in this build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mimalloc.h>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace quillbin {

template <class T>
struct MiAllocator {
    using value_type = T;
    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = nullptr;
        if constexpr (alignof(T) > alignof(std::max_align_t))
            p = mi_malloc_aligned(n * sizeof(T), alignof(T));
        else
            p = mi_malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { mi_free(p); }

    template <class U>
    bool operator==(const MiAllocator<U>&) const noexcept { return true; }
};

// A T made (default-initialized) in an allocation of its own, or null when out of memory; and
// its end.
template <class T>
T* mi_make() noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    void* p = mi_malloc_aligned(sizeof(T), alignof(T));
    return p ? new (p) T : nullptr;
}
template <class T>
void mi_destroy(T* object) noexcept {
    object->~T();
    mi_free(object);
}

template <class T>
using MiVector = std::vector<T, MiAllocator<T>>;
using MiString = std::basic_string<char, std::char_traits<char>, MiAllocator<char>>;

}  // namespace quillbin
