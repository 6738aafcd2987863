#include "module/truncation_guard.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace quillbin {
namespace {

// Watched ranges live in a fixed table of lock-free slots, so that the signal handler reads
// them without locks or allocation. Ranges are page-aligned at both ends.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> begin{0};  // 0 while the slot is being filled or emptied
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> tripped{false};
};

constexpr int slot_count = 64;
Slot slots[slot_count];
std::uintptr_t page_size = 4096;
struct sigaction previous_action;

// Hands a signal that is not ours to the handler that was there before.
void pass_on(int sig, siginfo_t* info, void* context) {
    if (previous_action.sa_flags & SA_SIGINFO) {
        previous_action.sa_sigaction(sig, info, context);
        return;
    }
    if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(sig);
        return;
    }
    // Default action: restore it; a fault then repeats when the instruction runs again, and a
    // signal that was sent is sent again (it arrives once this handler returns).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    // Pages beyond the end of the file (and pages the kernel could not read) give BUS_ADRERR.
    if (info != nullptr && info->si_code == BUS_ADRERR) {
        auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Slot& s : slots) {
            std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
            if (begin == 0 || addr < begin) continue;
            std::uintptr_t end = s.end.load(std::memory_order_relaxed);
            if (addr >= end) continue;
            std::uintptr_t page = addr & ~(page_size - 1);
            void* r = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (r == MAP_FAILED) break;
            s.tripped.store(true, std::memory_order_relaxed);
            return;
        }
    }
    pass_on(sig, info, context);
}

bool install_handler() noexcept {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0) page_size = static_cast<std::uintptr_t>(ps);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &previous_action) == 0;
}

}  // namespace

TruncationGuard TruncationGuard::watch(const void* begin, std::size_t size) noexcept {
    static const bool installed = install_handler();
    if (!installed || begin == nullptr) return {};
    auto b = reinterpret_cast<std::uintptr_t>(begin);
    std::uintptr_t e = (b + size + page_size - 1) & ~(page_size - 1);
    for (int i = 0; i < slot_count; ++i) {
        bool expected = false;
        if (!slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
        slots[i].tripped.store(false, std::memory_order_relaxed);
        slots[i].end.store(e, std::memory_order_relaxed);
        slots[i].begin.store(b, std::memory_order_release);
        return TruncationGuard(i);
    }
    return {};
}

TruncationGuard::TruncationGuard(TruncationGuard&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}

void TruncationGuard::stop() noexcept {
    if (slot_ < 0) return;
    slots[slot_].begin.store(0, std::memory_order_release);
    slots[slot_].used.store(false, std::memory_order_release);
    slot_ = -1;
}

bool TruncationGuard::tripped() const noexcept {
    return slot_ >= 0 && slots[slot_].tripped.load(std::memory_order_relaxed);
}

}  // namespace quillbin
