// The one reader: its quick path against its full step, and each observer's messages for every
// kind of failure.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>
#include <zlib.h>

#include "dec/decode.hpp"
#include "dec/parse_arena.hpp"
#include "dec/reader.hpp"
#include "options/decode_options.hpp"
#include "shadow/explain_into.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/varint.hpp"
#include "read_outcome.hpp"

using namespace quillbin;
using B = std::vector<std::uint8_t>;
using read_outcome::FullStepObserver;
using read_outcome::Outcome;
using read_outcome::arrays_out;
using read_outcome::counted_memory;
using read_outcome::read;

namespace {

// Field by field, so that a failure shows which part differs.
void expect_same(const Outcome& got, const Outcome& full) {
    ASSERT_EQ(got.ok, full.ok);
    EXPECT_EQ(got.tree, full.tree);
    EXPECT_EQ(got.next, full.next);
    EXPECT_EQ(got.caches, full.caches);
    EXPECT_EQ(got.kind, full.kind);
    EXPECT_EQ(got.message, full.message);
}

// The quick path, the quick path with containers of scalars kept to be read again, and the
// quick path with small containers' arrays taken one by one, each against the full step.
void expect_same_both_ways(const B& input, std::uint64_t offset, std::uint32_t max_depth) {
    const std::span<const std::uint8_t> in{input.data(), input.size()};
    const Outcome full = read<FullStepObserver>(in, offset, max_depth);
    expect_same(read<dec::DecodeObserver>(in, offset, max_depth), full);
    expect_same(read<dec::DecodeObserver>(in, offset, max_depth, true), full);
    expect_same(read<dec::DecodeObserver>(in, offset, max_depth, true, &counted_memory), full);
    EXPECT_EQ(arrays_out, 0u) << "arrays left behind";
}

B varint(std::uint64_t v) {
    B out(10);
    out.resize(write_varint(v, out.data()));
    return out;
}

B cat(std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

B text(std::string_view s) { return B(s.begin(), s.end()); }

B float8(double x) {
    B out(8);
    std::uint64_t u = std::bit_cast<std::uint64_t>(x);
    for (int i = 7; i >= 0; --i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u), u >>= 8;
    return out;
}

B deflated(std::string_view s) {
    uLongf n = compressBound(s.size());
    B out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 6);
    out.resize(n);
    return out;
}

// n elements made by `element`, one after the other.
template <class Element>
B elements(std::size_t n, Element element) {
    B out;
    for (std::size_t i = 0; i < n; ++i) {
        const B e = element(i);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// A list of n elements made by `element`, then the elements of `tail`.
template <class Element>
B many(std::size_t n, Element element, std::initializer_list<B> tail = {}) {
    B out = cat({{0x0E}, varint(n + tail.size()), elements(n, element)});
    for (const B& e : tail) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// 300 UTC datetimes with 8-byte timestamps (the float cache fills), then datetimes without a
// zone whose parts take every form that needs no admission, two offsets admitted, and `last`.
B utc_datetimes_then(std::initializer_list<B> last) {
    std::vector<B> tail = {cat({{0x1B, 0x0C}, float8(1.5)}), cat({{0x1C, 0x15}, varint(17000), {0x4A}}),
                           cat({{0x1C, 0x0C}, float8(2.5), {0x0A}, varint(70000)}), {0x1C, 0x26, 0x05, 0x27, 0x00},
                           cat({{0x1C, 0x0C}, float8(3.5), {0x27, 0x00}}), cat({{0x1B, 0x16}, varint(99)}),
                           cat({{0x1C, 0x0C}, float8(4.5), {0x0A}, varint(20000)}),
                           cat({{0x1C, 0x0C}, float8(5.5), {0x27, 0x01}})};
    tail.insert(tail.end(), last);
    B out = cat({{0x0E}, varint(300 + tail.size()), elements(300, [](std::size_t i) {
                     return cat({{0x1C, 0x0C}, float8(static_cast<double>(i) + 0.25), {0x09}});
                 })});
    for (const B& e : tail) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// A stream of one value of random form, nested up to `depth` more levels, mostly well-formed:
// cache references point at random entries (often ones that exist), lengths are right.
void random_value(std::mt19937_64& rng, B& out, int depth) {
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    auto put = [&](const B& b) { out.insert(out.end(), b.begin(), b.end()); };
    switch (pick(depth > 0 ? 16 : 12)) {
        case 0: out.push_back(static_cast<std::uint8_t>(pick(10))); break;  // constants and INT_ZERO
        case 1: out.push_back(static_cast<std::uint8_t>(60 + pick(19))); break;  // tag integers
        case 2: out.push_back(static_cast<std::uint8_t>(10 + pick(2))), put(varint(pick(4) ? 16384 + pick(64) : rng())); break;
        case 3: out.push_back(12), put(float8(pick(4) ? static_cast<double>(pick(8)) / 4 : std::bit_cast<double>(rng()))); break;
        case 4: out.push_back(static_cast<std::uint8_t>(pick(2) ? 20 + pick(7) : 30 + pick(7))), put(varint(pick(40))); break;
        case 5: {
            static const char* words[] = {"a", "bc", "caf\xc3\xa9", "\xed\xa0\x80", "longer text here", ""};
            const std::string_view w = words[pick(6)];
            if (!w.empty() && w.size() <= 15 && pick(2)) out.push_back(static_cast<std::uint8_t>(40 + w.size()));
            else out.push_back(13), put(varint(w.size()));
            put(text(w));
            break;
        }
        case 6: {
            const std::string w(pick(300), 'z');
            out.push_back(40), put(varint(deflated(w).size())), put(deflated(w));
            break;
        }
        case 7: out.push_back(19), put(varint(3)), put(text("\x01\x02\xff")); break;
        case 8:
        case 9:
        case 10: out.push_back(static_cast<std::uint8_t>(37 + pick(3))), out.push_back(static_cast<std::uint8_t>(pick(4))); break;
        case 11: out.push_back(static_cast<std::uint8_t>(pick(256))); break;  // anything, valid or not
        case 12: {
            // Now and then long enough to be kept to be read again.
            const std::uint64_t n = pick(4) ? pick(5) : 8 + pick(20);
            const std::uint8_t tag = static_cast<std::uint8_t>(14 + pick(4));
            out.push_back(tag), put(varint(n));
            for (std::uint64_t i = 0; i < (tag == 17 ? 2 * n : n); ++i) random_value(rng, out, depth - 1);
            break;
        }
        case 13: {
            const std::uint64_t n = 1 + pick(10);
            out.push_back(static_cast<std::uint8_t>(80 + n));
            for (std::uint64_t i = 0; i < n; ++i) random_value(rng, out, depth - 1);
            break;
        }
        default: {
            // Datetimes: their parts of the expected form or of any other.
            const std::uint8_t tag = static_cast<std::uint8_t>(27 + pick(3));
            out.push_back(tag);
            if (pick(4)) out.push_back(21), put(varint(pick(100000)));
            else random_value(rng, out, depth - 1);
            if (tag == 28) {
                if (pick(3)) out.push_back(11), put(varint(3600));
                else random_value(rng, out, depth - 1);
            } else if (tag == 29) {
                if (pick(3)) out.push_back(static_cast<std::uint8_t>(40 + 3)), put(text("UTC"));
                else random_value(rng, out, depth - 1);
            }
            break;
        }
    }
}

}  // namespace

// Streams that take the quick path, leave it part way (a container, an inflated text, a
// failing element, a datetime whose second part needs the full step after its timestamp was
// admitted), and hit the depth limit right at the elements the quick path reads.
TEST(ReaderQuickPath, SameAsFullStepOnTable) {
    const B big_int = cat({{10}, varint(20000)});
    const std::vector<B> cases = {
        {0x53, 0x00, 0x01, 0x09},                                        // [None, True, 0]
        cat({{0x0E}, varint(6), big_int, {0x27, 0x00, 0x26, 0x00}, {0x0C}, float8(1.5), {0x26, 0x00}, {0x2C}, text("abc")}),
        cat({{0x0E}, varint(3), {0x2C}, text("abc"), {0x25, 0x00}, {0x25, 0x01}}),  // a miss after a hit
        cat({{0x52, 0x28}, varint(deflated("xyz").size()), deflated("xyz"), {0x25, 0x00}}),
        cat({{0x53, 0x2A}, text("\xc3\xa9"), {0x2A}, text("\xc3\x28"), {0x00}}),  // invalid UTF-8 in a run
        cat({{0x52, 0x1C, 0x15}, varint(5), {0x28}, varint(deflated("ab").size()), deflated("ab")}),
        cat({{0x52, 0x1D, 0x15}, varint(5), {0x25, 0x07}, {0x00}}),     // zone part misses the cache
        cat({{0x52, 0x1C, 0x15}, varint(7), {0x0B}, varint(60), {0x1B, 0x16}, varint(314)}),
        cat({{0x51, 0x1B, 0x1B, 0x15}, varint(1)}),                      // a datetime as a timestamp
        {0x53, 0x51, 0x51, 0x00, 0x00, 0x00},                            // nested past a small limit
        cat({{0x11}, varint(2), {0x2B}, text("key"), big_int, {0x25, 0x00}, {0x00}}),
        cat({{0x53, 0x13}, varint(2), text("\x00\x01"), {0x12, 0x0A}, {0xFF, 0xFF}}),  // cut-off varint
        B{0x52, 0x0C, 0x40},                                             // cut-off float
        {0x53, 0x27, 0x00, 0x26},                                        // cut-off index
        // Containers long enough to be kept to be read again: caches that fill up inside one
        // and are referred to from the next, a reference past the end of a cache, a check that
        // fails only at the last element, non-ASCII texts, a dict.
        many(300, [](std::size_t i) { return cat({{static_cast<std::uint8_t>(10 + i % 2)}, varint(i * 1000003)}); },
             {{0x27, 0xFE}, {0x27, 0x00}}),
        many(300, [](std::size_t i) { return cat({{static_cast<std::uint8_t>(i % 2 ? 22 : 32)}, varint(i * 7)}); },
             {{0x26, 0xFE}, cat({{0x0C}, float8(-0.0)})}),
        many(300, [](std::size_t i) { return cat({{0x0C}, float8(static_cast<double>(i) / 3)}); }, {{0x26, 0xFF}}),
        many(20, [](std::size_t i) { return cat({{0x2B}, text(std::string(1, static_cast<char>('a' + i % 3)) + "bc")}); },
             {{0x25, 0x13}, {0x25, 0x14}}),
        many(17, [](std::size_t i) { return i % 2 ? B{0x2A, 0xC3, 0xA9} : B{0x25, 0x00}; }, {{0x51, 0x00}}),
        many(18, [](std::size_t i) { return i % 3 ? B{0x2B, 'a', 'b', 'c'} : B{0x2A, 0xC3, 0xA9}; }),
        // The string cache full part way, then literals and references mixed, one not ASCII.
        many(300, [](std::size_t i) { return B{0x2B, static_cast<std::uint8_t>('a' + i % 26),
                                               static_cast<std::uint8_t>('a' + i / 26), 'x'}; },
             {{0x2A, 'o', 'k'}, {0x25, 0x03}, {0x2A, 0xC3, 0xA9}, cat({{0x0D}, varint(20), text(std::string(20, 'q'))})}),
        // After the string cache fills, texts of every length the run of texts takes and just
        // past it (64 and 65 bytes), a non-ASCII text right after a 64-byte one, a length in a
        // varint of two bytes, the last index and one past it, then plain texts up to the end.
        many(300, [](std::size_t i) { return B{0x2B, static_cast<std::uint8_t>('a' + i % 26),
                                               static_cast<std::uint8_t>('a' + i / 26), 'y'}; },
             {cat({{0x0D}, varint(64), text(std::string(64, 'a'))}), {0x2A, 0xC3, 0xA9}, {0x25, 0xFE},
              cat({{0x0D}, varint(65), text(std::string(65, 'b'))}), {0x0D, 0x83, 0x00, 'x', 'y', 'z'},
              cat({{0x0D}, varint(16), text(std::string(15, 'c') + "\x80")}), {0x25, 0x00}, {0x29, 'q'}, {0x29, 'r'},
              {0x2F, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, {0x25, 0xFF}, {0x29, 's'}}),
        many(300, [](std::size_t i) { return B{0x2B, static_cast<std::uint8_t>('a' + i % 26),
                                               static_cast<std::uint8_t>('a' + i / 26), 'y'}; },
             {cat({{0x0D}, varint(64), text(std::string(63, 'a') + "\xc3")}), {0x29, 'q'}, {0x29, 'r'}, {0x29, 's'},
              {0x29, 't'}, {0x29, 'u'}, {0x29, 'v'}, {0x29, 'w'}, {0x29, 'x'}, {0x29, 'y'}, {0x29, 'z'}}),
        // Datetimes without a zone, read again with the float cache filling at their timestamps;
        // a zone's datetime at the end sends its list back to nodes.
        many(300, [](std::size_t i) {
            return cat({{0x1C, 0x0C}, float8(static_cast<double>(i) + 0.5), {0x0A}, varint(3600 * (i % 5))});
        }, {{0x1C, 0x26, 0xFE, 0x27, 0x00}, {0x1B, 0x03}}),
        many(20, [](std::size_t) { return B{0x1C, 0x03, 0x09}; }, {cat({{0x1D, 0x03, 0x2B}, text("UTC")})}),
        // Once the float cache is full: datetimes whose parts no cache takes (8-byte and scaled
        // timestamps; offsets of zero, in the tag, or by reference), offsets admitted between
        // them; then the same with a reference one past the int cache's entries, a scaled
        // timestamp with a varint of eleven bytes, and the input ending inside a timestamp.
        utc_datetimes_then({}),
        // A list of floats fills the float cache, so every datetime of the next list is taken
        // by the run of datetimes alone.
        cat({{0x52}, many(300, [](std::size_t i) { return cat({{0x0C}, float8(static_cast<double>(i) + 0.75)}); }),
             many(20, [](std::size_t i) { return cat({{0x1C, 0x0C}, float8(static_cast<double>(i) + 0.5), {0x09}}); })}),
        utc_datetimes_then({cat({{0x1C, 0x0C}, float8(6.5), {0x27, 0x02}})}),
        utc_datetimes_then({cat({{0x1C, 0x15}, B(10, 0x80), {0x00, 0x09}})}),
        utc_datetimes_then({{0x1C, 0x0C, 0x40, 0x00}}),
        many(17, [](std::size_t) { return B{0x00}; }, {{0x0E, 0x03, 0x00}}),  // cut short in the last
        cat({{0x0E}, varint(2), many(18, [](std::size_t i) { return cat({{0x0A}, varint(i * 1000)}); }),
             many(18, [](std::size_t) { return B{0x27, 0x05}; })}),
        cat({{0x11}, varint(9), elements(9, [](std::size_t i) { return B{0x29, static_cast<std::uint8_t>('k' + i), 0x3C}; })}),
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (std::uint32_t max_depth : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "case " << i << " max_depth " << max_depth);
            expect_same_both_ways(cases[i], 0, max_depth);
        }
}

TEST(ReaderQuickPath, SameAsFullStepOnGeneratedStreams) {
    std::mt19937_64 rng(7321);
    B stream;
    for (int round = 0; round < 60000; ++round) {
        stream.clear();
        // A list of several values at the top, so that runs form in the element loop.
        const std::size_t n = 1 + rng() % (round % 2 ? 12 : 40);
        stream.push_back(0x0E);
        const B count = varint(n);
        stream.insert(stream.end(), count.begin(), count.end());
        for (std::size_t i = 0; i < n; ++i) random_value(rng, stream, 3);
        // A third of the streams are cut short or have one byte changed.
        if (round % 3 == 1) stream.resize(rng() % stream.size());
        if (round % 3 == 2) stream[rng() % stream.size()] = static_cast<std::uint8_t>(rng());
        const std::uint32_t max_depth = static_cast<std::uint32_t>(round % 5);
        expect_same_both_ways(stream, 0, max_depth);
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

// The reader reports each failure as a kind with its numbers; the decoder and the explainer
// each make their own message of it (the explainer's is the closing line's text, and for some
// kinds also a line of its own just before).
TEST(ReaderFailures, EachObserverWordsItsOwnMessage) {
    struct Case {
        B input;
        std::uint32_t max_depth;
        const char* decoder;
        const char* explainer;
        bool own_line;
    };
    const Case cases[] = {
        {{0x51, 0x51, 0x00}, 2, "[DEPTH] Nesting depth exceeded maximum of 2",
         "Nesting depth 3 exceeded maximum of 2 at offset 2", true},
        {{0x52, 0x00}, 0, "[DATA] Data corrupted at offset 2", "No data at offset 2", true},
        {{0x4F}, 0, "[TAG] Unknown tag 79", "Unknown tag 79", true},
        {{0x0A, 0x80, 0x80}, 0, "[END] Nothing to read at offset: 3", "While parsing var_int - no data to read at offset 3",
         false},
        {{0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0,
         "[END] Int is too long or data corrupted, offset: 11",
         "While parsing var_int - int is too long or data corrupted at offset: 11", false},
        {{0x0C, 1, 2}, 0, "[FLOAT] Not enough bytes, need 8, but have only 2 bytes left at offset 1",
         "Not enough bytes, need 8, but have only 2 bytes left at offset 1", false},
        {{0x2B, 'a'}, 0, "[STRING] Not enough bytes, need 3, but have only 1 bytes left",
         "Not enough bytes, need 3, but have only 1 bytes left", false},
        {{0x0D, 0x05, 'a'}, 0, "[STRING] Not enough bytes, need 5, but have only 1 bytes left at offset 2",
         "Not enough bytes, need 5, but have only 1 bytes left at offset 2", false},
        {{0x13, 0x03, 1, 2}, 0, "[BYTES] Not enough bytes, need 3, but have only 2 bytes left at offset 2",
         "Not enough bytes, need 3, but have only 2 bytes left at offset 2", false},
        {{0x25}, 0, "[CACHE] No string cache index at offset 1", "No string cache index at offset 1", false},
        {{0x27}, 0, "[CACHE] No integer cache index at offset 1",
         "Expect integer cache index, but nothing to read at offset 1", false},
        {{0x26, 0x04}, 0, "[CACHE] Unexpected float cache fail: nothing at index 4",
         "Unexpected float cache failure - no data at index 4", false},
        {{0x1B, 0x09}, 0, "Unexpected type while parsing DateTime, expected Float",
         "Unexpected type while parsing DateTime, expected Float", false},
        {{0x1C, 0x03, 0x03}, 0, "Unexpected type while parsing DateTime, expected Int",
         "Unexpected type while parsing DateTime, expected Int", false},
        {{0x1D, 0x03, 0x03}, 0, "Unexpected type while parsing DateTimeIana, expected String",
         "Unexpected type while parsing DateTimeIana, expected String", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decoder);
        DecodeOptions options(c.max_depth);
        ParseArena arena;
        auto r = dec::decode({c.input.data(), c.input.size()}, 0, options, arena, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
        EXPECT_EQ(r.error().message, c.decoder);

        ByteBuffer trace;
        ASSERT_TRUE(shadow::explain_into(c.input, 0, static_cast<std::int32_t>(c.max_depth), trace));
        const std::string_view t = trace.view();
        const std::string closing = std::string("[ERROR] Parsing stopped: ") + c.explainer + "\n";
        ASSERT_TRUE(t.ends_with(closing)) << t;
        EXPECT_EQ(t.substr(0, t.size() - closing.size()).ends_with(std::string("\n") + c.explainer + "\n"), c.own_line)
            << t;
    }
}

// Datetimes nested in datetimes recurse without getting deeper; open parts count against the
// call's ceiling, which the decoder's message names.
TEST(ReaderFailures, DatetimePartsStopAtTheCeiling) {
    B input(40, 0x1B);
    DecodeOptions options(0, 10);
    ParseArena arena;
    auto r = dec::decode({input.data(), input.size()}, 0, options, arena, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "[DEPTH] Nesting depth exceeded maximum of 10");
}

// Small containers' arrays stay in the arena's blocks until the next block would be larger
// than the memory's largest_block; from then on each of at least owned_min_nodes nodes is
// taken on its own (smaller ones stay in the blocks, where they need no link), given back once
// by release() and by the arena for any still held, also after a read that fails.
TEST(ReaderTree, SmallArraysTakenOnTheirOwnPastTheLargestBlock) {
    constexpr NodeMemory memory{read_outcome::take_counted, read_outcome::give_counted, 4096};
    static_assert(ParseArena::owned_min_nodes == 4);
    // [[None, None, None], [None, None, None, None], ...]: arrays of three and of four nodes,
    // 112 bytes a pair. The first block, of 4 KiB, holds 36 pairs and one array of three; the
    // next array of four is the first taken on its own.
    const B input = many(2000, [](std::size_t i) {
        return i % 2 ? B{0x54, 0x00, 0x00, 0x00, 0x00} : B{0x53, 0x00, 0x00, 0x00};
    });
    // The same whether the first block is allocated or lent: a lent one takes its place.
    FirstBlock lent;
    for (FirstBlock* first : {static_cast<FirstBlock*>(nullptr), &lent}) {
        SCOPED_TRACE(first ? "lent first block" : "allocated first block");
        {
            DecodeOptions options(0);
            ParseArena arena(&memory, first);
            auto r = dec::decode({input.data(), input.size()}, 0, options, arena, 1);
            ASSERT_TRUE(r);
            const auto items = r->value.items();
            ASSERT_EQ(items.size(), 2000u);
            for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].owns_items(), i >= 73 && i % 2 == 1) << i;
            if (first) {
                const auto* begin = reinterpret_cast<const ParsedData*>(first->bytes);
                const auto* end = begin + first_block_bytes / sizeof(ParsedData);
                for (std::size_t i = 0; i < 73; ++i) {
                    const auto array = items[i].items();
                    ASSERT_TRUE(array.data() >= begin && array.data() + array.size() <= end) << i;
                }
            }
            EXPECT_EQ(arrays_out, (2000u - 72u) / 2);
            // Every other array of four given back, in the order of the list, before the arena goes.
            for (std::size_t i = 73; i < items.size(); i += 4) {
                EXPECT_TRUE(items[i].items()[3].is(ParsedKind::None));
                arena.release(items[i].items().data());
            }
            EXPECT_EQ(arrays_out, (2000u - 72u) / 4);
            // And the last one taken, then the first still held: the list of held arrays from either end.
            arena.release(items[1999].items().data());
            arena.release(items[75].items().data());
            EXPECT_EQ(arrays_out, (2000u - 72u) / 4 - 2);
        }
        EXPECT_EQ(arrays_out, 0u);
    }
    {
        DecodeOptions options(0);
        ParseArena arena(&memory);
        EXPECT_FALSE(dec::decode({input.data(), input.size() - 1}, 0, options, arena, 1));
    }
    EXPECT_EQ(arrays_out, 0u);
}
