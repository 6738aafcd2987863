#include "dec/parse_arena.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace quillbin {
namespace {

static_assert(std::is_trivially_copyable_v<ParsedData>);
static_assert(std::is_trivially_destructible_v<ParsedData>);

constexpr std::size_t max_block = std::size_t{1} << 20;

}  // namespace

ParseArena::~ParseArena() {
    for (void* b : blocks_) mi_free(b);
}

void* ParseArena::allocate(std::size_t bytes) {
    bytes = (bytes + alignof(ParsedData) - 1) & ~(alignof(ParsedData) - 1);
    if (bytes > room_) {
        // Large requests get a block of their own; small ones start a fresh shared block.
        const bool own = bytes > next_block_ / 2;
        const std::size_t size = own ? bytes : next_block_;
        blocks_.reserve(blocks_.size() + 1);
        void* block = mi_malloc_aligned(size, alignof(ParsedData));
        if (!block) throw std::bad_alloc();
        blocks_.push_back(block);
        if (own) return block;
        cursor_ = static_cast<std::uint8_t*>(block);
        room_ = size;
        next_block_ = std::min(next_block_ * 2, max_block);
    }
    void* p = cursor_;
    cursor_ += bytes;
    room_ -= bytes;
    return p;
}

const ParsedData* ParseArena::store_range(const ParsedData* first, std::size_t n) {
    if (n == 0) return nullptr;
    if (n > SIZE_MAX / sizeof(ParsedData)) throw std::bad_alloc();
    auto* out = static_cast<ParsedData*>(allocate(n * sizeof(ParsedData)));
    std::memcpy(static_cast<void*>(out), first, n * sizeof(ParsedData));
    return out;
}

const ParsedData* ParseArena::store(const ParsedData& node) { return store_range(&node, 1); }

std::span<const std::uint8_t> ParseArena::keep(OwnedBytes&& bytes) {
    kept_.push_back(std::move(bytes));
    return kept_.back().view();
}

std::size_t ParseArena::open_frame(std::uint64_t announced, std::uint64_t bytes_left) {
    const std::size_t mark = stack_.size();
    const std::uint64_t wanted = std::min(announced, bytes_left);
    const std::size_t need = mark + static_cast<std::size_t>(wanted);
    if (need > stack_.capacity()) stack_.reserve(std::max(need, stack_.capacity() * 2));
    return mark;
}

ParsedData ParseArena::close_sequence(ParsedKind kind, std::size_t mark) {
    const std::size_t n = stack_.size() - mark;
    const ParsedData* items = store_range(stack_.data() + mark, n);
    stack_.resize(mark);
    return ParsedData::sequence(kind, items, n);
}

ParsedData ParseArena::close_dict(std::size_t mark) {
    const std::size_t n = stack_.size() - mark;
    const ParsedData* items = store_range(stack_.data() + mark, n);
    stack_.resize(mark);
    return ParsedData::dict(items, n / 2);
}

}  // namespace quillbin
