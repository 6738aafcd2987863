/*
 * Draws one random base per process, on the first request, then mixes that base plus a stepped
 * counter into a new seed for each call.
 */
#include "options/seeded_hash.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace quillbin {
namespace {

std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t process_seed() noexcept {
    // An exception leaving this noexcept function would end the process, so a throwing
    // random_device is caught here.
    try {
        std::random_device rd;
        // Each draw gives 32 bits; two fill the word.
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
        // No entropy source: fall back to an address and the clock, still varying per process.
        static int anchor;
        return splitmix64(reinterpret_cast<std::uintptr_t>(&anchor)) ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

}  // namespace

std::uint64_t next_map_seed() noexcept {
    static const std::uint64_t base = process_seed();
    static std::atomic<std::uint64_t> counter{0};
    // The odd multiplier and invertible mix keep seeds distinct until the counter wraps; relaxed
    // order suffices, as only the increment must be atomic.
    return splitmix64(base + counter.fetch_add(1, std::memory_order_relaxed) * 0xd1b54a32d192ed03ULL);
}

}  // namespace quillbin
