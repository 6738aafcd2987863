#include "module/truncation_guard.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace quillbin {
namespace {

// Watched ranges live in a fixed table of lock-free slots, so that the signal handler reads
// them without locks or allocation. Ranges are page-aligned at both ends.
//
// A slot's range is guarded by a sequence count that is odd while the range is being written:
// the handler may run on any thread while another thread empties a slot and fills it with a
// new range, and must never pair the begin of one range with the end of another (it would
// map zeros over memory that is not a watched mapping).
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uintptr_t> begin{0};  // 0 while the slot is empty
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> tripped{false};

    // Only the thread that took the slot (used) writes the range.
    void write_range(std::uintptr_t b, std::uintptr_t e) noexcept {
        const std::uint64_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        begin.store(b, std::memory_order_relaxed);
        end.store(e, std::memory_order_relaxed);
        sequence.store(s + 2, std::memory_order_release);
    }

    // Whether `addr` lies in the slot's range, read as one consistent pair; `end_out` receives
    // the range's end.
    bool holds(std::uintptr_t addr, std::uintptr_t& end_out) const noexcept {
        const std::uint64_t s = sequence.load(std::memory_order_acquire);
        if (s & 1) return false;
        const std::uintptr_t b = begin.load(std::memory_order_relaxed);
        const std::uintptr_t e = end.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) != s) return false;
        end_out = e;
        return b != 0 && addr >= b && addr < e;
    }
};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

constexpr int slot_count = 64;
Slot slots[slot_count];
std::atomic<std::uintptr_t> page_size{4096};

// The disposition in force before ours. Entry 0 is read before the handler is installed; entry
// 1 only when the disposition changed between that read and the installation. Entries are
// written before they are published and never changed after, so the handler reads a whole one.
std::array<struct sigaction, 2> previous_actions;
std::atomic<int> previous_index{0};

// Ends the process with the default action of `sig`, as it would end without the guard.
void default_action(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);  // delivered at once: the signal is no longer blocked
}

// A signal that is not ours, treated after the disposition that was there before ours.
void pass_on(int sig, siginfo_t* info, void* context) noexcept {
    const struct sigaction& previous = previous_actions[previous_index.load(std::memory_order_acquire)];
    const bool sent = info == nullptr || info->si_code <= 0;  // SI_USER, SI_QUEUE, SI_TKILL, ...
    const bool has_function = (previous.sa_flags & SA_SIGINFO) ||
                              (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
    if (has_function) {
        // With the signals that handler asked to have blocked while it runs.
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &before);
        if (previous.sa_flags & SA_SIGINFO)
            previous.sa_sigaction(sig, info, context);
        else
            previous.sa_handler(sig);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    if (sent && previous.sa_handler == SIG_IGN) return;
    // A fault cannot be ignored: the kernel forces the default action on one that is.
    default_action(sig);
}

// Replaces the rest of the watched range that holds `addr` with zero pages; false when no
// watched range holds it.
bool replace_lost_pages(std::uintptr_t addr) noexcept {
    for (Slot& s : slots) {
        std::uintptr_t end = 0;
        if (!s.holds(addr, end)) continue;
        const std::uintptr_t page = addr & ~(page_size.load(std::memory_order_relaxed) - 1);
        void* r = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                       -1, 0);
        if (r == MAP_FAILED) return false;
        s.tripped.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// Async-signal-safe: lock-free atomics, mmap (a plain system call on Linux), sigaction,
// pthread_sigmask and raise; errno is kept for the code the signal interrupted.
void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Pages beyond the end of the file (and pages the kernel could not read) give BUS_ADRERR.
    const bool ours = info != nullptr && info->si_code == BUS_ADRERR &&
                      replace_lost_pages(reinterpret_cast<std::uintptr_t>(info->si_addr));
    if (!ours) pass_on(sig, info, context);
    errno = saved_errno;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) noexcept {
    if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// Runs once, under the guard of a function-local static: no Python code runs here.
bool install_handler() noexcept {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0) page_size.store(static_cast<std::uintptr_t>(ps), std::memory_order_relaxed);
    if (sigaction(SIGBUS, nullptr, &previous_actions[0]) != 0) return false;
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction replaced {};
    if (sigaction(SIGBUS, &action, &replaced) != 0) return false;
    // Another thread of the program changed the disposition between the two calls.
    if (!same_action(replaced, previous_actions[0])) {
        previous_actions[1] = replaced;
        previous_index.store(1, std::memory_order_release);
    }
    return true;
}

}  // namespace

TruncationGuard TruncationGuard::watch(const void* begin, std::size_t size) noexcept {
    static const bool installed = install_handler();
    if (!installed || begin == nullptr) return {};
    const std::uintptr_t ps = page_size.load(std::memory_order_relaxed);
    auto b = reinterpret_cast<std::uintptr_t>(begin);
    std::uintptr_t e = (b + size + ps - 1) & ~(ps - 1);
    for (int i = 0; i < slot_count; ++i) {
        bool expected = false;
        if (!slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
        slots[i].tripped.store(false, std::memory_order_relaxed);
        slots[i].write_range(b, e);
        return TruncationGuard(i);
    }
    return {};
}

TruncationGuard::TruncationGuard(TruncationGuard&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}

void TruncationGuard::stop() noexcept {
    if (slot_ < 0) return;
    slots[slot_].write_range(0, 0);
    slots[slot_].used.store(false, std::memory_order_release);
    slot_ = -1;
}

bool TruncationGuard::tripped() const noexcept {
    return slot_ >= 0 && slots[slot_].tripped.load(std::memory_order_relaxed);
}

}  // namespace quillbin
