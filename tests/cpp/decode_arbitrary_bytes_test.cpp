// The reading stage on arbitrary bytes: it either returns a value that ends inside the input
// or a failure, and never reads outside the input (run under the sanitizers to see that).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dec/decode.hpp"
#include "dec/parse_arena.hpp"
#include "options/decode_options.hpp"

using namespace quillbin;

namespace {

// Counts the nodes of a tree, checking the shape of every container on the way.
std::size_t walk(const ParsedData& d) {
    std::size_t n = 1;
    switch (d.kind()) {
        case ParsedKind::List:
        case ParsedKind::Tuple:
        case ParsedKind::Set:
            for (const ParsedData& e : d.items()) n += walk(e);
            break;
        case ParsedKind::Dict:
            for (std::size_t i = 0; i < d.size(); ++i) n += walk(d.key(i)) + walk(d.value(i));
            break;
        case ParsedKind::DateTimeIana: EXPECT_TRUE(d.zone_key().is(ParsedKind::String)); break;
        default: break;
    }
    return n;
}

void check(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint32_t max_depth) {
    DecodeOptions options(max_depth);
    ParseArena arena;
    auto r = dec::decode({bytes.data(), bytes.size()}, offset, options, arena, 1);
    if (!r) {
        EXPECT_FALSE(r.error().message.empty() && r.error().kind != ErrorKind::UnicodeDecodeError);
        return;
    }
    EXPECT_GT(r->next, offset);
    EXPECT_LE(r->next, bytes.size());
    // Every node takes at least one byte of input.
    EXPECT_LE(walk(r->value), r->next - offset);
}

}  // namespace

TEST(DecodeArbitraryBytes, RandomStreams) {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> len(0, 48), byte(0, 255), small(0, 95);
    std::vector<std::uint8_t> buf;
    for (int round = 0; round < 1000000; ++round) {
        buf.resize(static_cast<std::size_t>(len(rng)));
        // Half the rounds draw mostly from the tag range so that containers and payloads nest.
        const bool tags = round % 2 == 0;
        for (auto& b : buf) b = static_cast<std::uint8_t>(tags ? small(rng) : byte(rng));
        check(buf, round % 7 == 0 ? 1 : 0, static_cast<std::uint32_t>(round % 5));
    }
}

TEST(DecodeArbitraryBytes, HugeCountsReserveOnlyWhatFits) {
    // Nested lists, each announcing 2^62 elements: the reservations stay within the input.
    std::vector<std::uint8_t> buf;
    for (int i = 0; i < 2000; ++i) {
        buf.push_back(0x0E);
        for (int k = 0; k < 8; ++k) buf.push_back(0xFF);
        buf.push_back(0x3F);
    }
    DecodeOptions options(0);
    ParseArena arena;
    auto r = dec::decode({buf.data(), buf.size()}, 0, options, arena, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "[DATA] Data corrupted at offset " + std::to_string(buf.size()));
}
