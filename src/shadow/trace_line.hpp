// Trace lines: each line is formatted whole and handed to the sink in one append.
#pragma once

#include <algorithm>
#include <cstdint>
#include <format>
#include <iterator>
#include <string_view>
#include <utility>

#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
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

// Appends one line without indentation.
template <ByteSink S, class... Args>
Status put_line(S& sink, std::format_string<Args...> fmt, Args&&... args) {
    MiString line;
    std::format_to(std::back_inserter(line), fmt, std::forward<Args>(args)...);
    return sink.append(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

// Appends one line behind the indentation of `depth`; the format carries no `{}` for it.
template <ByteSink S, class... Args>
Status put_indented(S& sink, std::uint32_t depth, std::format_string<Args...> fmt, Args&&... args) {
    MiString line(indent_for(depth));
    std::format_to(std::back_inserter(line), fmt, std::forward<Args>(args)...);
    return sink.append(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

// The header line that opens every value; it is never indented.
template <ByteSink S>
Status put_header(S& sink, std::uint64_t offset, std::uint8_t tag, std::uint32_t depth) {
    return put_line(sink, "-------------- [Offset {}] [Tag {} / 0x{:X}] [Nesting level {}]---------------\n",
                    offset, tag, tag, depth);
}

}  // namespace quillbin::shadow
