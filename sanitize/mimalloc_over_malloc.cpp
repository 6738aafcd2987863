// The mimalloc entry points the module uses, served by the C library's allocator. Sanitized and
// fuzzing builds link this instead of mimalloc: AddressSanitizer only watches memory that comes
// from malloc, so without it an overrun of the module's own buffers (byte buffers, the parse
// arena, inflated texts, the file-like writer's buffer) would go unnoticed.
#include <mimalloc.h>

#include <cstdlib>
#include <new>

extern "C" {

void* mi_malloc(size_t size) noexcept { return std::malloc(size); }

void* mi_realloc(void* p, size_t newsize) noexcept { return std::realloc(p, newsize); }

void mi_free(void* p) noexcept { std::free(p); }

void* mi_malloc_aligned(size_t size, size_t alignment) noexcept {
    void* p = nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* mi_new_n(size_t count, size_t size) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) throw std::bad_alloc();
    void* p = std::malloc(count * size);
    if (!p && count * size != 0) throw std::bad_alloc();
    return p;
}

}  // extern "C"
