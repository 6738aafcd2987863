// The module `quillbin_streams`: reading one value at a time out of a buffer that holds several
// streams back to back (a file of appended `pack` outputs), in place through the buffer
// protocol. Same conventions as `quillbin`: every parameter required, by position or keyword,
// conversion failures noted with the parameter's name.
#include <Python.h>

#include <cstdint>
#include <format>
#include <span>

#include "dec/to_python.hpp"
#include "dec/unpack.hpp"
#include "module/arguments.hpp"
#include "module/file_like_writer.hpp"
#include "module/module_support.hpp"
#include "shadow/count.hpp"
#include "shadow/explain_into.hpp"
#include "shadow/explains.hpp"
#include "utils/python/py_error.hpp"

namespace quillbin {
namespace {

using module_support::finish;
using module_support::guarded;
using module_support::state_of;

constexpr FunctionSpec read_value_spec{"read_value", 3, {"buffer", "offset", "max_depth"}};
constexpr FunctionSpec count_value_spec{"count_value", 3, {"buffer", "offset", "max_depth"}};
constexpr FunctionSpec explain_value_spec{"explain_value", 5, {"buffer", "offset", "end", "max_depth", "py_file"}};

// Memory that others may write during the call is read as a file mapping is: every text is
// judged on its private copy. A bytes object cannot change.
dec::TextSource source_of(const BufferArg& buffer) {
    return buffer.immutable() ? dec::TextSource::Private : dec::TextSource::Shared;
}

PyObject* py_read_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(read_value_spec);
        QB_CONVERT(buffer, to_buffer, 0, read_value_spec);
        QB_CONVERT(offset, to_uint64, 1, read_value_spec);
        QB_CONVERT(depth, to_int32, 2, read_value_spec);
        return finish(dec::read_span(state_of(self).codec, buffer->view(), *offset, *depth, source_of(*buffer)));
    });
}

// --- count_value: the counts as Python objects -------------------------------------------------

PyRef number(std::uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }
PyRef signed_number(std::int64_t n) { return PyRef::steal(PyLong_FromLongLong(n)); }

// dict[key] = value, value being a new reference that may be null (a failed build).
bool put(PyObject* dict, const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef cache_dict(const shadow::CacheCount& c) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !put(d.get(), "admitted", number(c.admitted)) || !put(d.get(), "refs", number(c.refs)) ||
        !put(d.get(), "saved", signed_number(c.saved)))
        return {};
    return d;
}

// Only the forms that occurred, in the order of shadow::Form.
PyRef forms_dict(const shadow::Counts& counts) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return {};
    for (std::size_t i = 0; i < shadow::form_count; ++i) {
        const shadow::FormCount& f = counts.forms[i];
        if (f.count == 0) continue;
        PyRef c = number(f.count);
        PyRef b = number(f.bytes);
        if (!c || !b) return {};
        PyRef pair = PyRef::steal(PyList_New(2));
        if (!pair) return {};
        PyList_SET_ITEM(pair.get(), 0, c.release());
        PyList_SET_ITEM(pair.get(), 1, b.release());
        if (!put(d.get(), shadow::form_names[i].data(), std::move(pair))) return {};
    }
    return d;
}

Result<PyRef> counts_result(const shadow::Counted& counted) {
    const shadow::Counts& c = counted.counts;
    PyRef caches = PyRef::steal(PyDict_New());
    if (!caches || !put(caches.get(), "int", cache_dict(c.cache(dec::Cache::Int))) ||
        !put(caches.get(), "float", cache_dict(c.cache(dec::Cache::Float))) ||
        !put(caches.get(), "text", cache_dict(c.cache(dec::Cache::String))))
        return fail(capture_python_error());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !put(d.get(), "values", number(c.values)) || !put(d.get(), "max_depth", number(c.max_depth)) ||
        !put(d.get(), "forms", forms_dict(c)) || !put(d.get(), "text_raw_bytes", number(c.text_raw_bytes)) ||
        !put(d.get(), "text_compressed_payload", number(c.text_compressed_payload)) ||
        !put(d.get(), "caches", std::move(caches)))
        return fail(capture_python_error());
    PyRef end = number(counted.end);
    if (!end) return fail(capture_python_error());
    PyRef pair = PyRef::steal(PyTuple_Pack(2, d.get(), end.get()));
    if (!pair) return fail(capture_python_error());
    return pair;
}

PyObject* py_count_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(count_value_spec);
        QB_CONVERT(buffer, to_buffer, 0, count_value_spec);
        QB_CONVERT(offset, to_uint64, 1, count_value_spec);
        QB_CONVERT(depth, to_int32, 2, count_value_spec);
        // No Python code runs in the walk: the export is released before the result is built.
        auto counted = shadow::count_value(buffer->view(), *offset, *depth);
        buffer.reset();
        if (!counted) return raise_error(std::move(counted.error()));
        return finish(counts_result(*counted));
    });
}

// --- explain_value ---------------------------------------------------------------------------

// The trace of the value at `offset` of `input` through the object's `write`, then `flush`,
// as `quillbin.explain` writes it. On a failure the writer's release hands over what is still
// buffered, and flush() is not called.
Status explain_to(WriterState& state, std::span<const std::uint8_t> input, std::uint64_t offset,
                  std::int32_t max_depth, PyObject* py_file) {
    auto writer = FileLikeWriter::create(state, py_file);
    if (!writer) return fail(std::move(writer.error()));
    if (auto st = shadow::explain_into(input, offset, max_depth, *writer, shadow::describe_failure); !st) return st;
    if (auto st = writer->drain_buffer(); !st) return st;
    return writer->flush_target();
}

PyObject* py_explain_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        QB_BIND(explain_value_spec);
        QB_CONVERT(buffer, to_buffer, 0, explain_value_spec);
        QB_CONVERT(offset, to_uint64, 1, explain_value_spec);
        QB_CONVERT(end, to_uint64, 2, explain_value_spec);
        const std::span<const std::uint8_t> bytes = buffer->view();
        if (*end > bytes.size()) {
            PyErr_Format(PyExc_ValueError, "end %llu is past the buffer's end (%zu bytes)",
                         static_cast<unsigned long long>(*end), bytes.size());
            add_param_note(explain_value_spec.params[2]);
            return nullptr;
        }
        QB_CONVERT(depth, to_int32, 3, explain_value_spec);
        PyRef file = PyRef::borrow(a[4]);
        return finish(explain_to(state_of(self).writer, bytes.first(static_cast<std::size_t>(*end)), *offset, *depth,
                                 file.get()));
    });
}

// In the order the module publishes them (and lists them in __all__).
PyMethodDef functions[] = {
    QB_FN(read_value, "(buffer, offset, max_depth)"),
    QB_FN(count_value, "(buffer, offset, max_depth)"),
    QB_FN(explain_value, "(buffer, offset, end, max_depth, py_file)"),
};

int exec_module(PyObject* module) { return module_support::exec_module(module, functions); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillbin_streams",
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

PyMODINIT_FUNC PyInit_quillbin_streams(void) { return PyModuleDef_Init(&quillbin::module_def); }
