// TraceObserver: the explainer's observer of the one reader (dec/reader.hpp). For each step
// the reader takes it writes the trace lines of that step, indented by the value's depth, and
// for a failure the explainer's own message (shadow/failure_text.hpp), with a line of its own
// where the trace shows one. A failed write of a line ends the read with the write's failure.
// Every hook is out of line: the reader's frames on the recursion path stay small.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "constants/format.hpp"
#include "constants/variant.hpp"
#include "dec/parsed_data.hpp"
#include "dec/read_events.hpp"
#include "shadow/failure_text.hpp"
#include "shadow/trace_line.hpp"
#include "utils/byte_buffer.hpp"
#include "utils/error.hpp"
#include "utils/float_text.hpp"
#include "utils/mi_alloc.hpp"
#include "utils/varint.hpp"

namespace quillbin::shadow {

// Turns the steps of one read into the text of an explanation trace. begin writes a value's header
// and hands over to opening for the lines its tag calls for; the other hooks then report lengths,
// elements, results and cache lookups as the reader reaches them. Indented lines go through put,
// which builds each one in line_ and sends it to sink_. A hook returns false only when such a
// write failed, and error_ then holds the reason. fail and pass fill error_ for failures of the
// read itself, so error() has a meaning only after a false result or one of those two calls.
template <ByteSink S>
class TraceObserver {
public:
    // Every step is reported, so no run of values is read without hooks.
    static constexpr bool quick_path = false;
    // Cached texts and zone names are written out from the nodes.
    static constexpr bool builds_tree = true;

    // Keeps a reference to the sink and does not own it, so the sink has to outlive the observer.
    explicit TraceObserver(S& sink) noexcept : sink_(sink) {}

    // The header line of every value (never indented), then the lines that open its form.
    [[gnu::noinline]] bool begin(std::uint64_t offset, std::uint8_t tag, std::uint32_t depth) {
        // The fixed depth 1 gives the header no tabs, while the real depth is printed as the
        // nesting level. The tag appears in decimal and in hexadecimal without leading zeros: tag
        // 12 gives "Tag 12 / 0xC".
        if (!put(1, "-------------- [Offset {}] [Tag {} / 0x{}] [Nesting level {}]---------------\n", offset, tag,
                 Hex{tag}, depth))
            return false;
        // The tag takes one byte, so the payload offset that the opening lines show is offset + 1.
        return opening(offset + 1, tag, depth);
    }

    [[gnu::noinline]] bool varint(std::uint64_t p, VarintRead v, std::uint32_t depth) {
        // The byte lines are made from the start and the length of a varint that has already been
        // read. If one of them cannot be written, the closing line is not tried and the first
        // write failure stays in error_.
        if (!varint_bytes(p, v.length, depth)) return false;
        return put(depth, "Var_int parsed {}, {} bytes read\n", v.value, std::uint64_t{v.length});
    }

    // Reports an element count or a byte size under the name of its form. For a dict, n has to be
    // the number of pairs, since it is printed unchanged. After the switch, a tag from
    // SHORT_LIST_1 upward is taken for a short list, so a new form with a length and a higher tag
    // would need its own case.
    [[gnu::noinline]] bool length(std::uint8_t tag, std::uint64_t n, std::uint32_t depth) {
        switch (static_cast<V>(tag)) {
            case V::SET: return put(depth, "{} expects {} elements\n", std::string_view("Set"), n);
            case V::TUPLE:
            case V::SHORT_TUPLE_2:
            case V::SHORT_TUPLE_3:
            case V::SHORT_TUPLE_4:
            case V::SHORT_TUPLE_5: return put(depth, "Tuple expects {} elements\n", n);
            case V::DICT: return put(depth, "Dict expects {} elements(pairs)\n", n);
            case V::STRING:
            case V::COMPRESSED_STRING: return put(depth, "Expected string size: {}\n", n);
            case V::BYTES: return put(depth, "Bytes block expect size {}\n", n);
            default: break;
        }
        // A short text's length was in its opening line.
        if (tag == tag_byte(V::LIST) || tag >= tag_byte(V::SHORT_LIST_1))
            return put(depth, "{} expects {} elements\n", std::string_view("List"), n);
        return true;
    }

