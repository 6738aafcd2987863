// The explainer driver over a sink that can fail: a failed write inside the walk ends the walk
// and becomes the closing line; a failed write of the driver's own lines is returned.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shadow/explain_into.hpp"

using namespace quillbin;

namespace {

// Collects whole lines; the append with number `fail_at` (1-based) fails, all others succeed.
struct FlakySink {
    std::size_t fail_at = 0;
    std::size_t calls = 0;
    std::vector<std::string> lines;

    Status append(const std::uint8_t* p, std::size_t n) {
        if (++calls == fail_at) return fail(Error::make(ErrorKind::OSError, "disk full"));
        lines.emplace_back(reinterpret_cast<const char*>(p), n);
        return {};
    }
};
static_assert(ByteSink<FlakySink>);

const std::vector<std::uint8_t> stream = {0x07, 0x53, 0x3D, 0x2A, 0x61, 0x62, 0x00};  // [1, 'ab', None]

}  // namespace

TEST(ExplainInto, EveryAppendIsOneWholeLine) {
    FlakySink sink;
    ASSERT_TRUE(shadow::explain_into(stream, 1, 0, sink));
    ASSERT_EQ(sink.lines.size(), 20u);
    for (const auto& line : sink.lines) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

TEST(ExplainInto, FailedWriteInsideTheWalkBecomesTheClosingLine) {
    FlakySink full;
    ASSERT_TRUE(shadow::explain_into(stream, 1, 0, full));
    const std::size_t total = full.lines.size();
    // Appends 2 to total - 1 are the walk's own lines.
    for (std::size_t k = 2; k < total; ++k) {
        FlakySink sink{k};
        ASSERT_TRUE(shadow::explain_into(stream, 1, 0, sink)) << k;
        ASSERT_EQ(sink.lines.size(), k) << k;
        for (std::size_t i = 0; i + 1 < k; ++i) EXPECT_EQ(sink.lines[i], full.lines[i]);
        EXPECT_EQ(sink.lines.back(), "[ERROR] Parsing stopped: disk full\n");
    }
}

TEST(ExplainInto, FailedDriverWriteIsReturned) {
    for (std::size_t k : {std::size_t{1}, std::size_t{20}}) {
        FlakySink sink{k};
        auto st = shadow::explain_into(stream, 1, 0, sink);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "disk full");
        EXPECT_EQ(sink.lines.size(), k - 1);
    }
    // The closing line of a failed walk is the driver's too.
    FlakySink sink{4};
    const std::vector<std::uint8_t> bad = {0x4F};
    ASSERT_FALSE(shadow::explain_into(bad, 0, 0, sink));
}

TEST(ExplainInto, RendererShapesTheClosingLine) {
    FlakySink sink{3};
    auto render = [](const Error&) { return std::string("pkg.WriteError: \u3000 broken: pipe \n"); };
    ASSERT_TRUE(shadow::explain_into(stream, 1, 0, sink, +render));
    EXPECT_EQ(sink.lines.back(), "[ERROR] Parsing stopped: broken: pipe\n");
}
