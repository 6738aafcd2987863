// The whole of unpack on arbitrary bytes, conversion to Python objects included (unhashable
// set members and dict keys, datetimes the interpreter rejects, zone names that name nothing),
// inside an embedded interpreter. A failure must become one exception and leave nothing set;
// a value that unpack returns must have ended at the end of the input, and when pack accepts
// that value again, unpack must read what pack wrote. explains must always return a str.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "dec/unpack.hpp"
#include "embedded_python.hpp"
#include "enc/pack.hpp"
#include "fuzz_input.hpp"
#include "utils/python/py_error.hpp"
#include "shadow/explains.hpp"

using namespace quillbin;

namespace {

ModuleState state;  // what the module's own state would hold; kept until the process ends

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_embedded_python();
    if (!state.init()) std::abort();
    return 0;
}

namespace {

// Turns a failure into its exception object and drops it, as the boundary would raise it.
void consume(Error&& err) {
    PyRef exc = error_to_exception(std::move(err));
    if (!exc) std::abort();
    require_no_python_error();
}

std::span<const std::uint8_t> bytes_of(PyObject* b) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

void check_unpack(const FuzzInput& in) {
    auto r = dec::unpack(state, in.data, in.offset, in.max_depth);
    require_no_python_error();
    if (!r) return consume(std::move(r.error()));
    PyObject* pair = r->get();
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) std::abort();
    if (PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair, 1)) != in.data.size()) std::abort();

    // What unpack built, pack writes in a form that unpack reads back.
    auto again = enc::pack(state, PyTuple_GET_ITEM(pair, 0), 1, in.max_depth, 268435455.0, 20);
    require_no_python_error();
    if (!again) return consume(std::move(again.error()));
    auto back = dec::unpack(state, bytes_of(again->get()), 1, in.max_depth);
    require_no_python_error();
    if (!back) {
        PyRef exc = error_to_exception(std::move(back.error()));
        PyObject_Print(exc.get(), stderr, 0);
        std::abort();
    }
}

void check_explains(const FuzzInput& in) {
    auto r = shadow::explains(in.data, in.offset, in.max_depth);
    require_no_python_error();
    if (!r || !PyUnicode_CheckExact(r->get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
    const FuzzInput in = split_fuzz_input(p, n);
    try {
        check_unpack(in);
        check_explains(in);
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
    }
    return 0;
}