    [[gnu::noinline]] bool payload(std::uint8_t tag, std::uint64_t, std::uint64_t, std::uint32_t depth) {
        // Only a compressed string has a line at this step; for the other tags the hook succeeds
        // without writing.
        if (tag != tag_byte(V::COMPRESSED_STRING)) return true;
        return put(depth, "It is compressed string, so decompress it...\n");
    }

    [[gnu::noinline]] bool item(std::uint8_t tag, std::uint64_t i, std::uint32_t depth) {
        switch (dec::container_kind(tag)) {
            case ParsedKind::List: return put(depth, "Processed {} element {}\n", std::string_view("List"), i);
            case ParsedKind::Set: return put(depth, "Processed {} element {}\n", std::string_view("Set"), i);
            case ParsedKind::Tuple: return put(depth, "Processed tuple element {}\n", i);
            default: break;
        }
        // What is left is a dict, where i counts keys and values separately. An even i is a key
        // and starts pair i / 2; an odd i is the value of the same pair and writes nothing. So i =
        // 4 gives the line for pair 2, and i = 5 just returns true.
        return i % 2 != 0 || put(depth, "Start parsing {} element (pair) for dict\n", i / 2);
    }

    [[gnu::noinline]] bool end(std::uint8_t tag, std::uint64_t count, std::uint32_t depth) {
        switch (dec::container_kind(tag)) {
            case ParsedKind::List: return put(depth, "{} with {} elements fully parsed\n", std::string_view("List"), count);
            case ParsedKind::Set: return put(depth, "{} with {} elements fully parsed\n", std::string_view("Set"), count);
            case ParsedKind::Tuple: return put(depth, "Tuple with {} elements fully parsed\n", count);
            default: break;
        }
        // The count is printed as it comes, unlike the index in item, which is halved. For a dict
        // the caller therefore has to pass pairs, not keys plus values.
        return put(depth, "Dict with {} elements (pairs) fully parsed\n", count);
    }

    [[gnu::noinline]] bool integer(std::uint8_t tag, std::uint64_t raw, std::int64_t value, std::uint32_t depth) {
        // A positive integer shows the unsigned magnitude, which differs from value once it
        // exceeds the signed range: raw 9223372036854775808 is printed as such, although value is
        // -9223372036854775808. A negative one shows value, so raw 5 is printed as -5.
        if (tag == tag_byte(V::POSITIVE_INT)) return put(depth, "Integer={} parsed, pushing to cache\n", raw);
        if (tag == tag_byte(V::NEGATIVE_INT)) return put(depth, "Integer={} parsed, pushing to cache\n", value);
        // The remaining integers are held by the tag itself and do not enter the cache, so the
        // line does not mention it.
        return put(depth, "Integer={} parsed\n", value);
    }

    [[gnu::noinline]] bool floating(std::uint8_t tag, std::uint64_t raw, double x, std::uint32_t depth) {
        // The order of the tests matters. FLOAT (tag 12) also lies below OPT_FLOAT_NEG_0, so it
        // has to be tested before the range check or it would be reported as a positive scaled
        // float. OPT_FLOAT_POS_0 prints the varint itself as an integer; the other forms print the
        // resulting double.
        const bool read = tag == tag_byte(V::FLOAT)            ? put(depth, "An 8-byte float ({}) parsed; 8 bytes read\n", FloatText{x})
                          : tag == tag_byte(V::OPT_FLOAT_POS_0) ? put(depth, "Positive float without decimals parsed: {}\n", raw)
                          : tag < tag_byte(V::OPT_FLOAT_NEG_0)  ? put(depth, "Positive float parsed: {}\n", FloatText{x})
                          : tag == tag_byte(V::OPT_FLOAT_NEG_0)
                              ? put(depth, "Negative float without decimals parsed: {}\n", FloatText{x})
                              : put(depth, "Negative float parsed: {}\n", FloatText{x});
        // The short circuit keeps a failed first line from being followed by a second write, which
        // could replace the error.
        return read && put(depth, "Float={} parsed, pushing to cache\n", FloatText{x});
    }

