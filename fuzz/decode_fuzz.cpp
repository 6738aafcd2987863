// The decoder's reading stage on arbitrary bytes: it must fail cleanly or return an end offset
// inside the input, never read outside it, and its quick path must read exactly what its full
// step reads (the same end, failure and caches).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "dec/decode.hpp"
#include "dec/reader.hpp"
#include "fuzz_input.hpp"

using namespace quillbin;

namespace {

// The decoder's observer with the quick path turned off.
struct FullStepObserver : dec::DecodeObserver {
    static constexpr bool quick_path = false;
};

struct Outcome {
    bool ok;
    std::uint64_t next;
    std::string message;
    std::size_t strings, ints, floats;
};

template <class Observer>
Outcome read(const FuzzInput& in) {
    DecodeOptions options(in.max_depth > 0 ? static_cast<std::uint32_t>(in.max_depth) : 0);
    ParseArena arena;
    Observer observer;
    dec::Reader<Observer> reader(in.data, options, arena, observer);
    Decoded out;
    const bool ok = reader.decode(in.offset, 1, out);
    return {ok, ok ? out.next : 0, ok ? std::string() : observer.error().message, options.strings().size(),
            options.ints().size(), options.floats().size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    try {
        const Outcome quick = read<dec::DecodeObserver>(in);
        if (quick.ok && quick.next > in.data.size()) std::abort();
        const Outcome full = read<FullStepObserver>(in);
        if (quick.ok != full.ok || quick.next != full.next || quick.message != full.message ||
            quick.strings != full.strings || quick.ints != full.ints || quick.floats != full.floats)
            std::abort();
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
