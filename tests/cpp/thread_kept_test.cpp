// Working memory a thread keeps between calls: one loan at a time, the same object each time
// with its contents, and (in a sanitized build) no access while it is not lent.
#include <gtest/gtest.h>

#include <cstdint>

#include "options/options.hpp"
#include "utils/thread_kept.hpp"

using namespace quillbin;

namespace {

struct Thirteen {
    std::uint8_t bytes[13];
};

#ifdef QUILLBIN_POISONS_KEPT
bool poisoned(const Thirteen* t, std::size_t at) { return __asan_address_is_poisoned(t->bytes + at) != 0; }
#endif

}  // namespace

TEST(ThreadKept, LendsOneLoanAtATimeAndTheSameObjectAgain) {
    ThreadKept<Thirteen> kept;
    Thirteen* first = kept.lend();
    ASSERT_NE(first, nullptr);
    first->bytes[12] = 7;
    {
        // An inner loan gets nothing, and ending it gives nothing back.
        const ThreadKept<Thirteen>::Loan inner(kept);
        EXPECT_EQ(inner.get(), nullptr);
    }
    EXPECT_EQ(kept.lend(), nullptr);
    kept.give_back();
#ifdef QUILLBIN_POISONS_KEPT
    EXPECT_TRUE(poisoned(first, 0));
    EXPECT_TRUE(poisoned(first, 12));
#endif
    const ThreadKept<Thirteen>::Loan again(kept);
    ASSERT_EQ(again.get(), first);
#ifdef QUILLBIN_POISONS_KEPT
    EXPECT_FALSE(poisoned(first, 0));
    EXPECT_FALSE(poisoned(first, 12));
#endif
    EXPECT_EQ(again.get()->bytes[12], 7);
}

// An Options made while the thread's tables are lent (a pack run again from Python code that
// an outer pack runs) has tables of its own: the outer call's entries stay, and the next call
// finds the thread's tables empty.
TEST(ThreadKept, OptionsOfANestedCallHaveTablesOfTheirOwn) {
    {
        Options outer(0, 0, 0.0);
        EXPECT_EQ(outer.cached_or_add_int(100000), no_index);
        {
            Options inner(0, 0, 0.0);
            EXPECT_EQ(inner.cached_or_add_int(200000), no_index);
            EXPECT_EQ(inner.cached_or_add_int(100000), no_index);  // not the outer call's entry
            EXPECT_EQ(inner.cached_or_add_int(200000), 0);
        }
        EXPECT_EQ(outer.cached_or_add_int(100000), 0);
        EXPECT_EQ(outer.cached_or_add_int(200000), no_index);
        EXPECT_EQ(outer.int_count, 2);
    }
    Options next(0, 0, 0.0);
    EXPECT_EQ(next.cached_or_add_int(100000), no_index);
    EXPECT_EQ(next.int_count, 1);
}
