// DatetimeCapi: the datetime C API of one interpreter, imported on first use and kept with its
// capsule, for the encoder and the decoder alike.
#pragma once

#include <Python.h>

#include <datetime.h>

#include <atomic>

#include "utils/python/lazy_ref.hpp"

namespace quillbin {

class DatetimeCapi {
public:
    // nullptr with the import's exception set; the next call tries again.
    PyDateTime_CAPI* get() {
        if (auto* api = api_.load(std::memory_order_acquire)) [[likely]]
            return api;
        return load();
    }
    void clear() noexcept {
        api_.store(nullptr, std::memory_order_release);
        capsule_.clear();
    }
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(capsule_.get());
        return 0;
    }

private:
    PyDateTime_CAPI* load();

    LazyRef capsule_;  // keeps the memory api_ points into
    std::atomic<PyDateTime_CAPI*> api_{nullptr};
};

}  // namespace quillbin
