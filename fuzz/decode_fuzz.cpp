// The decoder's reading stage on arbitrary bytes: it must fail cleanly or return an end offset
// inside the input, never read outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dec/decode.hpp"
#include "fuzz_input.hpp"

using namespace quillbin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    DecodeOptions options(in.max_depth > 0 ? static_cast<std::uint32_t>(in.max_depth) : 0);
    ParseArena arena;
    try {
        auto r = dec::decode(in.data, in.offset, options, arena, 1);
        if (r && r->next > in.data.size()) std::abort();
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
