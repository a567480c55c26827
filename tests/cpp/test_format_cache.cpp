// Least-recently-used behaviour and keys of the formatted-structure cache.
#include "formatters/cache.hpp"
#include "test_helpers.hpp"

using namespace kalvane::formatters;
using kalvane::core::CoordFormat;

namespace {
// Only the path varies with i; the file identity pair, model selection and both flags stay fixed,
// so two keys differ only where a test changes them.
CacheKey key(int i, CoordFormat f = CoordFormat::Atom37) {
    return CacheKey::make("/data/file" + std::to_string(i) + ".pdb", {100, 5}, std::nullopt, f, true, false);
}
// The first aatype value tags each entry so lookups can show which one they returned.
CachedStructure entry(int v) {
    CachedStructure e;
    e.aatype = {static_cast<int8_t>(v)};
    return e;
}
}  // namespace

TEST(FormatCache, LeastRecentlyUsedEviction) {
    // Capacity of 100 entries; inserting past it evicts the least recently used one.
    FormatCache c(100);
    for (int i = 0; i < 100; ++i) c.insert(key(i), entry(i));
    // A successful get also refreshes the entry's recency, which decides what the next insert
    // evicts.
    ASSERT_NE(c.get(key(0)), nullptr);  // 0 becomes the most recent
    c.insert(key(100), entry(100));     // evicts 1, the least recent
    EXPECT_NE(c.get(key(0)), nullptr);
    EXPECT_EQ(c.get(key(1)), nullptr);
    EXPECT_EQ(c.size(), 100u);
    c.insert(key(50), entry(77));  // replacing an existing key evicts nothing
    EXPECT_EQ(c.size(), 100u);
    EXPECT_EQ(c.get(key(50))->aatype[0], 77);
    // Key 2 survives because eviction took only the single least recent entry.
    EXPECT_NE(c.get(key(2)), nullptr);
}

TEST(FormatCache, KeyDistinguishesFormatFileIdentityAndModels) {
    auto base = key(1);
    EXPECT_FALSE(base == key(1, CoordFormat::Full));
    // Changing either value of the file identity pair must give a different key.
    auto changed = CacheKey::make("/data/file1.pdb", {101, 5}, std::nullopt, CoordFormat::Atom37, true, false);
    auto touched = CacheKey::make("/data/file1.pdb", {100, 6}, std::nullopt, CoordFormat::Atom37, true, false);
    EXPECT_FALSE(base == changed);
    EXPECT_FALSE(base == touched);
    auto m2 = CacheKey::make("/data/file1.pdb", {100, 5}, std::vector<uint32_t>{2}, CoordFormat::Atom37, true, false);
    auto m12 = CacheKey::make("/data/file1.pdb", {100, 5}, std::vector<uint32_t>{1, 2}, CoordFormat::Atom37, true, false);
    // Model lists are compared as sets, so duplicates and order are ignored.
    auto m21 = CacheKey::make("/data/file1.pdb", {100, 5}, std::vector<uint32_t>{2, 1, 2}, CoordFormat::Atom37, true, false);
    // An empty model list is a different selection from no list at all.
    auto none = CacheKey::make("/data/file1.pdb", {100, 5}, std::vector<uint32_t>{}, CoordFormat::Atom37, true, false);
    EXPECT_FALSE(base == m2);
    EXPECT_FALSE(m2 == m12);
    EXPECT_TRUE(m12 == m21);  // order and repeats do not change the selection
    EXPECT_FALSE(none == base);
    // Keys that compare equal must hash equal too, or the cache would miss them.
    EXPECT_EQ(CacheKeyHash{}(m12), CacheKeyHash{}(m21));
}
