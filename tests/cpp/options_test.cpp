// The encoder caches through the writers' single probe: admission rules, the freeze at 255
// entries, and agreement with a plain map kept beside them over a long random stream.
#include <algorithm>
#include <array>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "options/options.hpp"

using namespace quillbin;

TEST(Options, AdmissionRules) {
    Options o(0, 0, 0.0);
    EXPECT_EQ(o.cached_or_add_int(16383), no_index);
    EXPECT_EQ(o.cached_or_add_int(-16383), no_index);
    EXPECT_EQ(o.cached_or_add_int(std::numeric_limits<std::int64_t>::min()), no_index);
    EXPECT_EQ(o.cached_or_add_int(16384), no_index);   // admitted as entry 0
    EXPECT_EQ(o.cached_or_add_int(-16384), no_index);  // entry 1
    EXPECT_EQ(o.cached_or_add_int(16384), 0);
    EXPECT_EQ(o.cached_or_add_int(-16384), 1);
    EXPECT_EQ(o.cached_or_add_int(16383), no_index);
    EXPECT_EQ(o.int_count, 2);

    for (double never : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(o.cached_or_add_float(never), no_index);
        EXPECT_EQ(o.cached_or_add_float(never), no_index);
    }
    EXPECT_EQ(o.cached_or_add_float(1.5), no_index);
    EXPECT_EQ(o.cached_or_add_float(1.5), 0);
    EXPECT_EQ(o.cached_or_add_float(-1.5), no_index);
    EXPECT_EQ(o.float_count, 2);
    // The two zeros are equal values: one key.
    EXPECT_EQ(o.cached_or_add_float(-0.0), no_index);
    EXPECT_EQ(o.cached_or_add_float(0.0), 2);
    EXPECT_EQ(o.float_count, 3);

    const std::string t250(250, 'a'), t251(251, 'b');
    EXPECT_EQ(o.cached_or_add_string(t251), no_index);
    EXPECT_EQ(o.cached_or_add_string(t250), no_index);
    EXPECT_EQ(o.cached_or_add_string(t251), no_index);
    EXPECT_EQ(o.cached_or_add_string(t250), 0);
    EXPECT_EQ(o.cached_or_add_string(std::string(249, 'a')), no_index);
    EXPECT_EQ(o.string_count, 2);
}

TEST(Options, FreezesAt255Entries) {
    Options o(0, 0, 0.0);
    for (int i = 0; i < 300; ++i) {
        o.cached_or_add_int(100000 + i);
        o.cached_or_add_float(i + 0.25);
        o.cached_or_add_string("text" + std::to_string(i));
    }
    EXPECT_EQ(o.int_count, 255);
    EXPECT_EQ(o.float_count, 255);
    EXPECT_EQ(o.string_count, 255);
    EXPECT_EQ(o.cached_or_add_int(100000 + 254), 254);
    EXPECT_EQ(o.cached_or_add_int(100000 + 255), no_index);
    EXPECT_EQ(o.cached_or_add_int(100000 + 255), no_index);  // still not admitted
    EXPECT_EQ(o.cached_or_add_float(254.25), 254);
    EXPECT_EQ(o.cached_or_add_float(255.25), no_index);
    EXPECT_EQ(o.cached_or_add_string("text0"), 0);
    EXPECT_EQ(o.cached_or_add_string("text255"), no_index);
    EXPECT_EQ(o.int_count, 255);
    EXPECT_EQ(o.float_count, 255);
    EXPECT_EQ(o.string_count, 255);
}

// What a cache must answer: the index a value got when first offered, if it was admitted.
template <typename Key>
struct Model {
    std::map<Key, std::uint8_t> entries;
    std::uint8_t probe(const Key& key, bool eligible) {
        if (!eligible) return no_index;
        if (auto it = entries.find(key); it != entries.end()) return it->second;
        if (entries.size() < 255) entries.emplace(key, static_cast<std::uint8_t>(entries.size()));
        return no_index;
    }
};

