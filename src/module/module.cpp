// The module boundary: module definition, the eleven functions, and the translation of
// failure values into Python exceptions. Nothing below this layer raises.
#include <Python.h>

#include <cstdint>
#include <zlib.h>

#include "dec/unpack.hpp"
#include "enc/pack.hpp"
#include "module/arguments.hpp"
#include "module/file_functions.hpp"
#include "module/module_support.hpp"
#include "shadow/explains.hpp"
#include "utils/python/py_error.hpp"
#include "utils/varint.hpp"

namespace quillbin {
namespace {

using module_support::finish;
using module_support::guarded;
using module_support::state_of;

// Each spec gives the function's name, its parameter count and the parameter names in positional
// order. The number passed to QB_CONVERT is an index into that list: protocol_version is 1 in
// pack_spec but 2 in packf_spec. Adding or moving a parameter therefore means changing the spec,
// the indices and the signature text in the function table together.
constexpr FunctionSpec pack_spec{"pack", 5, {"data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
constexpr FunctionSpec packf_spec{"packf", 6, {"py_file", "data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
constexpr FunctionSpec unpack_spec{"unpack", 3, {"buffer", "offset", "max_depth"}};
constexpr FunctionSpec unpackf_spec{"unpackf", 3, {"fd", "offset", "max_depth"}};
// The descriptor's parameter is called file_descriptor here and fd in the other specs, and callers
// see the difference when they pass keywords.
constexpr FunctionSpec explain_spec{"explain", 4, {"file_descriptor", "py_file", "offset", "max_depth"}};
constexpr FunctionSpec explains_spec{"explains", 3, {"buffer", "offset", "max_depth"}};
constexpr FunctionSpec checksum_spec{"checksum", 1, {"bts"}};
constexpr FunctionSpec checksum_file_spec{"checksum_file", 1, {"fd"}};
constexpr FunctionSpec encode_float_spec{"encode_float", 1, {"value"}};
constexpr FunctionSpec encode_varint_spec{"encode_varint", 1, {"number"}};
constexpr FunctionSpec decode_varint_spec{"decode_varint", 2, {"buffer", "offset"}};

PyObject* py_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(pack_spec);
        // Holds a reference of its own, so the object stays alive through the conversions and the
        // encoding, whatever Python code they run.
        PyRef data = PyRef::borrow(a[0]);
        QB_CONVERT(proto, to_byte, 1, pack_spec);
        QB_CONVERT(depth, to_int32, 2, pack_spec);
        QB_CONVERT(flim, to_double, 3, pack_spec);
        QB_CONVERT(slim, to_int32, 4, pack_spec);
        // Encoding starts only after all the limits have been converted, so a bad limit is
        // reported before any output is built.
        return finish(enc::pack(state_of(self).codec, data.get(), *proto, *depth, *flim, *slim));
    });
}

PyObject* py_packf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(packf_spec);
        PyRef file = PyRef::borrow(a[0]);
        PyRef data = PyRef::borrow(a[1]);
        QB_CONVERT(proto, to_byte, 2, packf_spec);
        QB_CONVERT(depth, to_int32, 3, packf_spec);
        QB_CONVERT(flim, to_double, 4, packf_spec);
        QB_CONVERT(slim, to_int32, 5, packf_spec);
        // Takes the whole module storage where pack takes only its codec part, because writing to
        // the object also needs the names kept in the writer part.
        return finish(packf(state_of(self), file.get(), data.get(), *proto, *depth, *flim, *slim));
    });
}

PyObject* py_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(unpack_spec);
        QB_CONVERT(buffer, to_byte_sequence, 0, unpack_spec);
        QB_CONVERT(offset, to_uint64, 1, unpack_spec);
        QB_CONVERT(depth, to_int32, 2, unpack_spec);
        // The view points to bytes that `buffer` keeps available, so `buffer` must stay in place
        // until the decoder has returned.
        return finish(dec::unpack(state_of(self).codec, buffer->view(), *offset, *depth));
    });
}

PyObject* py_unpackf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(unpackf_spec);
        QB_CONVERT(fd, to_int64, 0, unpackf_spec);
        QB_CONVERT(offset, to_uint64, 1, unpackf_spec);
        QB_CONVERT(depth, to_int32, 2, unpackf_spec);
        // The descriptor is converted as a 64-bit number and becomes an int only in
        // descriptor_from. That happens after the offset and depth are converted, so an error in
        // either of them comes first.
        return finish(unpackf(state_of(self).codec, descriptor_from(*fd), *offset, *depth));
    });
}

PyObject* py_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(explain_spec);
        QB_CONVERT(fd, to_int64, 0, explain_spec);
        PyRef file = PyRef::borrow(a[1]);
        QB_CONVERT(offset, to_uint64, 2, explain_spec);
        QB_CONVERT(depth, to_int32, 3, explain_spec);
        // Only the writer part is handed on: the trace is written out as text through the object
        // and no decoded value is returned.
        return finish(explain(state_of(self).writer, descriptor_from(*fd), file.get(), *offset, *depth));
    });
}

