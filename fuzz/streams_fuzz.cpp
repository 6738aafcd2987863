// The counting walk on arbitrary bytes: it reads exactly as the decoder does (the same end
// offset on success, the same failure class and message otherwise, never a read outside the
// input), and on success its forms account for every byte of the value and every value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "dec/decode.hpp"
#include "fuzz_input.hpp"
#include "options/decode_options.hpp"
#include "shadow/count.hpp"
#include "utils/stack_room.hpp"

using namespace quillbin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    try {
        const auto counted = shadow::count_value(in.data, in.offset, in.max_depth);
        // The decoder with the same limits: the caller's, and the ceiling of the counting walk.
        DecodeOptions options(in.max_depth > 0 ? static_cast<std::uint32_t>(in.max_depth) : 0,
                              stack_levels<unpack_stack>());
        ParseArena arena;
        const auto decoded = dec::decode(in.data, in.offset, options, arena, 1);
        if (counted.has_value() != decoded.has_value()) std::abort();
        if (!counted) {
            if (counted.error().kind != decoded.error().kind || counted.error().message != decoded.error().message)
                std::abort();
            return 0;
        }
        if (counted->end != decoded->next || counted->end > in.data.size()) std::abort();
        std::uint64_t values = 0, bytes = 0;
        for (const shadow::FormCount& f : counted->counts.forms) values += f.count, bytes += f.bytes;
        if (values != counted->counts.values || bytes != counted->end - in.offset) std::abort();
        const std::uint64_t compressed = counted->counts[shadow::Form::TextCompressed].bytes;
        if (counted->counts.text_compressed_payload > compressed) std::abort();
        for (const shadow::CacheCount& c : counted->counts.caches)
            if (c.admitted > 255 || c.saved < 0) std::abort();
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
