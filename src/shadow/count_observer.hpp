// CountObserver: a statistics observer of the one reader (dec/reader.hpp). It keeps no trace and
// builds nothing of its own: per value read it counts the value, its nesting level and the
// stream bytes of its form; per cache it counts admissions, references and the bytes the
// references saved. A failure becomes the decoder's own message (dec::decode_failure), so a
// malformed value fails exactly as the decoder fails on it.
//
// Bytes are attributed to forms from the offsets the reader reports: the value's tag (begin),
// the end of each varint, the end of each payload, the eight bytes of a float, the index byte
// of a cache reference. Every byte of a well-formed value belongs to one form: a scalar takes
// its tag, varints and payload; a container only its head (tag and count), its elements being
// values of their own; a datetime the whole datetime, its parts not counted as values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "constants/format.hpp"
#include "constants/variant.hpp"
#include "dec/decode.hpp"
#include "dec/parsed_data.hpp"
#include "dec/read_events.hpp"
#include "utils/error.hpp"
#include "utils/varint.hpp"

namespace quillbin::shadow {

// Every form a value can take, named "kind/form" by form_names.
enum class Form : std::uint8_t {
    None, True, False,
    IntZero, IntSmall, IntVarint, IntCached,
    FloatZero, FloatScaled, Float8, FloatCached,
    TextEmpty, TextShort, TextPlain, TextCompressed, TextCached,
    BytesEmpty, BytesPlain,
    ListEmpty, ListShort, ListCounted,
    TupleEmpty, TupleShort, TupleCounted,
    SetEmpty, SetCounted,
    DictEmpty, DictCounted,
    DatetimeNaive, DatetimeOffset, DatetimeZone,
    Unknown,  // a tag that is not valid: the read fails on it
};
inline constexpr std::size_t form_count = static_cast<std::size_t>(Form::Unknown);

inline constexpr std::array<std::string_view, form_count> form_names = {
    "none/none", "bool/true", "bool/false",
    "int/zero", "int/small", "int/varint", "int/cached",
    "float/zero", "float/scaled", "float/8-byte", "float/cached",
    "text/empty", "text/short", "text/plain", "text/compressed", "text/cached",
    "bytes/empty", "bytes/plain",
    "list/empty", "list/short", "list/counted",
    "tuple/empty", "tuple/short", "tuple/counted",
    "set/empty", "set/counted",
    "dict/empty", "dict/counted",
    "datetime/naive", "datetime/offset", "datetime/zone",
};

constexpr Form form_of(std::uint8_t tag) noexcept {
    using V = Variant;
    switch (static_cast<V>(tag)) {
        case V::NONE: return Form::None;
        case V::TRUE: return Form::True;
        case V::FALSE: return Form::False;
        case V::INT_ZERO: return Form::IntZero;
        case V::POSITIVE_INT:
        case V::NEGATIVE_INT: return Form::IntVarint;
        case V::CACHED_INT: return Form::IntCached;
        case V::FLOAT_ZERO: return Form::FloatZero;
        case V::FLOAT: return Form::Float8;
        case V::CACHED_FLOAT: return Form::FloatCached;
        case V::EMPTY_STRING: return Form::TextEmpty;
        case V::STRING: return Form::TextPlain;
        case V::COMPRESSED_STRING: return Form::TextCompressed;
        case V::CACHED_STRING: return Form::TextCached;
        case V::EMPTY_BYTES: return Form::BytesEmpty;
        case V::BYTES: return Form::BytesPlain;
        case V::EMPTY_LIST: return Form::ListEmpty;
        case V::LIST: return Form::ListCounted;
        case V::EMPTY_TUPLE: return Form::TupleEmpty;
        case V::TUPLE: return Form::TupleCounted;
        case V::EMPTY_SET: return Form::SetEmpty;
        case V::SET: return Form::SetCounted;
        case V::EMPTY_DICT: return Form::DictEmpty;
        case V::DICT: return Form::DictCounted;
        case V::DATETIME: return Form::DatetimeNaive;
        case V::DATETIME_OFFSET: return Form::DatetimeOffset;
        case V::DATETIME_IANA: return Form::DatetimeZone;
        default: break;
    }
    if (tag >= tag_byte(V::SHORT_STRING_1) && tag <= tag_byte(V::SHORT_STRING_15)) return Form::TextShort;
    if (tag >= tag_byte(V::SHORT_TUPLE_2) && tag <= tag_byte(V::SHORT_TUPLE_5)) return Form::TupleShort;
    if (tag >= tag_byte(V::SHORT_LIST_1) && tag <= tag_byte(V::SHORT_LIST_10)) return Form::ListShort;
    if (is_optimized_int(tag)) return Form::IntSmall;
    if (is_scaled_float(tag)) return Form::FloatScaled;
    return Form::Unknown;
}

// Forms that are their tag alone: counted whole when their tag is read.
constexpr bool tag_only(Form f) noexcept {
    switch (f) {
        case Form::None:
        case Form::True:
        case Form::False:
        case Form::IntZero:
        case Form::IntSmall:
        case Form::FloatZero:
        case Form::TextEmpty:
        case Form::BytesEmpty:
        case Form::ListEmpty:
        case Form::TupleEmpty:
        case Form::SetEmpty:
        case Form::DictEmpty: return true;
        default: return false;
    }
}

struct FormCount {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

struct CacheCount {
    std::uint64_t admitted = 0;
    std::uint64_t refs = 0;
    // Per reference: the bytes its entry's own encoding took minus the reference's two.
    std::int64_t saved = 0;
};

struct Counts {
    std::uint64_t values = 0;
    std::uint32_t max_depth = 0;
    std::array<FormCount, form_count> forms{};
    std::uint64_t text_raw_bytes = 0;           // compressed texts, inflated
    std::uint64_t text_compressed_payload = 0;  // compressed texts, as stored
    std::array<CacheCount, 3> caches{};         // indexed by dec::Cache

