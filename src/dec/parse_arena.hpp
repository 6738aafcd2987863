// ParseArena: the per-call memory behind a ParsedData tree. Nodes and element arrays are
// bump-allocated from mimalloc blocks and released together when the call ends, so building
// a tree costs no allocation per node and dropping it costs nothing per node.
//
// Containers are read through one shared element stack: a reader opens a frame, pushes each
// decoded element, and closing the frame moves exactly those elements into an arena array.
// Nested containers push on top of their parent's frame, so the stack never holds more than
// the elements read so far, and an announced count only ever reserves as much as the
// remaining input could hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dec/parsed_data.hpp"
#include "utils/mi_alloc.hpp"
#include "utils/owned_bytes.hpp"

namespace quillbin {

class ParseArena {
public:
    ParseArena() = default;
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;
    ~ParseArena();

    // A stable copy of one node (a datetime's zone key).
    const ParsedData* store(const ParsedData& node);

    // Takes ownership of a buffer (a decompressed text) until the arena goes away.
    std::span<const std::uint8_t> keep(OwnedBytes&& bytes);

    // Opens an element frame. `announced` is the number of nodes the container says it holds
    // (2 per dict pair), `bytes_left` the input left after the count: every node takes at least
    // one byte, so no more than that is reserved.
    std::size_t open_frame(std::uint64_t announced, std::uint64_t bytes_left);
    void push(const ParsedData& node) { stack_.push_back(node); }
    // Closes the frame opened at `mark`: its elements move into the arena.
    ParsedData close_sequence(ParsedKind kind, std::size_t mark);
    ParsedData close_dict(std::size_t mark);
    // Drops the elements of a frame whose container failed.
    void discard_frame(std::size_t mark) { stack_.resize(mark); }

private:
    void* allocate(std::size_t bytes);
    const ParsedData* store_range(const ParsedData* first, std::size_t n);

    MiVector<ParsedData> stack_;
    MiVector<void*> blocks_;
    MiVector<OwnedBytes> kept_;
    std::uint8_t* cursor_ = nullptr;
    std::size_t room_ = 0;
    std::size_t next_block_ = 4096;
};

}  // namespace quillbin
