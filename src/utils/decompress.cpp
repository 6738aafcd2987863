#include "utils/decompress.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <mimalloc.h>
#include <new>
#include <zlib.h>

namespace quillbin {
namespace {

// Frees zlib's state on every path.
struct Inflater {
    z_stream z{};
    bool live = false;
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

// Output buffer grown geometrically with mimalloc; a refused allocation throws before any
// memory is touched.
struct Growing {
    std::uint8_t* data = nullptr;
    std::size_t cap = 0;
    ~Growing() { mi_free(data); }
    void grow(std::size_t want) {
        auto* p = static_cast<std::uint8_t*>(mi_realloc(data, want));
        if (!p) throw std::bad_alloc();
        data = p;
        cap = want;
    }
};

Error corrupt() { return Error::make(ErrorKind::OSError, "corrupt deflate stream"); }

constexpr std::size_t max_chunk = UINT_MAX;  // zlib counts in unsigned int
constexpr std::size_t first_guess_cap = std::size_t{1} << 26;

}  // namespace

Result<OwnedBytes> decompress(std::span<const std::uint8_t> input) {
    Inflater inf;
    if (inflateInit(&inf.z) != Z_OK) throw std::bad_alloc();
    inf.live = true;

    Growing out;
    // Text compresses a few times over; start near that and double from there.
    out.grow(std::min(first_guess_cap, std::max<std::size_t>(64, input.size() * 4)));
    std::size_t produced = 0;
    std::size_t fed = 0;

    for (;;) {
        if (inf.z.avail_in == 0 && fed < input.size()) {
            const std::size_t n = std::min(max_chunk, input.size() - fed);
            inf.z.next_in = const_cast<Bytef*>(input.data() + fed);
            inf.z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        if (produced == out.cap) {
            if (out.cap > SIZE_MAX / 2) throw std::bad_alloc();
            out.grow(out.cap * 2);
        }
        const std::size_t room = std::min(max_chunk, out.cap - produced);
        inf.z.next_out = out.data + produced;
        inf.z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&inf.z, Z_NO_FLUSH);
        produced += room - inf.z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_BUF_ERROR) {
            if (inf.z.avail_out == 0) continue;                        // needs more room
            if (inf.z.avail_in == 0 && fed < input.size()) continue;  // needs the next chunk
        }
        // Z_BUF_ERROR with all input consumed: the stream ended early. Everything else
        // (Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR) is data zlib rejects.
        return fail(corrupt());
    }
    if (inf.z.avail_in > 0 || fed < input.size())
        return fail(Error::make(ErrorKind::OSError, "failed to write whole buffer"));

    OwnedBytes result(out.data, produced);
    out.data = nullptr;
    return result;
}

}  // namespace quillbin
