#include "options/options.hpp"

#include <cstdint>
#include <new>

#include "utils/limits.hpp"
#include "utils/mi_alloc.hpp"

namespace quillbin {
namespace {

// Tables of the call's own, when the thread's are lent (default-initialized: the text arena is
// left unwritten).
CacheTables* new_tables() {
    CacheTables* tables = mi_make<CacheTables>();
    if (!tables) throw std::bad_alloc();
    return tables;
}

thread_local ThreadKept<CacheTables> kept_tables;

}  // namespace

Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_)
    : Options(max_depth_, string_length_limit_, float_limit_, next_map_seed()) {}

// One fresh seed per call (taking it is an atomic step), spread to the three tables.
Options::Options(std::int32_t max_depth_, std::size_t string_length_limit_, double float_limit_, std::uint64_t seed)
    : string_length_limit(string_length_limit_),
      uncompressed_max(string_length_limit_ == 0 ? SIZE_MAX : string_length_limit_),
      float_limit(float_limit_),
      depth_limit(effective_depth_limit(max_depth_ > 0 ? static_cast<std::uint32_t>(max_depth_) : 0u)),
      thread_tables_(kept_tables) {
    double pow10 = 1.0;
    for (double& bound : float_limit_over_pow10) {
        bound = float_limit_ / pow10;
        pow10 *= 10.0;
    }
    tables_ = thread_tables_.get();
    if (!tables_) tables_ = new_tables();
    tables_->strings.reseed(seed);
    tables_->floats.reseed(hash_word(seed, 1));
    tables_->ints.reseed(hash_word(seed, 2));
}

// The thread's tables are left empty for its next call. The walk has emptied the identity
// memo (releasing the objects it held); if a user of Options never did, the entries are
// dropped without release rather than left to answer for objects the next call may not hold.
Options::~Options() {
    tables_->string_memo.forget_all([](const void*) noexcept {});
    if (tables_ == thread_tables_.get())
        tables_->clear();
    else
        mi_destroy(tables_);
}

}  // namespace quillbin
