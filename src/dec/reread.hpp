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

    // Prepares the reading of `container`'s elements, the first of which is at
    // container.first_element(): the caches as they were before it, this reading's own filled
    // up from the first reading's. Containers come in the order they were read, so each one
    // only adds entries. False when the caches are already past it, which only a changed
    // input can make.
    bool start(const ParsedData& container) {
        texts_ascii_ = container.texts_ascii();
        return options_.catch_up(read_, {container.strings_before(), container.ints_before(), container.floats_before()});
    }
    // Reads the element at `at`, calling out(node) with its node, and moves `at` past it.
    // False when it no longer reads as it did (a changed input). The caller keeps `at`, so
    // that it can stay in a register across the calls that making each object takes.
    // When every literal text of the container was found ASCII when first read, its texts are
    // taken as such without a second check (the input has not changed).
    // `with_datetimes`: whether the container holds datetimes (holds_datetimes()); without,
    // the reading has no datetime form to dispatch to.
    template <bool with_datetimes, class Out>
    [[gnu::always_inline]] bool next(std::uint64_t& at, Out& out) {
        TextsKnown<Out> known{out, texts_ascii_};
        return reader_.template reread<with_datetimes>(at, known, at);
    }

private:
    template <class Out>
    struct TextsKnown {
        // out makes each element's object before it returns.
        static constexpr bool uses_nodes_at_once = true;
        Out& out;
        bool ascii;
        [[gnu::always_inline]] void operator()(const ParsedData& node) { out(node); }
        bool texts_known_ascii() const noexcept { return ascii; }
    };

    const DecodeOptions& read_;
    DecodeOptions options_;
    ParseArena arena_;  // holds nothing: scalars need none, a datetime's parts lie on the stack
    DecodeObserver observer_;
    Reader<DecodeObserver> reader_;
    bool texts_ascii_ = false;
};

}  // namespace quillbin::dec