    [[gnu::noinline]] bool text(std::uint8_t, std::string_view s, bool, std::uint32_t depth) {
        // The length is in UTF-8 bytes, not characters: a text of one "é" is shown with len=2.
        return put(depth, "String with len={} parsed, pushing to cache\n", s.size());
    }

    [[gnu::noinline]] bool bytes(std::span<const std::uint8_t> b, std::uint32_t depth) {
        return put(depth, "Bytes with len={} parsed\n", b.size());
    }

    [[gnu::noinline]] bool cache_ref(dec::Cache c, std::uint8_t i, std::uint32_t depth) {
        // Float leaves the switch and uses the last return, so any further Cache value would be
        // traced as a float as well.
        switch (c) {
            case dec::Cache::String: return put(depth, "String cache requested index {}\n", i);
            case dec::Cache::Int: return put(depth, "Integer cache requested index {}\n", i);
            case dec::Cache::Float: break;
        }
        return put(depth, "Float cache requested index {}\n", i);
    }

    [[gnu::noinline]] bool cache_hit(dec::Cache c, std::uint8_t i, const ParsedData& v, std::uint32_t depth) {
        // v has to be of the kind that c names, because the accessor is chosen from c alone.
        // Cached text goes through InputText, which checks the copied bytes again before the line
        // reaches the sink.
        switch (c) {
            case dec::Cache::String:
                return put(depth, "Retrieved from string cache: index={}, value='{}'\n", i, InputText{v.text()});
            case dec::Cache::Int: return put(depth, "Retrieved from integer cache: index={}, value={}\n", i, v.as_int());
            case dec::Cache::Float: break;
        }
        return put(depth, "Retrieved from float cache: index={}, value={}\n", i, FloatText{v.as_float()});
    }

    // Writes nothing: the lines of integer, floating and text announce the push themselves,
    // whether or not the value gets a slot.
    void admitted(dec::Cache, std::uint8_t) noexcept {}

    [[gnu::noinline]] bool timestamp(std::uint8_t tag, double ts, std::uint32_t depth) {
        if (tag == tag_byte(V::DATETIME_OFFSET))
            return put(depth, "Timestamp={} parsed. An integer (offset) is now expected.\n", FloatText{ts});
        if (tag == tag_byte(V::DATETIME_IANA))
            return put(depth, "Timestamp={} parsed. A string (IANA) is now expected.\n", FloatText{ts});
        // A datetime without timezone has nothing more to announce here; its timestamp appears in
        // the line that datetime writes.
        return true;
    }

    [[gnu::noinline]] bool datetime(std::uint8_t tag, double ts, std::int64_t offset, std::string_view zone,
                                    std::uint32_t depth) {
        // Only the arguments that belong to the tag are shown: offset just for DATETIME_OFFSET,
        // and zone just for the IANA form, which is what the last return handles.
        if (tag == tag_byte(V::DATETIME))
            return put(depth, "Datetime without timezone (timestamp={}) parsed\n", FloatText{ts});
        if (tag == tag_byte(V::DATETIME_OFFSET))
            return put(depth, "Datetime with offset (timestamp={}, offset={}) parsed\n", FloatText{ts}, offset);
        return put(depth, "Datetime with IANA (timestamp={}, IANA='{}') parsed\n", FloatText{ts}, InputText{zone});
    }

    // A failed varint shows the bytes it got through first: up to the input's end, or all ten
    // when the tenth does not end it (the reader found which from the same two numbers).
    [[gnu::cold, gnu::noinline]] void fail(const dec::Failure& f) {
        if (f.fault == dec::Fault::Varint) {
            const std::uint64_t p = f.a;
            const std::uint64_t size = f.b;
            // The first test keeps size - p from wrapping when p lies past the end. With ten or
            // more bytes available, a varint can fail only by not ending at the tenth.
            const bool too_long = size >= p && size - p >= max_varint_len;
            // The extra 1 is the attempt to read at the end of the input: p = 5 and size = 8 give
            // lines for offsets 5, 6, 7 and 8. If a write fails here, the method returns so that
            // the write's failure is not replaced by the reader's.
            if (!varint_bytes(p, too_long ? max_varint_len : size - p + 1, f.depth)) return;
        }
        TraceFailure t = trace_failure(f);
        if (t.own_line) {
            // The text goes to the sink exactly as it is, without tabs or an added newline. This
            // has to come before the move below, which takes the string out of t.
            if (auto st = append_to(sink_, t.text); !st) {
                error_ = std::move(st.error());
                return;
            }
        }
        // Set last, once the lines are written, so the message of the read failure is kept only if
        // no write failed before it.
        error_ = Error::value(std::move(t.text));
    }

