// ParseArena: the per-call memory behind a ParsedData tree. Nodes and element arrays are
// bump-allocated from blocks (the first may be lent by the caller, the rest come from
// mimalloc) and released together when the call ends, so building a tree costs no allocation
// per node and dropping it costs nothing per node.
//
// Containers are read through one shared element stack: a reader opens a frame, pushes each
// decoded element, and closing the frame moves exactly those elements into an arena array.
// Nested containers push on top of their parent's frame, so the stack never holds more than
// the elements read so far, and an announced count only ever reserves as much as the
// remaining input could hold. The outermost frame is not copied when it fills at least half
// the stack: the stack itself becomes its array.
//
// A small container (at most direct_nodes nodes, no more than the input left could hold) skips
// the stack: its array is taken from the arena up front and its elements are written straight
// into it. Only a read that fails leaves such arrays partly unused: those of the containers
// open when it fails, one per level, so at most direct_nodes nodes per level of the ceiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dec/parsed_data.hpp"
#include "utils/mi_alloc.hpp"
#include "utils/owned_bytes.hpp"

namespace quillbin {

// Where the arrays of small containers may come from instead of the arena's blocks: each is
// then taken on its own and can be given back as soon as its container has been converted
// (release()), so that the memory of the tree and of the objects made from it overlap. The
// module takes them from the interpreter's small-object allocator, whose pools freed this
// way serve the objects made next. take() returns null when out of memory.
//
// Such an array costs one node more than in the blocks (the link that keeps it listed until it
// is given back), so only arrays of at least owned_min_nodes nodes are taken: the link adds at
// most a quarter, and a tree whose objects do not outlive the conversion (a set of many equal
// tuples) costs at most that much more than in the blocks.
struct NodeMemory {
    void* (*take)(std::size_t bytes) noexcept;
    void (*give)(void* p) noexcept;
    // Arrays go into the arena's blocks (which double from 4 KiB) until the next block would be
    // larger than this, and are taken here from then on (0: from the first): a small tree stays
    // in the blocks, where taking and giving back arrays would cost more time than the memory
    // it saves.
    std::size_t largest_block;
};

// Room that the caller lends a ParseArena for a tree's first nodes, in place of the first block
// it would allocate: a small tree then allocates nothing.
inline constexpr std::size_t first_block_bytes = 4096;
struct alignas(ParsedData) FirstBlock {
    std::uint8_t bytes[first_block_bytes];
};

class ParseArena {
public:
    ParseArena() = default;
    // `first`, when given, is used before any block is allocated and must outlive the arena.
    explicit ParseArena(const NodeMemory* memory, FirstBlock* first = nullptr) noexcept : memory_(memory) {
        if (first) {
            cursor_ = first->bytes;
            block_room_ = first_block_bytes;
            next_block_ = 2 * first_block_bytes;
        }
    }
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;
    ~ParseArena();

    // A DateTime node; a DateTimeOffset or DateTimeIana node, whose two parts are stored here.
    ParsedData datetime(double timestamp) noexcept {
        holds_datetimes_ = true;
        return ParsedData::datetime(timestamp);
    }
    ParsedData datetime_offset(double timestamp, std::int64_t offset_seconds);
    // Notes a datetime read without a node of its own here (its container is read again).
    void note_datetime() noexcept { holds_datetimes_ = true; }
    // A DateTimeOffset node over two parts the caller keeps, for a node used before they go.
    ParsedData datetime_offset_over(const ParsedData* parts) noexcept {
        holds_datetimes_ = true;
        return ParsedData::datetime_offset(parts);
    }
    ParsedData datetime_iana(double timestamp, const ParsedData& key);

    // Whether a datetime node of any form, or one with a zone name, was made here. The
    // conversion of a tree needs the datetime module only for the first, and runs Python code
    // (the zone class, its methods) only for the second. Nodes made and then dropped with a
    // failed read still count.
    bool holds_datetimes() const noexcept { return holds_datetimes_; }
    bool holds_zones() const noexcept { return holds_zones_; }

    // Takes ownership of a buffer (a decompressed text) until the arena goes away, or until
    // drop_last_kept() frees the buffer kept last.
    std::span<const std::uint8_t> keep(OwnedBytes&& bytes);
    void drop_last_kept() noexcept { kept_.pop_back(); }

