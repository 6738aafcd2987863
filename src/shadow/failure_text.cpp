/*
 * Turns failures into the wording the trace shows. Reader failures become finished trace lines
 * with a flag, while errors become a type name and message joined by a colon. The closing line
 * takes such a rendering, cuts the type name at that colon and trims what remains. Text is
 * repaired to valid UTF-8 before trimming, since both trims step by whole code points. The
 * functions share no state and return strings of their own.
 */
#include "shadow/failure_text.hpp"

#include <cstdint>
#include <cstring>
#include <format>
#include <simdutf.h>

#include "utils/utf8.hpp"

namespace quillbin::shadow {
namespace {

// Foreign and any value outside the enumeration fall through to "Exception".
std::string_view kind_name(const Error& err) {
    switch (err.kind) {
        case ErrorKind::ValueError: return "ValueError";
        case ErrorKind::TypeError: return "TypeError";
        case ErrorKind::OverflowError: return "OverflowError";
        case ErrorKind::AttributeError: return "AttributeError";
        case ErrorKind::OSError: return "OSError";
        case ErrorKind::MemoryError: return "MemoryError";
        case ErrorKind::UnicodeDecodeError: return "UnicodeDecodeError";
        case ErrorKind::NotImplementedError: return "NotImplementedError";
        case ErrorKind::RuntimeError: return "RuntimeError";
        case ErrorKind::Foreign: break;
    }
    return "Exception";
}

// str() of the exception the boundary would build for err.
std::string exception_str(const Error& err) {
    switch (err.kind) {
        case ErrorKind::UnicodeDecodeError:
            // The start check guards the index into err.object below; a one-byte range outside the
            // object takes the range form instead.
            if (err.start < err.object.size() && err.end == err.start + 1)
                return std::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                   static_cast<unsigned char>(err.object[err.start]), err.start, err.message);
            // err.end is exclusive, so start 3 and end 5 print as "3-4".
            return std::format("'utf-8' codec can't decode bytes in position {}-{}: {}", err.start,
                               err.end - 1, err.message);
        case ErrorKind::OSError:
            // A zero os_errno means there is no system error to describe, so the message stands
            // alone.
            if (err.os_errno) return std::format("{} (os error {})", std::strerror(err.os_errno), err.os_errno);
            return err.message;
        case ErrorKind::Foreign: return "exception raised by the interpreter";
        default: return err.message;
    }
}

// The sequence at s[i] with the one scanner the decoder's validation uses.
Utf8Step step_at(std::string_view s, std::size_t i) noexcept {
    return utf8_step({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, i);
}

// The number comes from a failure's plain integer field; whatever is neither String nor Int is
// named "float".
std::string_view cache_name(std::uint64_t cache) {
    switch (static_cast<dec::Cache>(cache)) {
        case dec::Cache::String: return "string";
        case dec::Cache::Int: return "integer";
        case dec::Cache::Float: break;
    }
    return "float";
}

// Takes a whole code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string describe_core_error(const Error& err) {
    std::string out(kind_name(err));
    // closing_text cuts at the first colon. No kind name contains one, so colons within the
    // message survive.
    out += ": ";
    out += exception_str(err);
    return out;
}

std::string to_valid_utf8(std::string_view text) {
    if (simdutf::validate_utf8(text.data(), text.size())) return std::string(text);
    std::string out;
    // Each replacement takes three bytes, so one stray byte grows the text by two; the spare 8
    // cover four of these before the string must reallocate.
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = step_at(text, i);
        if (step.ok) out.append(text.substr(i, step.length));
        else out += "\xEF\xBF\xBD";
        // Advances past bad sequences too, so the loop ends only if a failed step also reports a
        // length of at least 1.
        i += step.length;
    }
    return out;
}

// The meaning of a, b and c changes with the fault, so each case must match what the reader stored
// for it.
TraceFailure trace_failure(const dec::Failure& f) {
    using dec::Fault;
    switch (f.fault) {
        case Fault::Depth:
            return {std::format("Nesting depth {} exceeded maximum of {} at offset {}\n", f.a, f.b, f.c), true};
        case Fault::NoData: return {std::format("No data at offset {}\n", f.a), true};
        case Fault::UnknownTag: return {std::format("Unknown tag {}\n", f.a), true};
        case Fault::Varint:
            // Here a is where the varint starts and b where reading stopped. A gap of
            // max_varint_len or more means too long; a smaller one means the input ran out.
            // Testing the order first keeps the difference from going below zero.
            if (f.b >= f.a && f.b - f.a >= max_varint_len)
                return {std::format("While parsing var_int - int is too long or data corrupted at offset: {}\n",
                                    f.a + max_varint_len),
                        false};
            return {std::format("While parsing var_int - no data to read at offset {}\n", f.b), false};
        case Fault::FloatShort:
            return {std::format("Not enough bytes, need 8, but have only {} bytes left at offset {}\n", f.a, f.b), false};
        case Fault::ShortTextShort:
            return {std::format("Not enough bytes, need {}, but have only {} bytes left\n", f.a, f.b), false};
        case Fault::TextShort:
        case Fault::BytesShort:
            return {std::format("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", f.a, f.b, f.c),
                    false};
        case Fault::CacheNoIndex:
            if (static_cast<dec::Cache>(f.b) == dec::Cache::String)
                return {std::format("No string cache index at offset {}\n", f.a), false};
            return {std::format("Expect {} cache index, but nothing to read at offset {}\n", cache_name(f.b), f.a), false};
        case Fault::CacheMiss:
            // For a miss, a is the index looked up and b the cache; for a missing index byte, a is
            // an offset.
            return {std::format("Unexpected {} cache failure - no data at index {}\n", cache_name(f.b), f.a), false};
        case Fault::NotFloat: return {"Unexpected type while parsing DateTime, expected Float\n", false};
        case Fault::NotInt: return {"Unexpected type while parsing DateTime, expected Int\n", false};
        case Fault::NotString: break;
    }
    return {"Unexpected type while parsing DateTimeIana, expected String\n", false};
}

// "ValueError: No data at offset 7\n" becomes "No data at offset 7"; a rendering without a colon
// is kept whole apart from the trimming.
std::string closing_text(std::string_view rendering) {
    // The view s points into this string, which must therefore outlive both loops.
    const std::string valid = to_valid_utf8(rendering);
    std::string_view s = valid;
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) s.remove_prefix(colon + 1);
    // Trim the front, one code point at a time.
    while (!s.empty()) {
        const Utf8Step step = step_at(s, 0);
        if (!is_white_space(step.code_point)) break;
        s.remove_prefix(step.length);
    }
    // Trim the back: step to the start of the last code point.
    while (!s.empty()) {
        // Continuation bytes have the form 10xxxxxx. For a trailing U+3000 (E3 80 80) start moves
        // back two bytes, and all three are removed together.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(step_at(s, start).code_point)) break;
        s.remove_suffix(s.size() - start);
    }
    return std::string(s);
}

}  // namespace quillbin::shadow
