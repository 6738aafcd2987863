// The text a trace's closing line shows for the failure that stopped the walk.
#pragma once

#include <string>
#include <string_view>

#include "dec/read_events.hpp"
#include "utils/error.hpp"

namespace quillbin::shadow {

// "<qualified type name>: <str(exception)>" for the core's own failure kinds, built without the
// interpreter (the same texts the boundary's exceptions carry). A Foreign error, an exception
// object the interpreter raised, cannot be rendered here and gives a fixed placeholder.
std::string describe_core_error(const Error& err);

// The explainer's message for a failure of the reader, and whether the trace shows it as a
// line of its own (before the closing line).
struct TraceFailure {
    std::string text;
    bool own_line;
};
TraceFailure trace_failure(const dec::Failure& f);

// What the closing line shows of a rendering: the text after its first colon with Unicode
// White_Space trimmed from both ends, any invalid UTF-8 replaced by U+FFFD.
std::string closing_text(std::string_view rendering);

// Invalid UTF-8 sequences (each maximal subpart) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace quillbin::shadow
