// Rereader: the elements of containers kept as where they lie (ParsedData::reread), read again
// at conversion by the one reader, in the order the first reading met them.
#pragma once

#include <cstdint>

#include "dec/decode.hpp"
#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "dec/reader.hpp"
#include "options/decode_options.hpp"

namespace quillbin::dec {

class Rereader {
public:
    // `read`: the options of the first reading of `data`, caches as they ended.
    Rereader(Bytes data, const DecodeOptions& read) noexcept
        : read_(read), options_(0), reader_(data, options_, arena_, observer_) {}
    Rereader(const Rereader&) = delete;
    Rereader& operator=(const Rereader&) = delete;

    // Goes to the first element of `container`, with the caches as they were before it: this
    // reading's own, filled up from the first reading's. Containers come in the order they
    // were read, so each one only adds entries. False when the caches are already past it,
    // which only a changed input can make.
    bool start(const ParsedData& container) {
        at_ = container.first_element();
        texts_ascii_ = container.texts_ascii();
        return options_.catch_up(read_, {container.strings_before(), container.ints_before(), container.floats_before()});
    }
    // Reads the next element, calling out(node) with its node. False when it no longer reads
    // as it did (a changed input).
    template <class Out>
    [[gnu::always_inline]] bool next(Out& out) { return reader_.reread(at_, out, at_); }
    // Whether every literal text of the container was found ASCII when first read: its texts
    // are then taken as such without a second check (the input has not changed).
    bool texts_ascii() const noexcept { return texts_ascii_; }

private:
    const DecodeOptions& read_;
    DecodeOptions options_;
    ParseArena arena_;  // unused: scalars need none
    DecodeObserver observer_;
    Reader<DecodeObserver> reader_;
    std::uint64_t at_ = 0;
    bool texts_ascii_ = false;
};

}  // namespace quillbin::dec
