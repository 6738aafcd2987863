#include "shadow/count.hpp"

#include <memory>
#include <utility>

#include "dec/parse_arena.hpp"
#include "dec/reader.hpp"
#include "options/decode_options.hpp"
#include "utils/stack_room.hpp"

namespace quillbin::shadow {

Result<Counted> count_value(std::span<const std::uint8_t> data, std::uint64_t offset, std::int32_t max_depth) {
    DecodeOptions options(max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0, stack_levels<unpack_stack>());
    // The counter builds no tree: the arena holds only inflated texts that the string cache views.
    ParseArena arena;
    // The observer (some 7 KiB, mostly the sizes of cache entries) lives on the heap: on the
    // stack it would lie below the point where the nesting ceiling is measured, and a small
    // thread stack would allow fewer levels here than to the decoder.
    auto observer = std::make_unique<CountObserver>();
    dec::Reader<CountObserver> reader(data, options, arena, *observer);
    Decoded out;
    if (!reader.decode(offset, 1, out)) return fail(std::move(observer->error()));
    return Counted{observer->counts(), out.next};
}

}  // namespace quillbin::shadow
