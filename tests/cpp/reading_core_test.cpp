/*
 * Checks the building blocks of reading one at a time, calling them directly on small hand-made
 * inputs instead of through a whole decode. Every test builds its own objects, so no state passes
 * between tests and their order does not matter. The expected values sit right at the limits: the
 * last value accepted beside the first refused, or a stream one byte short beside one a byte too
 * long. Failures of inflating and of UTF-8 checking are compared by exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <zlib.h>

#include "dec/parse_arena.hpp"
#include "constants/format.hpp"
#include "options/decode_options.hpp"
#include "utils/decompress.hpp"
#include "utils/utf8.hpp"

using namespace quillbin;
using B = std::vector<std::uint8_t>;

namespace {

std::span<const std::uint8_t> span(const B& b) { return {b.data(), b.size()}; }

// compress2 reads n as the room available and writes back the bytes used, so the buffer starts at
// the worst-case size and is trimmed afterwards.
B zlib_of(const std::string& text) {
    uLongf n = compressBound(text.size());
    B out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    out.resize(n);
    return out;
}

}  // namespace

TEST(DecodeOptions, AdmissionBoundaries) {
    DecodeOptions o(0);
    EXPECT_FALSE(o.add_int(16383));
    EXPECT_FALSE(o.add_int(-16383));
    // The minimum has no positive counterpart in 64 bits, so a plain negation to get its magnitude
    // would overflow.
    EXPECT_FALSE(o.add_int(std::numeric_limits<std::int64_t>::min()));
    // An admission returns the new entry's index. The refusals above used none up, so this one
    // gets 0.
    EXPECT_EQ(o.add_int(16384), 0);
    EXPECT_EQ(o.add_int(-16384), 1);
    EXPECT_FALSE(o.add_float(INFINITY));
    EXPECT_FALSE(o.add_float(NAN));
    EXPECT_EQ(o.add_float(-0.0), 0);
    const std::string s250(250, 'x'), s251(251, 'x');
    EXPECT_EQ(o.add_string(s250), 0);
    EXPECT_FALSE(o.add_string(s251));
    // Equal strings each take an entry of their own: s250 and these 254 copies make 255, which
    // fills the cache, and "b" is refused.
    for (int i = 1; i < 255; ++i) EXPECT_TRUE(o.add_string("a"));
    EXPECT_FALSE(o.add_string("b"));
    EXPECT_EQ(o.strings().size(), 255u);
}

// Entries keep their values and indices wherever they lie: within the first few, which the
// options hold themselves, and past them, which are moved out on the first admission beyond.
TEST(DecodeOptions, EntriesSurviveRollbackAndCatchUpAcrossTheFirstFew) {
    // Well above the admission limit of 16384, so each value is admitted and entry i holds base +
    // i.
    constexpr std::int64_t base = 100000;
    const std::size_t inline_entries = CacheEntries<std::int64_t>::inline_entries;
    DecodeOptions full(0);
    for (std::int64_t i = 0; i < 255; ++i) ASSERT_EQ(full.add_int(base + i), i);
    const auto expect_prefix = [&](const DecodeOptions& o, std::size_t n) {
        ASSERT_EQ(o.ints().size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(o.ints()[i], base + static_cast<std::int64_t>(i)) << i;
    };
    for (const std::size_t first : {std::size_t{0}, inline_entries - 1, inline_entries, inline_entries + 1}) {
        for (const std::size_t second : {inline_entries, inline_entries + 1, std::size_t{200}, std::size_t{255}}) {
            if (second < first) continue;
            SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
            DecodeOptions o(0);
            // The middle number counts the ints, as a total to reach and not an amount to add:
            // catching up to 3 and then to 200 leaves 200 entries.
            ASSERT_TRUE(o.catch_up(full, {0, first, 0}));
            expect_prefix(o, first);
            ASSERT_TRUE(o.catch_up(full, {0, second, 0}));
            expect_prefix(o, second);
            if (first < second) {
                EXPECT_FALSE(o.catch_up(full, {0, first, 0}));  // already past: nothing changes
                expect_prefix(o, second);
            }
            // Undone back past the first few, then admitted again.
            o.rollback({0, first, 0});
            expect_prefix(o, first);
            EXPECT_EQ(o.add_int(base + static_cast<std::int64_t>(first)), first);
        }
    }
}

// Zero sets no limit of its own, leaving the ceiling, 3000 by default. Otherwise the smaller of
// the two holds.
TEST(DecodeOptions, DepthLimitUsesCeiling) {
    EXPECT_EQ(DecodeOptions(0).depth_limit(), 3000u);
    EXPECT_EQ(DecodeOptions(5000).depth_limit(), 3000u);
    EXPECT_EQ(DecodeOptions(7).depth_limit(), 7u);
    EXPECT_EQ(DecodeOptions(0, 40).depth_limit(), 40u);
    EXPECT_EQ(DecodeOptions(7, 5).depth_limit(), 5u);
}

TEST(ScaledFloats, DecimalsFromTheTag) {
    EXPECT_EQ(scaled_float(5, 21), 0.5);
    EXPECT_EQ(scaled_float(1, 36), -0.000001);
    EXPECT_EQ(scaled_float(314, 22), 3.14);
}

TEST(Decompress, WholeTruncatedAndTrailing) {
    const std::string text(1000, 'q');
    B z = zlib_of(text);
    auto ok = decompress(span(z));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ok->data()), ok->size()), text);
    // A zlib stream ends with a four-byte checksum, so this cut loses no text, yet the stream must
    // still be refused.
    B cut(z.begin(), z.end() - 1);
    EXPECT_EQ(decompress(span(cut)).error().message, "corrupt deflate stream");
    B extra = z;
    extra.push_back(0);
    EXPECT_EQ(decompress(span(extra)).error().message, "failed to write whole buffer");
    EXPECT_EQ(decompress({}).error().message, "corrupt deflate stream");
}

TEST(Utf8, MaximalSubparts) {
    struct Case {
        B bytes;
        std::size_t start, end;
    } cases[] = {
        {{'A', 0xFF}, 1, 2},
        {{'a', 0xE2, 0x82}, 1, 3},
        {{0xE0, 0x80, 0x80}, 0, 1},
        {{0xED, 0xA0, 0x80}, 0, 1},
        {{0xF4, 0x90, 0x80, 0x80}, 0, 1},
        {{0xF0, 0x9F, 0x98, 'x'}, 0, 3},
        {{0xC0, 0xAF}, 0, 1},
    };
    // The range is half-open and covers the longest start of a valid sequence, or one byte if
    // there is none. E2 82 could still be completed, so both bytes are reported (1 to 3), while 80
    // can never follow E0, so E0 stands alone (0 to 1).
    for (const auto& c : cases) {
        auto r = validate_utf8(span(c.bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().start, c.start);
        EXPECT_EQ(r.error().end, c.end);
        EXPECT_EQ(r.error().message, "invalid utf-8");
    }
    // On success the value tells whether the text is pure ASCII; false still means valid UTF-8.
    B ascii = {'a', 'b'};
    EXPECT_EQ(validate_utf8(span(ascii)), true);
    B uni = {'a', 0xC3, 0xA9};
    EXPECT_EQ(validate_utf8(span(uni)), false);
}

TEST(ParseArena, FramesNestAndReserveOnlyWhatFits) {
    ParseArena a;
    // A count this large could never be allocated, so the frame must open without trusting it.
    const std::size_t outer = a.open_frame(UINT64_MAX, 10);
    a.push(ParsedData::integer(1));
    const std::size_t inner = a.open_frame(1ULL << 40, 3);
    a.push(ParsedData::integer(2));
    a.push(ParsedData::integer(3));
    // The inner frame closes first and takes just the nodes pushed since it opened, 2 and 3, as
    // one key and its value. The dict is then pushed as the second item of the outer frame, after
    // 1.
    ParsedData in = a.close_dict(inner);
    a.push(in);
    ParsedData out = a.close_sequence(ParsedKind::List, outer);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.items()[0].as_int(), 1);
    EXPECT_TRUE(out.items()[1].is(ParsedKind::Dict));
    EXPECT_EQ(out.items()[1].key(0).as_int(), 2);
    EXPECT_EQ(out.items()[1].value(0).as_int(), 3);
}
