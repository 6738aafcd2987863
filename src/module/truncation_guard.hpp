// Keeps a read of a file mapping from killing the process when another process shortens the
// file meanwhile. Touching a mapped page that lies wholly beyond the file's new end raises
// SIGBUS; while a guard watches the range, the signal handler replaces the rest of the range
// with zero-filled pages, lets the read go on and marks the guard as tripped. The reader then
// reports the failure instead of its result.
//
// Every other SIGBUS is treated as it would be without the guard, after the disposition that
// was in force when the handler was installed: a handler of the program's runs; a signal sent
// by a process (kill, sigqueue, tgkill) that was ignored stays ignored; otherwise, and for any
// fault outside the watched ranges when there is no handler, the process ends with the default
// action. A handler installed after ours replaces it: the kernel then calls that one directly,
// and the guard no longer sees truncations (they are fatal, or whatever that handler makes of
// them).
#pragma once

#include <cstddef>

namespace quillbin {

class TruncationGuard {
public:
    // Watches [begin, begin + size). Installs the process-wide handler on first use. When the
    // handler cannot be installed or every slot is taken, the guard watches nothing.
    static TruncationGuard watch(const void* begin, std::size_t size) noexcept;

    TruncationGuard() noexcept = default;
    TruncationGuard(TruncationGuard&& o) noexcept;
    TruncationGuard& operator=(TruncationGuard&&) = delete;
    ~TruncationGuard() { stop(); }

    // Stops watching; the range may then be unmapped.
    void stop() noexcept;

    // Whether a read of the range hit a page beyond the end of the file.
    bool tripped() const noexcept;

private:
    explicit TruncationGuard(int slot) noexcept : slot_(slot) {}
    int slot_ = -1;
};

}  // namespace quillbin
