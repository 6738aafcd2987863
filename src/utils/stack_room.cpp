#include "utils/stack_room.hpp"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillbin::stack_detail {

constinit thread_local Bounds thread_bounds{0, 0};

// pthread_getattr_np gives the stack of any thread; for the main thread glibc derives its
// extent from the stack rlimit (and the mapping below it). The guard area is taken off once
// more, as the interpreter does for its own limit.
Bounds look_up() noexcept {
    Bounds b{0, UINTPTR_MAX};
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        std::size_t guard = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size != 0) {
            if (pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
            const auto low = reinterpret_cast<std::uintptr_t>(addr);
            b = {low + guard, low + size};
        }
        pthread_attr_destroy(&attr);
    }
#endif
    thread_bounds = b;
    return b;
}

#if !(defined(__has_builtin) && __has_builtin(__builtin_stack_address))
[[gnu::noinline]] std::uintptr_t stack_pointer() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}
#endif

}  // namespace quillbin::stack_detail
