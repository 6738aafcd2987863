#include "dec/unpack.hpp"

#include <format>

#include "dec/decode.hpp"
#include "dec/parse_arena.hpp"
#include "dec/to_python.hpp"
#include "options/decode_options.hpp"
#include "utils/python/py_error.hpp"
#include "utils/stack_room.hpp"
#include "utils/thread_kept.hpp"

namespace quillbin::dec {

namespace {

// Past the first 60 KiB of a tree (blocks of 4, 8, 16 and 32 KiB, the first usually the one
// the thread keeps), small containers' arrays come from the interpreter's small-object allocator
// (the calling thread stays attached to the interpreter throughout: nothing here lets its
// thread state go) and go back to it as each container is converted: the pools they free serve
// the objects made next, so that the memory of a large tree and of its result overlap instead
// of adding up (unpack of 10,000 records: 1.3 MiB less at the peak).
void* take_small(std::size_t bytes) noexcept { return PyObject_Malloc(bytes); }
void give_small(void* p) noexcept { PyObject_Free(p); }
constexpr NodeMemory small_object_memory{take_small, give_small, std::size_t{32} << 10};

// The first block of each call's arena, kept by the thread from call to call: a small tree then
// allocates no block, and the block takes nothing from the call's stack, whose room bounds the
// nesting it can read. A call made while it is lent (from Python code that an outer call runs:
// a zone lookup) allocates its first block as it would without.
thread_local ThreadKept<FirstBlock> kept_first_block;

// The steps of both: `whole` refuses bytes left after the value.
Result<PyRef> read_converted(ModuleState& state, std::span<const std::uint8_t> data, std::uint64_t offset,
                             std::int32_t max_depth, TextSource source, bool whole) {
    // Reading and the conversion both recurse per level: one limit, decided before reading,
    // covers them both.
    DecodeOptions options(max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0, stack_levels<unpack_stack>());
    const ThreadKept<FirstBlock>::Loan first_block(kept_first_block);  // made first, so it outlives the arena
    ParseArena arena(&small_object_memory, first_block.get());
    // Input that stays as it is may be read again at conversion: containers of scalars then
    // need no node per element.
    auto read = decode(data, offset, options, arena, 1, source == TextSource::Private);
    if (!read) return fail(std::move(read.error()));
    const std::uint64_t end = read->next;
    const std::uint64_t total = data.size();
    if (whole && end < total)
        return fail_value(std::format(
            "[UNPARSED] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data length {}\n",
            end, total - end, total));
    auto value = to_python(state, read->value, arena, source, data, options);
    if (!value) return fail(std::move(value.error()));
    PyRef end_obj = PyRef::steal(PyLong_FromUnsignedLongLong(end));
    if (!end_obj) return fail(capture_python_error());
    PyRef pair = PyRef::steal(PyTuple_Pack(2, value->get(), end_obj.get()));
    if (!pair) return fail(capture_python_error());
    return pair;
}

}  // namespace

Result<PyRef> unpack_span(ModuleState& state, std::span<const std::uint8_t> data, std::uint64_t offset,
                          std::int32_t max_depth, TextSource source) {
    return read_converted(state, data, offset, max_depth, source, true);
}

Result<PyRef> read_span(ModuleState& state, std::span<const std::uint8_t> data, std::uint64_t offset,
                        std::int32_t max_depth, TextSource source) {
    return read_converted(state, data, offset, max_depth, source, false);
}

Result<PyRef> unpack(ModuleState& state, std::span<const std::uint8_t> buffer, std::uint64_t offset,
                     std::int32_t max_depth) {
    return unpack_span(state, buffer, offset, max_depth, TextSource::Private);
}

}  // namespace quillbin::dec