    // The largest container, in nodes, read straight into an array of its own.
    static constexpr std::uint64_t direct_nodes = 16;
    // The smallest array taken on its own from a NodeMemory.
    static constexpr std::size_t owned_min_nodes = 4;
    // Room for the n nodes (1 <= n <= direct_nodes) of a container read straight into it.
    // With a NodeMemory, each array of at least owned_min_nodes is taken on its own once the
    // blocks have grown to its largest_block (owning(n) from then on).
    ParsedData* slots(std::size_t n) {
        if (owning(n)) return own_array(n);
        const std::size_t bytes = n * sizeof(ParsedData);
        if (bytes > block_room_) [[unlikely]]
            return slots_past_block(n);
        auto* p = reinterpret_cast<ParsedData*>(cursor_);
        cursor_ += bytes;
        block_room_ -= bytes;
        return p;
    }

    // Whether slots(n) now takes an array of n nodes on its own.
    bool owning(std::size_t n) const noexcept { return owning_ && n >= owned_min_nodes; }
    // Gives back the array of a container that slots() took on its own (the container's node
    // owns_items()), once nothing reads it any more.
    void release(const ParsedData* items) noexcept;

    // Opens an element frame. `announced` is the number of nodes the container says it holds
    // (2 per dict pair), `bytes_left` the input left after the count: every node takes at least
    // one byte, so no more than that is reserved.
    std::size_t open_frame(std::uint64_t announced, std::uint64_t bytes_left) {
        const std::uint64_t wanted = announced < bytes_left ? announced : bytes_left;
        if (wanted > capacity_ - top_) grow(top_ + static_cast<std::size_t>(wanted));
        ++open_frames_;
        return top_;
    }
    void push(const ParsedData& node) {
        if (top_ == capacity_) [[unlikely]]
            grow(top_ + 1);
        stack_[top_++] = node;
    }
    // Direct writing for a run of elements: room() free slots start at cursor(); after
    // writing n of them, advance(n) makes them pushed.
    ParsedData* cursor() noexcept { return stack_ + top_; }
    // Where the next element goes: a frame holding k elements started at top() - k.
    std::size_t top() const noexcept { return top_; }
    std::size_t room() const noexcept { return capacity_ - top_; }
    void advance(std::size_t n) noexcept { top_ += n; }
    // Closes the frame opened at `mark`: its elements move into the arena.
    ParsedData close_sequence(ParsedKind kind, std::size_t mark);
    ParsedData close_dict(std::size_t mark);
    // Drops the elements of a frame whose container failed.
    void discard_frame(std::size_t mark) noexcept {
        top_ = mark;
        --open_frames_;
    }

private:
    // Whether the blocks have grown past memory_'s largest_block.
    bool past_largest_block() const noexcept { return memory_ && next_block_ > memory_->largest_block; }
    ParsedData* own_array(std::size_t n);
    ParsedData* slots_past_block(std::size_t n);
    void* allocate(std::size_t bytes);
    void* new_block(std::size_t bytes);
    const ParsedData* store_range(const ParsedData* first, std::size_t n);
    const ParsedData* close_frame(std::size_t mark);
    void grow(std::size_t need);

    ParsedData* stack_ = nullptr;
    std::size_t top_ = 0;
    std::size_t capacity_ = 0;
    std::size_t open_frames_ = 0;
    const NodeMemory* memory_ = nullptr;
    // The arrays taken from memory_ and not yet given back, listed through the link that
    // precedes each: what the arena still holds when it goes is given back then.
    struct OwnedLink {
        OwnedLink* prev;
        OwnedLink* next;
    };
    static_assert(sizeof(OwnedLink) == sizeof(ParsedData) && alignof(OwnedLink) <= alignof(ParsedData));
    OwnedLink* owned_ = nullptr;
    MiVector<void*> blocks_;
    MiVector<OwnedBytes> kept_;
    std::uint8_t* cursor_ = nullptr;
    std::size_t block_room_ = 0;
    std::size_t next_block_ = first_block_bytes;
    bool holds_datetimes_ = false;
    bool holds_zones_ = false;
    bool owning_ = false;
};

}  // namespace quillbin
