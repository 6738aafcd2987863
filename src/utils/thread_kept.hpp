// ThreadKept<T>: working memory a thread keeps from call to call (declare it thread_local), so
// that a call finds it ready instead of allocating and freeing it. It is made on the first
// loan and freed when the thread ends. Only its own thread reaches it, so no lock is needed,
// with or without the interpreter lock. A call that runs Python code can be entered again on
// the same thread while its loan is out: the inner call gets no loan and makes do without.
//
// Under AddressSanitizer the object is poisoned while it is not lent, so a use after the loan
// ended is reported as it would be for memory freed at the end of each call.
#pragma once

#include <cstddef>
#include <type_traits>

#include "utils/mi_alloc.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLBIN_POISONS_KEPT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLBIN_POISONS_KEPT 1
#endif
#endif
#ifdef QUILLBIN_POISONS_KEPT
#include <sanitizer/asan_interface.h>
#endif

namespace quillbin {

template <class T>
class ThreadKept {
    static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_destructible_v<T>);

public:
    ThreadKept() = default;
    ThreadKept(const ThreadKept&) = delete;
    ThreadKept& operator=(const ThreadKept&) = delete;
    ~ThreadKept() {
        if (object_) {
            unpoison();
            mi_destroy(object_);
        }
        // Nulled, so that a call made later in the thread's exit makes a new object (which then
        // stays unfreed) rather than reaching a freed one.
        object_ = nullptr;
    }

    // The thread's object (default-initialized when made), or null while it is lent or when it
    // cannot be made. Each loan ends with give_back().
    T* lend() noexcept {
        if (lent_) return nullptr;
        if (!object_) {
            object_ = mi_make<T>();
            if (!object_) return nullptr;
        } else {
            unpoison();
        }
        lent_ = true;
        return object_;
    }
    void give_back() noexcept {
        lent_ = false;
#ifdef QUILLBIN_POISONS_KEPT
        ASAN_POISON_MEMORY_REGION(object_, sizeof(T));
#endif
    }

    // A loan for the lifetime of a scope (or of the object that holds it): get() is null when
    // no loan could be had.
    class Loan {
    public:
        explicit Loan(ThreadKept& kept) noexcept : kept_(kept), object_(kept.lend()) {}
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        ~Loan() {
            if (object_) kept_.give_back();
        }
        T* get() const noexcept { return object_; }

    private:
        ThreadKept& kept_;
        T* object_;
    };

private:
    void unpoison() noexcept {
#ifdef QUILLBIN_POISONS_KEPT
        ASAN_UNPOISON_MEMORY_REGION(object_, sizeof(T));
#endif
    }

    T* object_ = nullptr;
    bool lent_ = false;
};

}  // namespace quillbin