    // Takes over a finished error as it is, without a trace line, replacing what error_ held.
    void pass(Error&& e) noexcept { error_ = std::move(e); }
    // Returns a mutable reference, so the caller can move the error out.
    Error& error() noexcept { return error_; }

private:
    using V = Variant;
    // The lines that open a value of form `tag` whose payload starts at p; none for a tag that
    // is not valid.
    [[gnu::noinline]] bool opening(std::uint64_t p, std::uint8_t tag, std::uint32_t depth) {
        const std::uint32_t inner = depth + 1;  // a container's elements
        // Where a form has several lines they are joined with &&, so the first failed write ends
        // the sequence and its error is kept. For containers the tag line stands at the value's
        // own depth and the size line one level deeper, in line with the elements.
        switch (static_cast<V>(tag)) {
            case V::LIST:
                return put(depth, "List tag found, attempting to parse it\n") &&
                       put(inner, "Expect {} size, parse int at {}\n", std::string_view("List"), p);
            case V::SHORT_LIST_1:
            case V::SHORT_LIST_2:
            case V::SHORT_LIST_3:
            case V::SHORT_LIST_4:
            case V::SHORT_LIST_5:
            case V::SHORT_LIST_6:
            case V::SHORT_LIST_7:
            case V::SHORT_LIST_8:
            case V::SHORT_LIST_9:
            case V::SHORT_LIST_10:
                return put(depth, "List tag found, attempting to parse it\n") &&
                       put(inner, "It is an optimized list, no need to parse its size\n");
            case V::SET:
                return put(depth, "Set tag found, attempting to parse it\n") &&
                       put(inner, "Expect {} size, parse int at {}\n", std::string_view("Set"), p);
            case V::TUPLE:
                return put(depth, "Tuple tag found, attempting to parse it\n") &&
                       put(inner, "Expect tuple size, parse int at {}\n", p);
            case V::SHORT_TUPLE_2:
            case V::SHORT_TUPLE_3:
            case V::SHORT_TUPLE_4:
            case V::SHORT_TUPLE_5:
                return put(depth, "Tuple tag found, attempting to parse it\n") &&
                       put(inner, "It is optimized tuple, no need to parse its size\n");
            case V::DICT:
                return put(depth, "Dict tag found, attempting to parse it\n") &&
                       put(inner, "Expect dict size, parse int at {}\n", p);
            case V::DATETIME:
                return put(depth, "Datetime without timezone tag found. A float (timestamp) is now expected.\n");
            case V::DATETIME_OFFSET:
                return put(depth, "Datetime with offset tag found. A float (timestamp) is now expected.\n");
            case V::DATETIME_IANA:
                return put(depth, "Datetime with IANA tag found. A float (timestamp) is now expected.\n");
            // From here to EMPTY_DICT the tag alone is the whole value, so the opening line
            // already says that it is parsed.
            case V::NONE: return put(depth, "None object parsed.\n");
            case V::TRUE: return put(depth, "Boolean True parsed.\n");
            case V::FALSE: return put(depth, "Boolean False parsed.\n");
            case V::FLOAT_ZERO: return put(depth, "Float zero 0.0 parsed.\n");
            case V::INT_ZERO: return put(depth, "Integer zero 0 parsed.\n");
            case V::EMPTY_STRING: return put(depth, "Empty string '' parsed.\n");
            case V::EMPTY_BYTES: return put(depth, "Empty bytes b'' parsed.\n");
            case V::EMPTY_LIST: return put(depth, "Empty list [] parsed.\n");
            case V::EMPTY_TUPLE: return put(depth, "Empty tuple (,) parsed.\n");
            case V::EMPTY_SET: return put(depth, "Empty set parsed.\n");
            case V::EMPTY_DICT: return put(depth, "Empty dict parsed.\n");
            case V::POSITIVE_INT: return put(depth, "Positive integer tag found, attempting to parse it\n");
            case V::NEGATIVE_INT: return put(depth, "Negative integer tag found, attempting to parse it\n");
            case V::FLOAT:
                return put(depth, "Float tag found, attempting to parse it\n") &&
                       put(depth, "Parsing of an 8-byte float started at offset {}\n", p);
            case V::BYTES:
                return put(depth, "Bytes tag found, attempting to parse it\n") &&
                       put(depth, "Expect bytes size, parse int at {}\n", p);
            case V::CACHED_STRING:
                return put(depth, "String cache tag found; expecting a 1-byte cache index at offset {}\n", p);
            case V::CACHED_FLOAT:
                return put(depth, "Float cache tag found; expecting a 1-byte cache index at offset {}\n", p);
            case V::CACHED_INT:
                return put(depth, "Integer cache tag found; expecting a 1-byte cache index at offset {}\n", p);
            // Both forms start with a size varint and open alike; the notice about decompression
            // comes later, from payload.
            case V::STRING:
            case V::COMPRESSED_STRING:
                return put(depth, "String tag found, attempting to parse it\n") &&
                       put(depth, "Parsing of a string started at offset {}\n", p) &&
                       put(depth, "Expected integer (string size) at offset {}\n", p);
            default: break;
        }
        // The size is part of the tag: with SHORT_STRING_1 at 41, tag 43 gives 43 - 41 + 1 = 3
        // bytes.
        if (tag >= tag_byte(V::SHORT_STRING_1) && tag <= tag_byte(V::SHORT_STRING_15))
            return put(depth, "String tag found, attempting to parse it\n") &&
                   put(depth, "Parsing of a string started at offset {}\n", p) &&
                   put(depth, "It is an optimized string, no need to parse its size; expected string size is {}\n",
                       tag - tag_byte(V::SHORT_STRING_1) + 1);
        if (is_scaled_float(tag))
            return put(depth, "Optimized float tag found, attempting to parse it\n") &&
                   put(depth, "Parsing of an optimized float started; expecting an int at offset {}\n", p);
        if (is_optimized_int(tag)) return put(depth, "Optimized int tag found, attempting to parse it\n");
        // An invalid tag gets no opening line but still returns true, because false would claim a
        // failed write while error_ holds none.
        return true;
    }

