// The decoder's second stage: a fully read ParsedData tree becomes Python objects.
#pragma once

#include <Python.h>

#include "dec/parse_arena.hpp"
#include "dec/parsed_data.hpp"
#include "options/decode_options.hpp"
#include "utils/error.hpp"
#include "utils/python/module_state.hpp"
#include "utils/python/py_ref.hpp"

namespace quillbin::dec {

// Where the texts and bytes of a tree lie. Private: memory nothing else writes during the
// call (a bytes object, a copy of the caller's buffer, the arena). Shared: a file mapping,
// which any writer of the file may change at any time, also while Python code runs in the
// middle of the conversion.
enum class TextSource : bool { Private, Shared };

// A new reference to the Python value of `tree` (read into `arena`), or the exception the
// interpreter raised (unhashable set members and dict keys, rejected datetimes and zones) as a
// Foreign error. Needs the interpreter lock. Every text read from or into the same
// string-cache slot becomes one str object. From a Shared source every str is checked on the
// bytes actually copied into it, so a text changed since it was read gives another valid str
// or a UnicodeDecodeError, never a broken object.
// Datetimes are made through the classes of `state`. `data` and `read`: the input the tree was
// read from and the options of that reading, for the containers it keeps to be read again.
Result<PyRef> to_python(ModuleState& state, const ParsedData& tree, ParseArena& arena, TextSource source,
                        std::span<const std::uint8_t> data, const DecodeOptions& read);

}  // namespace quillbin::dec
