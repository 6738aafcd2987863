// Trace lines: templates with `{}` placeholders, filled in order and appended to the sink in
// one call per line. The filling is a plain scan (no format-spec parsing): the trace writes
// millions of lines for a large stream, and every template here is a fixed text.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdutf.h>

#include "shadow/failure_text.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
#include "utils/float_text.hpp"
#include "utils/mi_alloc.hpp"

namespace quillbin::shadow {

// Lines of a value at depth d carry min(d, 11) - 1 tabs: none at the top, at most 10.
inline constexpr std::uint32_t max_indent_tabs = 10;

constexpr std::string_view indent_for(std::uint32_t depth) noexcept {
    constexpr std::string_view tabs = "\t\t\t\t\t\t\t\t\t\t";
    static_assert(tabs.size() == max_indent_tabs);
    const std::uint32_t d = std::min<std::uint32_t>(std::max<std::uint32_t>(depth, 1), max_indent_tabs + 1);
    return tabs.substr(0, d - 1);
}

// An unsigned value written as upper-case hexadecimal digits without leading zeros.
struct Hex {
    std::uint64_t value;
};

// A line template with exactly N `{}` placeholders, checked when the program is compiled.
template <std::size_t N>
struct LineTemplate {
    std::string_view text;

    consteval LineTemplate(const char* s) : text(s) {
        std::size_t holes = 0;
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '{' && text[i + 1] == '}') ++holes;
        if (holes != N) throw "the template's placeholders do not match its values";
    }
};

// The template type for the values A...: not deduced, so a string literal converts to it.
template <class... A>
using LineFormat = LineTemplate<sizeof...(A)>;

// A text of the input shown in a line (a cached string, a zone name). It was validated when
// it was read, but the input may be a file mapping that changed since (a write() of the trace
// runs Python code, and any process may write the file), so the bytes copied into the line
// are checked again and each ill-formed sequence among them becomes U+FFFD: a trace stays
// valid UTF-8.
struct InputText {
    std::string_view text;
};

template <class Str>
void append_value(Str& out, std::string_view s) {
    out.append(s.data(), s.size());
}
template <class Str>
void append_value(Str& out, InputText t) {
    const std::size_t from = out.size();
    out.append(t.text.data(), t.text.size());
    if (simdutf::validate_utf8(out.data() + from, t.text.size())) return;
    const std::string copied(out.data() + from, t.text.size());
    out.resize(from);
    const std::string valid = to_valid_utf8(copied);
    out.append(valid.data(), valid.size());
}
template <class Str>
void append_value(Str& out, FloatText f) {
    char buf[float_text_capacity];
    out.append(buf, write_float_text(f.value, buf));
}
template <class Str>
void append_value(Str& out, Hex h) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, h.value, 16);
    for (char* c = buf; c < r.ptr; ++c)
        if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
template <class Str, std::integral I>
void append_value(Str& out, I v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Appends `tmpl` with its placeholders replaced by `args`, in order.
template <class Str, class... A>
void append_filled(Str& out, std::string_view tmpl, const A&... args) {
    std::size_t pos = 0;
    [[maybe_unused]] const auto one = [&](const auto& arg) {
        const std::size_t hole = tmpl.find("{}", pos);
        out.append(tmpl.data() + pos, hole - pos);
        append_value(out, arg);
        pos = hole + 2;
    };
    (one(args), ...);
    out.append(tmpl.data() + pos, tmpl.size() - pos);
}

template <ByteSink S, class Str>
Status append_to(S& sink, const Str& line) {
    return sink.append(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

// Appends one line without indentation.
template <ByteSink S, class... A>
Status put_line(S& sink, LineFormat<A...> fmt, const A&... args) {
    MiString line;
    append_filled(line, fmt.text, args...);
    return append_to(sink, line);
}

}  // namespace quillbin::shadow