    // The opening line of a varint at p and one line for each of its first `n` bytes.
    [[gnu::noinline]] bool varint_bytes(std::uint64_t p, std::uint64_t n, std::uint32_t depth) {
        if (!put(depth, "Parsing of a var_int started at offset {}\n", p)) return false;
        // n may exceed the bytes present, since only offsets are printed and no input is read. If
        // fail passes a p beyond the end, n wraps, but p + n wraps back to size + 1, which is not
        // above p, so no byte line is written.
        for (std::uint64_t q = p; q < p + n; ++q)
            if (!put(depth, "Var_int parsing, offset {}\n", q)) return false;
        return true;
    }

    // One line with the indentation of `depth`; false (the write's failure kept) if it fails.
    // The line is built in a buffer that the observer reuses.
    template <class... A>
    [[gnu::noinline]] bool put(std::uint32_t depth, LineFormat<A...> fmt, A... args) {
        // assign drops the previous line but can reuse its storage, which saves an allocation per
        // line in a long trace.
        line_.assign(indent_for(depth));
        append_filled(line_, fmt.text, args...);
        // The finished line, tabs included, goes to the sink in a single append.
        if (auto st = append_to(sink_, line_); !st) {
            error_ = std::move(st.error());
            return false;
        }
        return true;
    }

    S& sink_;
    // Scratch space for put, overwritten by each line; an argument of put must not view into it.
    MiString line_;
    // The reason the read ended: a failed write, or the failure given to fail or pass.
    Error error_;
};

}  // namespace quillbin::shadow
