/*
 * Turns a text into one complete zlib stream held in memory. Each deflate call fills a fixed
 * staging array, whose contents are then appended to the result. The stream's owner frees zlib's
 * state on every exit, exceptions included.
 */
#include "utils/compress.hpp"

#include <zlib.h>

#include <array>
#include <climits>
#include <new>

namespace quillbin {
namespace {

constexpr std::size_t staging_size = 32 * 1024;

// Owns a deflate stream for the length of one compression.
struct Deflater {
    z_stream zs{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&zs);
    }
};

// Running out of memory throws instead of becoming an Error. zlib may leave msg null, hence the
// generic text for the code.
Error compressor_error(const z_stream& zs, int code) {
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    std::string text = zs.msg ? zs.msg : zError(code);
    return Error::make(ErrorKind::OSError, "compression failed: " + text);
}

}  // namespace

Result<MiVector<std::uint8_t>> compress(std::string_view input) {
    Deflater d;
    int code = deflateInit2(&d.zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return fail(compressor_error(d.zs, code));
    d.open = true;

    MiVector<std::uint8_t> out;
    std::array<Bytef, staging_size> staging;
    auto* next = reinterpret_cast<const Bytef*>(input.data());
    std::size_t left = input.size();
    int flush = Z_NO_FLUSH;
    do {
        // avail_in is 32-bit: feed very long inputs in slices.
        if (d.zs.avail_in == 0 && left > 0) {
            const auto take = static_cast<uInt>(left < UINT_MAX ? left : UINT_MAX);
            d.zs.next_in = const_cast<Bytef*>(next);
            d.zs.avail_in = take;
            next += take;
            left -= take;
        }
        // The last slice already goes in with Z_FINISH, which then repeats until Z_STREAM_END, as
        // zlib requires. Empty input finishes at once.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        d.zs.next_out = staging.data();
        d.zs.avail_out = static_cast<uInt>(staging.size());
        code = deflate(&d.zs, flush);
        if (code == Z_STREAM_ERROR) return fail(compressor_error(d.zs, code));
        // With avail_out at 32000, 32768 - 32000 = 768 bytes are kept.
        out.insert(out.end(), staging.data(), staging.data() + (staging.size() - d.zs.avail_out));
    } while (code != Z_STREAM_END);
    return out;
}

}  // namespace quillbin
