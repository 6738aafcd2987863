// ModuleStorage: the state memory of one module object (one per interpreter): the codec's
// ModuleState and the file-like writer's WriterState. The module's exec step builds it, its
// m_traverse / m_clear / m_free walk and drop it.
#pragma once

#include <Python.h>

#include <type_traits>

#include "module/file_like_writer.hpp"
#include "utils/python/module_state.hpp"

namespace quillbin {

struct ModuleStorage {
    ModuleState codec;
    WriterState writer;

    // False with the exception set.
    bool init() { return codec.init() && writer.init(); }
    void clear() noexcept {
        codec.clear();
        writer.clear();
    }
    int traverse(visitproc visit, void* arg) {
        if (int r = codec.traverse(visit, arg)) return r;
        return writer.traverse(visit, arg);
    }
};

static_assert(std::is_trivially_destructible_v<ModuleStorage>, "the module's m_free only clears the state");

}  // namespace quillbin
