// The explainer's driver over any byte sink: the opening line, the walk and the closing lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "dec/parse_arena.hpp"
#include "options/decode_options.hpp"
#include "shadow/decode.hpp"
#include "shadow/failure_text.hpp"
#include "shadow/trace_line.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
#include "utils/stack_room.hpp"

namespace quillbin::shadow {

// Renders a failure as "<qualified type name>: <str(exception)>".
using FailureRenderer = std::string (*)(const Error&);

// Writes the whole trace of the value at `offset` of `input` into `sink`. Malformed data ends
// the walk and becomes the closing line; a failed write inside the walk does the same. Only a
// failure of the driver's own writes (opening and closing lines) is returned. `render` turns
// the failure into text; the default knows the core's failure kinds, and a caller whose sink
// can fail with an exception raised by the interpreter passes one that renders those too.
template <ByteSink S>
Status explain_into(std::span<const std::uint8_t> input, std::uint64_t offset, std::int32_t max_depth, S& sink,
                    FailureRenderer render = describe_core_error) {
    const std::uint64_t total = input.size();
    DecodeOptions options(max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0, stack_levels<explain_stack>());
    ParseArena arena;
    if (auto st = put_line(sink, "Parsing started at offset {}, total length {}\n", offset, total); !st) return st;
    auto walked = decode(input, offset, options, arena, 1, sink);
    if (!walked) return put_line(sink, "[ERROR] Parsing stopped: {}\n", closing_text(render(walked.error())));
    const std::uint64_t end = walked->next;
    if (auto st = put_line(sink, "Parsing stopped at offset {}\n", end); !st) return st;
    if (total > end)
        return put_line(sink,
                        "[ERROR] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data "
                        "length {}\n",
                        end, total - end, total);
    return {};
}

}  // namespace quillbin::shadow
