// How many nesting levels a walk may take on the native stack of the calling thread.
//
// Every walk (the encoder, the decoder's reader and its conversion, the explainer) recurses
// once per nesting level. The calling thread's stack bounds are looked up once per thread and
// kept in a thread_local; each call turns the stack left below its own frame into a number of
// levels: (room - reserve) / per_level, capped at the nesting ceiling. On any ordinary main
// thread or default thread stack that is the ceiling itself; on a small stack the walk stops
// with its depth failure instead of running off the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/limits.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLBIN_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLBIN_SANITIZED_FRAMES 1
#endif
#endif

namespace quillbin {

// The native stack one walk needs, in bytes: an upper bound of what one nesting level takes,
// and the room left free below the deepest level for the Python code the walk may call there
// (a tzinfo's methods, a file-like object's write(), a zone lookup). The reserve covers the
// interpreter's own guard, which raises RecursionError within 32 KiB of the end of the stack
// (twice that in a debug interpreter), and as much again for that code to run in.
struct WalkStack {
    std::size_t per_level;
    std::size_t reserve;
};

// Per-level costs of the walks: pack (an in-memory sink), packf (a file-like object behind a
// buffer), unpack (reading, then the conversion, each under the same limit) and the explainer.
// Each is the deepest of its paths (lists, tuples, sets, dict keys and values, chains of
// datetimes), measured on gcc builds by running deep values in threads of shrinking stack
// size, with about a fifth added.
#if defined(__OPTIMIZE__) && !defined(QUILLBIN_SANITIZED_FRAMES)
// Measured 240, 911, 161 and 128 bytes (packf's deepest path: dicts, whose key and value it
// holds while it writes them).
inline constexpr std::size_t pack_level = 288, packf_level = 1100, unpack_level = 192, explain_level = 160;
inline constexpr std::size_t python_reserve = 64 * 1024;
#elif defined(__OPTIMIZE__)
// AddressSanitizer: measured 4560 (a dict's frame and the dispatcher's, read from the
// prologues; the dict frame grew with the inline copy of 16-to-64-byte texts and with the
// identity memo's second slot), 2720 (before packf held dict entries; taken three times, as in
// the plain build), 3023 and 1409 bytes.
inline constexpr std::size_t pack_level = 5376, packf_level = 9600, unpack_level = 3600, explain_level = 1728;
inline constexpr std::size_t python_reserve = 64 * 1024;
#else
// Unoptimized builds (no inlining but the forced kind, no tail calls): the frames along each
// path as -fstack-usage reports them add up to 4016, 2144 (taken three times for packf's held
// dict entries, as in the plain build), 1184 and 672 bytes. A sanitized
// unoptimized build is taken to need four times as much.
#ifdef QUILLBIN_SANITIZED_FRAMES
inline constexpr std::size_t unoptimized_scale = 4;
#else
inline constexpr std::size_t unoptimized_scale = 1;
#endif
inline constexpr std::size_t pack_level = 4608 * unoptimized_scale, packf_level = 7680 * unoptimized_scale,
                             unpack_level = 1408 * unoptimized_scale, explain_level = 800 * unoptimized_scale;
inline constexpr std::size_t python_reserve = 128 * 1024;
#endif

inline constexpr WalkStack pack_stack{pack_level, python_reserve};
inline constexpr WalkStack packf_stack{packf_level, python_reserve};
inline constexpr WalkStack unpack_stack{unpack_level, python_reserve};
inline constexpr WalkStack explain_stack{explain_level, python_reserve};

namespace stack_detail {

// The lowest usable address of the thread's stack and its top; `high` is 0 until they are
// looked up. Unknown bounds are kept as the whole address space (the ceiling alone applies).
struct Bounds {
    std::uintptr_t low;
    std::uintptr_t high;
};

extern constinit thread_local Bounds thread_bounds;

// Looks the bounds up for the calling thread and keeps them in thread_bounds.
Bounds look_up() noexcept;

// An address below every local of the calling function: the stack pointer, or the frame of a
// function it calls.
#if defined(__has_builtin) && __has_builtin(__builtin_stack_address)
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_stack_address());
}
#else
std::uintptr_t stack_pointer() noexcept;
#endif

}  // namespace stack_detail

// The nesting levels that the stack left below the caller's frame allows the walk, at most
// the nesting ceiling. A frame outside the thread's known stack (a coroutine's own stack, a
// signal stack) tells nothing: the ceiling alone applies there, as it always did.
template <WalkStack walk>
[[gnu::always_inline]] inline std::uint32_t stack_levels() noexcept {
    const std::uintptr_t here = stack_detail::stack_pointer();
    stack_detail::Bounds b = stack_detail::thread_bounds;
    if (b.high == 0) [[unlikely]]
        b = stack_detail::look_up();
    if (here - b.low > b.high - b.low) [[unlikely]]
        return nesting_ceiling;
    const std::uintptr_t room = here - b.low;
    if (room <= walk.reserve) [[unlikely]]
        return 0;
    const std::uintptr_t levels = (room - walk.reserve) / walk.per_level;
    return levels < nesting_ceiling ? static_cast<std::uint32_t>(levels) : nesting_ceiling;
}

}  // namespace quillbin
