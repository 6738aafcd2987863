// BytesObjectSink: the in-memory sink of `pack`, which builds the stream inside the bytes
// object it returns, so that a payload is copied once, straight into the result. The object
// grows by reallocation and is cut to the stream's length at the end. Like ByteBuffer its
// appends never fail: running out of memory throws std::bad_alloc.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "utils/python/py_ref.hpp"
#include "utils/byte_buffer.hpp"

namespace quillbin::enc {

class BytesObjectSink {
public:
    // Starts with `preferred` bytes, or with `minimum` when that much cannot be had.
    BytesObjectSink(std::size_t preferred, std::size_t minimum) {
        try {
            resize(preferred);
        } catch (const std::bad_alloc&) {
            resize(minimum);
        }
    }
    BytesObjectSink(BytesObjectSink&& o) noexcept
        : object_(std::move(o.object_)),
          data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    BytesObjectSink(const BytesObjectSink&) = delete;
    BytesObjectSink& operator=(const BytesObjectSink&) = delete;

    Status append(const std::uint8_t* p, std::size_t n) {
        copy_bytes(room(n), p, n);
        size_ += n;
        return {};
    }
    std::uint8_t* room(std::size_t n) {
        if (capacity_ - size_ < n) [[unlikely]]
            grow(n);
        return data_ + size_;
    }
    void advance(std::size_t n) noexcept { size_ += n; }
    // Bytes that fit without growing.
    std::size_t spare() const noexcept { return capacity_ - size_; }
    std::size_t size() const noexcept { return size_; }

    // The finished stream as a bytes object of exactly its length. Spare room of at most an
    // eighth of the object stays allocated behind it rather than be cut off by a reallocation.
    PyRef finish() {
        if (capacity_ - size_ > capacity_ / 8) {
            resize(size_);
        } else {
            Py_SET_SIZE(reinterpret_cast<PyVarObject*>(object_.get()), static_cast<Py_ssize_t>(size_));
            data_[size_] = 0;
        }
        data_ = nullptr;
        capacity_ = size_ = 0;
        return std::move(object_);
    }

private:
    [[gnu::noinline]] void grow(std::size_t extra) {
        std::size_t want = capacity_ * 2;
        if (want - size_ < extra) want = size_ + extra;
        resize(want);
    }

    // The object is private to this sink until finish(), so it may be resized in place.
    void resize(std::size_t capacity) {
        if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject)) throw std::bad_alloc();
        const auto n = static_cast<Py_ssize_t>(capacity);
        if (!object_) {
            object_ = PyRef::steal(PyBytes_FromStringAndSize(nullptr, n));
        } else {
            // The resize takes the reference and hands back the resized object, or null when it
            // failed (having released the object).
            PyObject* resized = object_.release();
            if (_PyBytes_Resize(&resized, n) == 0) object_ = PyRef::steal(resized);
        }
        if (!object_) {
            PyErr_Clear();
            data_ = nullptr;
            capacity_ = size_ = 0;
            throw std::bad_alloc();
        }
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object_.get()));
        capacity_ = capacity;
    }

    PyRef object_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

static_assert(RoomSink<BytesObjectSink> && !PythonCallingSink<BytesObjectSink>);

}  // namespace quillbin::enc
