/*
 * Runs one read of the input and turns a failure into an error with a readable message. The reader
 * reports a fault to the observer that decode() gives it; the observer has decode_failure() build
 * the Error and keeps it until decode() moves it out.
 */
#include "dec/decode.hpp"

#include <format>

#include "dec/reader.hpp"

namespace quillbin::dec {
namespace {

std::string_view cache_name(std::uint64_t cache) {
    switch (static_cast<Cache>(cache)) {
        case Cache::String: return "string";
        case Cache::Int: return "integer";
        // Leaves the switch, so a number outside the enum is also named "float".
        case Cache::Float: break;
    }
    return "float";
}

}  // namespace

// What a, b and c hold depends on the fault: a is an offset for NoData but the tag itself for
// UnknownTag.
Error decode_failure(const Failure& f) {
    switch (f.fault) {
        case Fault::Depth: return Error::value(std::format("[DEPTH] Nesting depth exceeded maximum of {}", f.b));
        case Fault::NoData: return Error::value(std::format("[DATA] Data corrupted at offset {}", f.a));
        case Fault::UnknownTag: return Error::value(std::format("[TAG] Unknown tag {}", f.a));
        case Fault::Varint: return std::move(varint_failure(f.b, f.a).error());
        // Here a is the bytes left and b the offset; in the text faults below, a is the need and b
        // what is left.
        case Fault::FloatShort:
            return Error::value(
                std::format("[FLOAT] Not enough bytes, need 8, but have only {} bytes left at offset {}", f.a, f.b));
        case Fault::ShortTextShort:
            return Error::value(std::format("[STRING] Not enough bytes, need {}, but have only {} bytes left", f.a, f.b));
        case Fault::TextShort:
        case Fault::BytesShort:
            // BytesShort with a = 10, b = 3, c = 7 reads "[BYTES] Not enough bytes, need 10, but
            // have only 3 bytes left at offset 7".
            return Error::value(std::format("{} Not enough bytes, need {}, but have only {} bytes left at offset {}",
                                            f.fault == Fault::TextShort ? "[STRING]" : "[BYTES]", f.a, f.b, f.c));
        case Fault::CacheNoIndex:
            return Error::value(std::format("[CACHE] No {} cache index at offset {}", cache_name(f.b), f.a));
        case Fault::CacheMiss:
            return Error::value(
                std::format("[CACHE] Unexpected {} cache fail: nothing at index {}", cache_name(f.b), f.a));
        case Fault::NotFloat: return Error::value("Unexpected type while parsing DateTime, expected Float");
        case Fault::NotInt: return Error::value("Unexpected type while parsing DateTime, expected Int");
        case Fault::NotString: break;
    }
    return Error::value("Unexpected type while parsing DateTimeIana, expected String");
}

Result<Decoded> decode(Bytes data, std::uint64_t offset, DecodeOptions& options, ParseArena& arena,
                       std::uint32_t depth, bool rereadable) {
    // New for each call, so no error from an earlier read can show up here.
    DecodeObserver observer;
    Reader<DecodeObserver> reader(data, options, arena, observer, rereadable);
    Decoded out;
    if (!reader.decode(offset, depth, out)) return fail(std::move(observer.error()));
    return out;
}

}  // namespace quillbin::dec
