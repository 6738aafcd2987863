// The explainer walk on arbitrary bytes: it always produces a trace whose last line is a closing
// line, never fails for malformed data and never reads outside the input. It reads exactly as
// the decoder does: the walk ends at the decoder's end offset when the decoder reads a value,
// and ends in an error line when the decoder fails.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "dec/decode.hpp"
#include "fuzz_input.hpp"
#include "shadow/explain_into.hpp"
#include "utils/byte_buffer.hpp"

using namespace quillbin;

namespace {

// The line whose newline is text[end], without the newline.
std::string_view line_ending_at(std::string_view text, std::size_t end) {
    const std::size_t before = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    return text.substr(start, end - start);
}

// The end offset of a walk that read a value, from its "Parsing stopped at offset" line (the
// last line, or the one before the "[ERROR] Corrupt data" line); nothing when the walk stopped
// with "[ERROR] Parsing stopped: ...". Aborts on any other closing line.
std::optional<std::uint64_t> walked_to(std::string_view text) {
    constexpr std::string_view stopped = "Parsing stopped at offset ";
    std::string_view last = line_ending_at(text, text.size() - 1);
    if (last.starts_with("[ERROR] Parsing stopped: ")) return std::nullopt;
    if (last.starts_with("[ERROR] Corrupt data, finished at offset "))
        last = line_ending_at(text, static_cast<std::size_t>(last.data() - text.data()) - 1);
    if (!last.starts_with(stopped)) std::abort();
    std::uint64_t end = 0;
    const auto r = std::from_chars(last.data() + stopped.size(), last.data() + last.size(), end);
    if (r.ec != std::errc{} || r.ptr != last.data() + last.size()) std::abort();
    return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    ByteBuffer trace;
    std::optional<std::uint64_t> decoded_to;
    try {
        if (!shadow::explain_into(in.data, in.offset, in.max_depth, trace)) std::abort();
        DecodeOptions options(in.max_depth > 0 ? static_cast<std::uint32_t>(in.max_depth) : 0);
        ParseArena arena;
        if (auto r = dec::decode(in.data, in.offset, options, arena, 1)) decoded_to = r->next;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const std::string_view text = trace.view();
    if (text.empty() || text.back() != '\n') std::abort();
    if (walked_to(text) != decoded_to) std::abort();
    return 0;
}
