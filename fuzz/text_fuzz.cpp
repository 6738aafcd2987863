// The text pieces of the reader on arbitrary bytes:
// - UTF-8 validation agrees with CPython's strict decoder: the same bytes are accepted, and a
//   rejection names the same failing range;
// - decompress accepts exactly one complete zlib stream that fills the input, and yields what
//   zlib's one-shot inflate yields for it;
// - what compress writes, decompress reads back; cut short by any number of bytes it fails,
//   and so it does with a byte appended.
#include <Python.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "embedded_python.hpp"
#include "utils/python/py_ref.hpp"
#include "utils/compress.hpp"
#include "utils/decompress.hpp"
#include "utils/utf8.hpp"

using namespace quillbin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_embedded_python();
    return 0;
}

namespace {

void check_utf8(std::span<const std::uint8_t> data) {
    auto ours = validate_utf8(data);
    PyRef theirs = PyRef::steal(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()), "strict"));
    if (theirs) {
        if (!ours) std::abort();
        const bool ascii = PyUnicode_IS_ASCII(theirs.get());
        if (*ours != ascii) std::abort();
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeDecodeError))) std::abort();
    Py_ssize_t start = 0, end = 0;
    PyUnicodeDecodeError_GetStart(exc, &start);
    PyUnicodeDecodeError_GetEnd(exc, &end);
    Py_DECREF(exc);
    if (ours) std::abort();
    const Error& e = ours.error();
    if (e.kind != ErrorKind::UnicodeDecodeError || e.start != static_cast<std::size_t>(start) ||
        e.end != static_cast<std::size_t>(end) || e.object.size() != data.size() ||
        std::memcmp(e.object.data(), data.data(), data.size()) != 0)
        std::abort();
}

constexpr std::size_t max_input = 4096;  // the -max_len the targets run with

// zlib's one-shot inflate: the output, and whether one whole stream filled the input.
// DEFLATE expands at most about 1032:1, so one fixed buffer holds any output.
bool reference_inflate(std::span<const std::uint8_t> data, std::span<const std::uint8_t>& out) {
    static std::vector<std::uint8_t> room(max_input * 1040 + 64);
    uLongf produced = room.size();
    uLong consumed = data.size();
    const int rc = uncompress2(room.data(), &produced, data.data(), &consumed);
    out = std::span<const std::uint8_t>(room.data(), produced);
    return rc == Z_OK && consumed == data.size();
}

void check_decompress(std::span<const std::uint8_t> data) {
    auto ours = decompress(data);
    std::span<const std::uint8_t> expected;
    const bool whole = reference_inflate(data, expected);
    if (static_cast<bool>(ours) != whole) std::abort();
    if (!ours) {
        if (ours.error().kind != ErrorKind::OSError) std::abort();
        return;
    }
    if (ours->size() != expected.size() || (!expected.empty() && std::memcmp(ours->data(), expected.data(), expected.size()) != 0))
        std::abort();
}

void check_round_trip(std::span<const std::uint8_t> data, std::size_t cut) {
    auto packed = compress(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!packed) std::abort();
    std::span<const std::uint8_t> stream(packed->data(), packed->size());
    auto back = decompress(stream);
    if (!back || back->size() != data.size() || (!data.empty() && std::memcmp(back->data(), data.data(), data.size()) != 0))
        std::abort();
    auto shortened = decompress(stream.first(cut % stream.size()));
    if (shortened || shortened.error().message != "corrupt deflate stream") std::abort();
    std::vector<std::uint8_t> longer(stream.begin(), stream.end());
    longer.push_back(static_cast<std::uint8_t>(cut));
    if (decompress(longer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    if (n == 0 || n > max_input) return 0;
    // The first byte picks where the compressed round trip is cut; the rest is the text.
    const std::span<const std::uint8_t> data(p + 1, n - 1);
    try {
        check_utf8(data);
        check_decompress(data);
        check_round_trip(data, p[0]);
    } catch (const std::bad_alloc&) {
    }
    require_no_python_error();
    return 0;
}
