// The explainer walk on arbitrary bytes: it always produces a trace whose last line is a closing
// line, never fails for malformed data and never reads outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "shadow/explain_into.hpp"
#include "utils/byte_buffer.hpp"

using namespace quillbin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    ByteBuffer trace;
    try {
        if (!shadow::explain_into(in.data, in.offset, in.max_depth, trace)) std::abort();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::string_view text = trace.view();
    if (text.empty() || text.back() != '\n') std::abort();
    auto last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    if (!last.starts_with("Parsing stopped at offset ") && !last.starts_with("[ERROR] ")) std::abort();
    return 0;
}
