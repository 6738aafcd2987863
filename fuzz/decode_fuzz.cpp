// The decoder's reading stage on arbitrary bytes: it must fail cleanly or return an end offset
// inside the input, never read outside it, and its quick path must read exactly what its full
// step reads (the same tree, end, caches and failure), also with containers of scalars kept to
// be read again, and with small containers' arrays taken one by one (all given back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "../tests/cpp/read_outcome.hpp"
#include "fuzz_input.hpp"

using namespace quillbin;

using read_outcome::FullStepObserver;
using read_outcome::Outcome;
using read_outcome::arrays_out;
using read_outcome::counted_memory;
using read_outcome::read;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    try {
        const std::uint32_t max_depth = in.max_depth > 0 ? static_cast<std::uint32_t>(in.max_depth) : 0;
        const Outcome quick = read<dec::DecodeObserver>(in.data, in.offset, max_depth);
        if (quick.ok && quick.next > in.data.size()) std::abort();
        if (!(quick == read<FullStepObserver>(in.data, in.offset, max_depth))) std::abort();
        // Containers of scalars kept and read again read as stored ones.
        if (!(quick == read<dec::DecodeObserver>(in.data, in.offset, max_depth, true))) std::abort();
        if (!(quick == read<dec::DecodeObserver>(in.data, in.offset, max_depth, true, &counted_memory))) std::abort();
        if (arrays_out != 0) std::abort();
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
