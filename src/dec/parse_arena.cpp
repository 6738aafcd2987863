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
// The element stack starts with room for this many nodes (4 KiB), so that nesting a few
// hundred nodes deep does not reallocate it level by level.
constexpr std::size_t min_stack = 256;

}  // namespace

ParseArena::~ParseArena() {
    while (owned_) {
        OwnedLink* next = owned_->next;
        memory_->give(owned_);
        owned_ = next;
    }
    for (void* b : blocks_) mi_free(b);
    mi_free(stack_);
}

ParsedData* ParseArena::own_array(std::size_t n) {
    void* p = memory_->take(sizeof(OwnedLink) + n * sizeof(ParsedData));
    if (!p) throw std::bad_alloc();
    auto* link = new (p) OwnedLink{nullptr, owned_};
    if (owned_) owned_->prev = link;
    owned_ = link;
    return reinterpret_cast<ParsedData*>(link + 1);
}

ParsedData* ParseArena::slots_past_block(std::size_t n) {
    if (past_largest_block()) {
        owning_ = true;
        if (owning(n)) return own_array(n);
    }
    return static_cast<ParsedData*>(allocate(n * sizeof(ParsedData)));
}

void ParseArena::release(const ParsedData* items) noexcept {
    auto* link = reinterpret_cast<OwnedLink*>(const_cast<ParsedData*>(items)) - 1;
    if (link->prev)
        link->prev->next = link->next;
    else
        owned_ = link->next;
    if (link->next) link->next->prev = link->prev;
    memory_->give(link);
}

void* ParseArena::new_block(std::size_t bytes) {
    blocks_.reserve(blocks_.size() + 1);
    void* block = mi_malloc_aligned(bytes, alignof(ParsedData));
    if (!block) throw std::bad_alloc();
    blocks_.push_back(block);
    return block;
}

void* ParseArena::allocate(std::size_t bytes) {
    bytes = (bytes + alignof(ParsedData) - 1) & ~(alignof(ParsedData) - 1);
    if (bytes > block_room_) {
        // Large requests get a block of their own; small ones start a fresh shared block.
        if (bytes > next_block_ / 2) return new_block(bytes);
        // Past largest_block, small containers' arrays are taken on their own from here on,
        // whichever request (a frame's copy, a datetime's parts) started the block.
        if (past_largest_block()) owning_ = true;
        cursor_ = static_cast<std::uint8_t*>(new_block(next_block_));
        block_room_ = next_block_;
        next_block_ = std::min(next_block_ * 2, max_block);
    }
    void* p = cursor_;
    cursor_ += bytes;
    block_room_ -= bytes;
    return p;
}

const ParsedData* ParseArena::store_range(const ParsedData* first, std::size_t n) {
    if (n == 0) return nullptr;
    if (n > SIZE_MAX / sizeof(ParsedData)) throw std::bad_alloc();
    auto* out = static_cast<ParsedData*>(allocate(n * sizeof(ParsedData)));
    std::memcpy(static_cast<void*>(out), first, n * sizeof(ParsedData));
    return out;
}

ParsedData ParseArena::datetime_offset(double timestamp, std::int64_t offset_seconds) {
    holds_datetimes_ = true;
    const ParsedData parts[2] = {ParsedData::floating(timestamp), ParsedData::integer(offset_seconds)};
    return ParsedData::datetime_offset(store_range(parts, 2));
}

ParsedData ParseArena::datetime_iana(double timestamp, const ParsedData& key) {
    holds_datetimes_ = holds_zones_ = true;
    const ParsedData parts[2] = {ParsedData::floating(timestamp), key};
    return ParsedData::datetime_iana(store_range(parts, 2));
}

std::span<const std::uint8_t> ParseArena::keep(OwnedBytes&& bytes) {
    kept_.push_back(std::move(bytes));
    return kept_.back().view();
}

void ParseArena::grow(std::size_t need) {
    if (need > SIZE_MAX / sizeof(ParsedData)) throw std::bad_alloc();
    const std::size_t size = std::max({need, capacity_ * 2, min_stack});
    if (size > SIZE_MAX / sizeof(ParsedData)) throw std::bad_alloc();
    // mimalloc aligns every block for any fundamental type, ParsedData included.
    void* p = mi_realloc(stack_, size * sizeof(ParsedData));
    if (!p) throw std::bad_alloc();
    stack_ = static_cast<ParsedData*>(p);
    capacity_ = size;
}

const ParsedData* ParseArena::close_frame(std::size_t mark) {
    const std::size_t n = top_ - mark;
    --open_frames_;
    if (open_frames_ == 0 && n > 0 && n >= capacity_ / 2) {
        // The outermost frame: nothing is pushed above or below it any more, so the stack
        // itself becomes the array (a later frame starts a new stack). A stack mostly empty
        // is kept instead and the elements copied: outermost frames recur inside containers
        // read without one, and each must not leave a stack of unused room behind.
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(stack_);
        const ParsedData* items = stack_ + mark;
        stack_ = nullptr;
        top_ = capacity_ = 0;
        return items;
    }
    const ParsedData* items = store_range(stack_ + mark, n);
    top_ = mark;
    return items;
}

ParsedData ParseArena::close_sequence(ParsedKind kind, std::size_t mark) {
    const std::size_t n = top_ - mark;
    return ParsedData::sequence(kind, close_frame(mark), n);
}

ParsedData ParseArena::close_dict(std::size_t mark) {
    const std::size_t n = top_ - mark;
    return ParsedData::dict(close_frame(mark), n / 2);
}

}  // namespace quillbin