TEST(Options, ProbeAgreesWithAPlainMap) {
    // Values drawn from small ranges, so that most come back, some after the caches are full.
    std::mt19937_64 rng(11);
    Options o(0, 0, 0.0);
    Model<std::int64_t> ints;
    Model<double> floats;
    Model<std::string> texts;
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(rng() % 40000) - 20000;
        ASSERT_EQ(o.cached_or_add_int(v), ints.probe(v, v <= -16384 || v >= 16384)) << v;

        const double f = static_cast<double>(rng() % 600) / 4.0 - 75.0;
        ASSERT_EQ(o.cached_or_add_float(f), floats.probe(f, true)) << f;

        const std::string t(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
        const std::string text = t + std::to_string(rng() % 20) + std::string(rng() % 2 ? 0 : 248, 'z');
        ASSERT_EQ(o.cached_or_add_string(text), texts.probe(text, text.size() <= 250)) << text;
    }
    EXPECT_EQ(o.int_count, ints.entries.size());
    EXPECT_EQ(o.float_count, floats.entries.size());
    EXPECT_EQ(o.string_count, texts.entries.size());
    EXPECT_EQ(o.string_count, 255);
}

// Objects whose addresses pick the same slot: the second is kept beside the first instead
// of pushing it out, so 400 objects at scattered addresses are nearly all kept (with one slot
// per address, about 20 of them would displace others, and in a text column pay a full lookup
// at every use).
TEST(IdentityMemo, KeepsObjectsWhoseAddressesPickTheSameSlot) {
    auto memo = std::make_unique<IdentityMemo>();
    std::vector<std::uint64_t> pool(std::size_t{1} << 20);
    std::mt19937_64 rng(7);
    std::set<const void*> objects;
    while (objects.size() < 400) objects.insert(&pool[rng() % pool.size()]);
    std::size_t displaced = 0;
    for (const void* object : objects) displaced += memo->remember(object, 1, nullptr, 0) != nullptr;
    std::size_t kept = 0;
    for (const void* object : objects) kept += memo->find(object) != nullptr;
    EXPECT_EQ(kept + displaced, objects.size());
    EXPECT_LE(displaced, 8u);
    memo->forget_all([](const void*) {});
}

TEST(IdentityMemo, RemembersDisplacesAndReleasesEachObjectOnce) {
    // Far more identities than slots, so that many displace one another. Each answer comes
    // with a form of 0 (none) to form_room bytes.
    IdentityMemo memo;
    std::vector<int> objects(6000);
    std::map<const void*, int> held;  // object -> references the memo's user holds
    std::map<const void*, std::vector<std::uint8_t>> forms;
    std::map<const void*, std::uint8_t> answers;
    std::size_t found = 0;
    for (std::size_t i = 0; i < 20000; ++i) {
        const void* object = &objects[(i * 7919) % objects.size()];
        if (const IdentityMemo::Entry* a = memo.find(object)) {
            ASSERT_EQ(a->index, answers.at(object));
            const auto& form = forms.at(object);
            ASSERT_EQ(a->form_size, form.size());
            if (!form.empty()) {
                ASSERT_TRUE(std::equal(form.begin(), form.end(), memo.form(*a)));
            }
            ++found;
            continue;
        }
        const auto index = static_cast<std::uint8_t>(i % 256);
        // A form of 0 to form_room bytes, padded to form_room as the memo reads it.
        std::vector<std::uint8_t> form(i % (IdentityMemo::form_room + 1));
        for (std::size_t k = 0; k < form.size(); ++k) form[k] = static_cast<std::uint8_t>(i + k);
        std::array<std::uint8_t, IdentityMemo::form_room> padded{};
        std::copy(form.begin(), form.end(), padded.begin());
        answers[object] = index;
        forms[object] = form;
        ++held[object];
        if (const void* displaced = memo.remember(object, index, padded.data(), form.size())) {
            ASSERT_NE(displaced, object);
            ASSERT_EQ(--held.at(displaced), 0);
        }
        ASSERT_TRUE(memo.find(object));
    }
    EXPECT_GT(found, 0u);
    EXPECT_FALSE(memo.empty());
    memo.forget_all([&](const void* object) { ASSERT_EQ(--held.at(object), 0); });
    EXPECT_TRUE(memo.empty());
    for (const auto& [object, count] : held) EXPECT_EQ(count, 0);
    for (const int& object : objects) EXPECT_FALSE(memo.find(&object));
    // A forgotten slot keeps nothing of its entry: not even the address 0, which an untaken
    // slot holds, finds a form there.
    const IdentityMemo::Entry* zero = memo.find(nullptr);
    EXPECT_TRUE(zero == nullptr || (zero->form_size == 0 && zero->index == no_index));
}