// The module argument is unnamed because this path uses no per-module state.
PyObject* py_explains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(explains_spec);
        QB_CONVERT(buffer, to_byte_sequence, 0, explains_spec);
        QB_CONVERT(offset, to_uint64, 1, explains_spec);
        QB_CONVERT(depth, to_int32, 2, explains_spec);
        return finish(shadow::explains(buffer->view(), *offset, *depth));
    });
}

PyObject* py_checksum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(checksum_spec);
        QB_CONVERT(view, to_bytes_view, 0, checksum_spec);
        // The inner call with a null pointer returns Adler-32's starting value, 1, which is also
        // the result for empty input. For the single byte 0x61 the low half is 1 + 97 = 98 and the
        // high half 0 + 98 = 98, giving 0x00620062. adler32_z takes a size_t length, so a view
        // over 4 GiB needs no splitting.
        uLong sum = adler32_z(adler32_z(0, nullptr, 0), view->data(), view->size());
        return PyLong_FromUnsignedLong(sum);
    });
}

PyObject* py_checksum_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(checksum_file_spec);
        QB_CONVERT(fd, to_int64, 0, checksum_file_spec);
        auto r = checksum_file(descriptor_from(*fd));
        // The unsigned conversion keeps a sum with its top bit set positive. The error is moved
        // out only on the failing branch.
        return r ? PyLong_FromUnsignedLong(*r) : raise_error(std::move(r.error()));
    });
}

PyObject* py_encode_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(encode_float_spec);
        QB_CONVERT(value, to_double, 0, encode_float_spec);
        // No float limit or protocol version is taken here, so those settings of pack have no part
        // in the result.
        return finish(enc::float_bytes(*value));
    });
}

PyObject* py_encode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(encode_varint_spec);
        QB_CONVERT(number, to_uint64, 0, encode_varint_spec);
        std::uint8_t out[max_varint_len];
        // Only the first n bytes of `out` are set, and just those are copied into the result. The
        // array must hold the longest form of a 64-bit number, since write_varint is given no
        // size.
        std::size_t n = write_varint(*number, out);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), static_cast<Py_ssize_t>(n));
    });
}

PyObject* py_decode_varint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(decode_varint_spec);
        QB_CONVERT(buffer, to_byte_sequence, 0, decode_varint_spec);
        QB_CONVERT(offset, to_uint64, 1, decode_varint_spec);
        // The result holds plain numbers and no pointer into the buffer, so it outlives the reset
        // below.
        auto r = read_varint(buffer->view(), *offset);
        buffer.reset();  // the copy is freed before the result is built
        if (!r) return raise_error(std::move(r.error()));
        // K reads an unsigned long long from a variable argument list, where nothing converts the
        // type, hence the casts. The second item is the length alone; `offset` is not added to it.
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(r->value),
                             static_cast<unsigned long long>(r->length));
    });
}

// In the order the module publishes them (and lists them in __all__).
PyMethodDef functions[] = {
    QB_FN(checksum, "(bts)"),
    QB_FN(checksum_file, "(fd)"),
    QB_FN(decode_varint, "(buffer, offset)"),
    QB_FN(encode_varint, "(number)"),
    QB_FN(encode_float, "(value)"),
    QB_FN(pack, "(data, protocol_version, max_depth, float_limit, string_length_limit)"),
    QB_FN(packf, "(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)"),
    QB_FN(unpack, "(buffer, offset, max_depth)"),
    QB_FN(unpackf, "(fd, offset, max_depth)"),
    QB_FN(explains, "(buffer, offset, max_depth)"),
    QB_FN(explain, "(file_descriptor, py_file, offset, max_depth)"),
};

// The exec slot passes only the module, so this wrapper adds the function table.
int exec_module(PyObject* module) { return module_support::exec_module(module, functions); }

// Py_MOD_GIL_NOT_USED tells a free-threaded interpreter not to turn its lock on for this module.
// The functions can then run at the same time, so anything they share has to be atomic or fixed
// after setup. The zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The fields are positional. The size makes the interpreter set aside one zeroed ModuleStorage per
// module object, on which it runs no C++ constructor or destructor. The method table is null
// because the functions are handed over in exec_module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillbin",
    "",
    sizeof(ModuleStorage),
    nullptr,
    slots,
    module_support::traverse_module,
    module_support::clear_module,
    module_support::free_module,
};

}  // namespace
}  // namespace quillbin

// Returns the definition, not a finished module: the interpreter creates the module and then runs
// the slots. The part after PyInit_ must match the module's name for the import to find it.
PyMODINIT_FUNC PyInit_quillbin(void) { return PyModuleDef_Init(&quillbin::module_def); }
