#include "shadow/failure_text.hpp"

#include <cstdint>
#include <cstring>
#include <format>
#include <simdutf.h>

namespace quillbin::shadow {
namespace {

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
            if (err.start < err.object.size() && err.end == err.start + 1)
                return std::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                   static_cast<unsigned char>(err.object[err.start]), err.start, err.message);
            return std::format("'utf-8' codec can't decode bytes in position {}-{}: {}", err.start,
                               err.end - 1, err.message);
        case ErrorKind::OSError:
            if (err.os_errno) return std::format("{} (os error {})", std::strerror(err.os_errno), err.os_errno);
            return err.message;
        case ErrorKind::Foreign: return "exception raised by the interpreter";
        default: return err.message;
    }
}

// Reads the code point starting at s[i]. Returns the bytes it spans when well-formed (ok set),
// else the length of the maximal ill-formed subpart there (at least 1, ok cleared).
std::size_t scan_at(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
    ok = false;
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ok = true;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return k;
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return k;
        cp = (cp << 6) | (c & 0x3F);
    }
    ok = true;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string describe_core_error(const Error& err) {
    std::string out(kind_name(err));
    out += ": ";
    out += exception_str(err);
    return out;
}

std::string to_valid_utf8(std::string_view text) {
    if (simdutf::validate_utf8(text.data(), text.size())) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        bool ok;
        const std::size_t n = scan_at(text, i, cp, ok);
        if (ok) out.append(text.substr(i, n));
        else out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

std::string closing_text(std::string_view rendering) {
    const std::string valid = to_valid_utf8(rendering);
    std::string_view s = valid;
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) s.remove_prefix(colon + 1);
    // Trim the front, one code point at a time.
    while (!s.empty()) {
        char32_t cp;
        bool ok;
        const std::size_t n = scan_at(s, 0, cp, ok);
        if (!is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    // Trim the back: step to the start of the last code point.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        bool ok;
        scan_at(s, start, cp, ok);
        if (!is_white_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return std::string(s);
}

}  // namespace quillbin::shadow