    FormCount& operator[](Form f) noexcept { return forms[static_cast<std::size_t>(f)]; }
    const FormCount& operator[](Form f) const noexcept { return forms[static_cast<std::size_t>(f)]; }
    CacheCount& cache(dec::Cache c) noexcept { return caches[static_cast<std::size_t>(c)]; }
    const CacheCount& cache(dec::Cache c) const noexcept { return caches[static_cast<std::size_t>(c)]; }
};

class CountObserver {
public:
    // Every value is reported; nothing is read from the nodes but their kinds.
    static constexpr bool quick_path = false;
    static constexpr bool builds_tree = false;

    const Counts& counts() const noexcept { return counts_; }

    bool begin(std::uint64_t offset, std::uint8_t tag, std::uint32_t depth) noexcept {
        start_ = offset;
        pos_ = offset + 1;
        const Form f = form_of(tag);
        const bool datetime = f == Form::DatetimeNaive || f == Form::DatetimeOffset || f == Form::DatetimeZone;
        if (open_datetimes_ > 0) {  // a datetime's part: no value of its own
            open_datetimes_ += datetime;
            return true;
        }
        ++counts_.values;
        if (depth > counts_.max_depth) counts_.max_depth = depth;
        if (f == Form::Unknown) return true;  // the reader fails on it next
        form_ = f;
        ++counts_[f].count;
        if (tag_only(f)) {
            ++counts_[f].bytes;
        } else if (datetime) {
            open_datetimes_ = 1;
            datetime_start_ = offset;
        }
        return true;
    }

    bool varint(std::uint64_t p, VarintRead v, std::uint32_t) noexcept {
        pos_ = p + v.length;
        return true;
    }

    bool length(std::uint8_t tag, std::uint64_t, std::uint32_t) noexcept {
        // A container's head ends here (a text's or bytes' length is followed by its payload).
        if (!is_text_tag(tag) && tag != tag_byte(Variant::BYTES)) complete();
        return true;
    }

    bool payload(std::uint8_t, std::uint64_t start, std::uint64_t size, std::uint32_t) noexcept {
        pos_ = start + size;
        payload_size_ = size;
        return true;
    }

    bool item(std::uint8_t, std::uint64_t, std::uint32_t) noexcept { return true; }
    bool end(std::uint8_t, std::uint64_t, std::uint32_t) noexcept { return true; }

    bool integer(std::uint8_t tag, std::uint64_t, std::int64_t, std::uint32_t) noexcept {
        if (tag == tag_byte(Variant::POSITIVE_INT) || tag == tag_byte(Variant::NEGATIVE_INT)) complete();
        return true;
    }

    bool floating(std::uint8_t tag, std::uint64_t, double, std::uint32_t) noexcept {
        if (tag == tag_byte(Variant::FLOAT)) pos_ += float_payload_bytes;
        complete();
        return true;
    }

    bool text(std::uint8_t tag, std::string_view s, bool, std::uint32_t) noexcept {
        if (tag == tag_byte(Variant::COMPRESSED_STRING) && open_datetimes_ == 0) {
            counts_.text_raw_bytes += s.size();
            counts_.text_compressed_payload += payload_size_;
        }
        complete();
        return true;
    }

    bool bytes(std::span<const std::uint8_t>, std::uint32_t) noexcept {
        complete();
        return true;
    }

    bool cache_ref(dec::Cache, std::uint8_t, std::uint32_t) noexcept {
        ++pos_;  // the index byte
        return true;
    }

    bool cache_hit(dec::Cache c, std::uint8_t i, const ParsedData&, std::uint32_t) noexcept {
        CacheCount& cache = counts_.cache(c);
        ++cache.refs;
        cache.saved += static_cast<std::int64_t>(entry_bytes_[static_cast<std::size_t>(c)][i]) -
                       static_cast<std::int64_t>(pos_ - start_);
        complete();
        return true;
    }

    // Admission follows the hook that completes the admitted scalar: start_ and pos_ still
    // bound its encoding.
    void admitted(dec::Cache c, std::uint8_t i) noexcept {
        ++counts_.cache(c).admitted;
        entry_bytes_[static_cast<std::size_t>(c)][i] = pos_ - start_;
    }

    bool timestamp(std::uint8_t, double, std::uint32_t) noexcept { return true; }

    bool datetime(std::uint8_t, double, std::int64_t, std::string_view, std::uint32_t) noexcept {
        if (--open_datetimes_ == 0) counts_[form_].bytes += pos_ - datetime_start_;
        return true;
    }

    void fail(const dec::Failure& f) { error_ = dec::decode_failure(f); }
    void pass(Error&& e) noexcept { error_ = std::move(e); }
    Error& error() noexcept { return error_; }

private:
    // The value begun last (not a datetime's part) ends at pos_.
    void complete() noexcept {
        if (open_datetimes_ == 0) counts_[form_].bytes += pos_ - start_;
    }

    Counts counts_;
    std::uint64_t start_ = 0;           // the tag of the value begun last
    std::uint64_t pos_ = 0;             // the end of what that value has read so far
    std::uint64_t payload_size_ = 0;    // of the text read last
    std::uint64_t datetime_start_ = 0;  // the tag of the datetime open at the top
    std::uint32_t open_datetimes_ = 0;  // that datetime and any datetime among its parts
    Form form_ = Form::Unknown;         // of the value begun last (not a part)
    Error error_;
    std::array<std::array<std::uint64_t, 256>, 3> entry_bytes_{};  // per cache and index
};
static_assert(dec::ReadObserver<CountObserver>);

}  // namespace quillbin::shadow
