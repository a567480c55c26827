/*
 * Unit tests for the jaccard library: error message texts, accession-list reading, sorted-merge
 * intersection counts, pairwise distance and containment matrices, and Parquet loading through an
 * in-memory source. FakeSource serves row groups as Arrow-style buffers and logs which groups it
 * decodes, so the tests can see row-group pruning. sorted_file builds the shared three-group
 * fixture. store_of builds sketch stores directly. error_of and os_error_of turn thrown errors
 * into strings for comparison. Each loader test builds a fresh FakeSource, because the read logs
 * and decode buffers belong to one instance.
 */
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "jaccard/accessions.hpp"
#include "jaccard/distance.hpp"
#include "jaccard/error.hpp"
#include "jaccard/matrix.hpp"
#include "jaccard/sketch.hpp"
#include "test_helpers.hpp"

using namespace kalvane;
using namespace kalvane::jaccard;

namespace {

// Runs f and returns the text of the JaccardError it throws, or "<no error>" if it returns
// normally; other exception types propagate out of the test.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const JaccardError& e) {
        return e.what();
    }
    return "<no error>";
}

// The errno, path and text of the operating-system failure f throws.
template <typename F>
std::string os_error_of(F&& f) {
    try {
        f();
    } catch (const IoError& e) {
        return "[" + std::to_string(e.error_number()) + "] " + e.path() + " | " + e.what();
    }
    return "<no error>";
}

// One in-memory row group in Arrow layout; nullopt entries are nulls.
struct Group {
    std::vector<std::optional<std::string>> accessions;
    std::vector<std::optional<std::vector<int64_t>>> hashes;
    // Min/max accession statistics that the loader's filter uses to decide whether the group can
    // be skipped unread.
    RowGroupStats stats;
};

// A Parquet source over in-memory row groups that records what was decoded.
class FakeSource : public ParquetSource {
public:
    std::vector<Group> groups;
    // A default-constructed ColumnType is what column_type returns for an unknown name, and the
    // tests assign {} to make a column count as absent.
    ColumnType accession{true, "string", true, ListKind::NotList, false};
    ColumnType hashes{true, "list<item: int64>", false, ListKind::List, true};
    // statistics receives an index into this list, so removing "accession" here makes the
    // accession leaf disappear from the schema.
    std::vector<std::string> leaves{"accession", "element"};
    // Group indices in decode order, one entry per read_accessions or read_hashes call.
    std::vector<size_t> accession_reads, hash_reads;

    std::vector<std::string> leaf_names() override { return leaves; }
    ColumnType column_type(const std::string& c) override {
        if (c == "accession") return accession;
        if (c == "hashes_list") return hashes;
        return {};
    }
    size_t num_row_groups() override { return groups.size(); }
    size_t num_rows(size_t g) override { return groups[g].accessions.size(); }
    RowGroupStats statistics(size_t g, size_t leaf) override {
        // The loader should only ask for statistics on the accession leaf.
        EXPECT_EQ(leaves[leaf], "accession");
        return groups[g].stats;
    }
    // Builds Utf8 buffers: offsets start at 0 with one entry per row, a null row adds no bytes so
    // its offset repeats, and validity bits are least-significant-bit first. For rows "a1", null,
    // "a2" this gives offsets 0,2,2,4 and validity byte 0b101. The returned view points into
    // member buffers, so it stays valid only until the next call on this source.
    Utf8ColumnView read_accessions(size_t g) override {
        accession_reads.push_back(g);
        const Group& grp = groups[g];
        acc_offsets_ = {0};
        acc_data_.clear();
        // One byte per eight rows, plus one, is enough to cover every row index.
        acc_valid_.assign(grp.accessions.size() / 8 + 1, 0);
        for (size_t r = 0; r < grp.accessions.size(); ++r) {
            if (grp.accessions[r]) {
                acc_data_ += *grp.accessions[r];
                acc_valid_[r / 8] |= uint8_t(1u << (r % 8));
            }
            acc_offsets_.push_back(static_cast<int32_t>(acc_data_.size()));
        }
        Utf8ColumnView v;
        v.length = grp.accessions.size();
        v.validity = acc_valid_.data();
        v.offsets = acc_offsets_.data();
        v.data = acc_data_.data();
        return v;
    }
    // Row r of the view sits at array position r+1, so both the bitmap bit and the offsets are
    // shifted by one. For group 0 of sorted_file, with lists {3,1,2}, {5} and null, offsets become
    // 0,0,3,4,4 and the validity byte is 0b110. Values are passed through unsorted; the loader is
    // the one expected to sort them.
    HashListColumnView read_hashes(size_t g) override {
        hash_reads.push_back(g);
        const Group& grp = groups[g];
        // A leading unused row exercises the array offset.
        list_offsets_ = {0, 0};
        values_.clear();
        // Two extra bytes, because the shifted bit index reaches length rather than length-1.
        list_valid_.assign(grp.hashes.size() / 8 + 2, 0);
        for (size_t r = 0; r < grp.hashes.size(); ++r) {
            if (grp.hashes[r]) {
                values_.insert(values_.end(), grp.hashes[r]->begin(), grp.hashes[r]->end());
                list_valid_[(r + 1) / 8] |= uint8_t(1u << ((r + 1) % 8));
            }
            list_offsets_.push_back(static_cast<int64_t>(values_.size()));
        }
        HashListColumnView v;
        v.length = grp.hashes.size();
        v.offset = 1;
        v.validity = list_valid_.data();
        v.offsets64 = list_offsets_.data();
        v.values = values_.data();
        return v;
    }

private:
    std::vector<int32_t> acc_offsets_;
    std::string acc_data_;
    std::vector<uint8_t> acc_valid_, list_valid_;
    std::vector<int64_t> list_offsets_, values_;
};

// Copies one sketch view into a vector so gtest can compare and print it.
std::vector<int64_t> sketch_vec(const SketchStore& s, size_t k) {
    auto v = s.sketch(k);
    return {v.begin(), v.end()};
}

// Three row groups sorted by accession, with statistics on the first two only.
FakeSource sorted_file() {
    FakeSource src;
    src.groups.push_back({{"a1", "a2", "a3"}, {std::vector<int64_t>{3, 1, 2}, std::vector<int64_t>{5}, std::nullopt},
                          {"a1", "a3"}});
    src.groups.push_back({{"b1", "b2"}, {std::vector<int64_t>{9, 9, 4}, std::vector<int64_t>{}}, {"b1", "b2"}});
    src.groups.push_back({{"c1", std::nullopt, "a2"}, {std::vector<int64_t>{7}, std::vector<int64_t>{8},
                                                        std::vector<int64_t>{6}}, {}});
    return src;
}

}  // namespace

TEST(JaccardErrors, DisplayTexts) {
    // Pins the exact user-facing message of each error constructor. The not-found list escapes
    // embedded quotes and backslashes.
    EXPECT_STREQ(open_failure("x.parquet", "No such file").what(), "failed to open parquet file x.parquet: No such file");
    EXPECT_STREQ(parquet_failure("bad").what(), "parquet error: bad");
    EXPECT_STREQ(arrow_failure("bad").what(), "arrow error: bad");
    EXPECT_STREQ(wrong_column_type("accession", "large_string", kExpectUtf8).what(),
                 "column 'accession' has unexpected arrow type large_string (expected Utf8)");
    EXPECT_STREQ(missing_column("hashes_list").what(), "column 'hashes_list' not found in parquet schema");
    EXPECT_STREQ(accessions_not_found({"A", "b\"c"}).what(),
                 "requested accessions not found in the parquet input: [\"A\", \"b\\\"c\"]");
    EXPECT_STREQ(npy_write_failure("o.npy", "full").what(), "failed to write npy output to o.npy: full");
    EXPECT_STREQ(index_failure("i.bin", "bad").what(), "failed to (de)serialize accession index at i.bin: bad");
    EXPECT_STREQ(io_failure("boom").what(), "io error: boom");
}

TEST(AccessionList, TrimsSkipsBlanksAndChecksText) {
    // Leading and trailing spaces, tabs and \r are trimmed, and blank or whitespace-only lines are
    // dropped. Duplicates and order are kept, and a final line without a newline still counts.
    auto p = test::write_temp("acc.txt", "  P1 \r\n\n\t\nP2\nP1\r\nlast");
    EXPECT_EQ(read_accession_list(p), (std::vector<std::string>{"P1", "P2", "P1", "last"}));
    EXPECT_TRUE(read_accession_list(test::write_temp("blank.txt", " \n\r\n\n")).empty());
    EXPECT_EQ(error_of([] { read_accession_list(test::write_temp("bad.txt", "ok\n\xff\xfe\n")); }),
              "io error: stream did not contain valid UTF-8");
    // A missing file surfaces as an IoError carrying errno 2 and the path.
    EXPECT_EQ(os_error_of([] { read_accession_list("/nonexistent/acc.txt"); }),
              "[2] /nonexistent/acc.txt | io error: No such file or directory (os error 2): '/nonexistent/acc.txt'");
}

TEST(Merge, CountsMatchSetIntersection) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        auto make = [&](size_t n) {
            std::set<int64_t> s;
            while (s.size() < n) s.insert(static_cast<int64_t>(rng() % 400) - 200);  // negatives too
            return std::vector<int64_t>(s.begin(), s.end());
        };
        auto a = make(rng() % 60), b = make(rng() % 60);
        std::vector<int64_t> both;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
        EXPECT_EQ(intersection_count(a, b), both.size());
        EXPECT_EQ(intersection_count_distinct(a, b), both.size());
        // The distinct variant is also checked with its arguments swapped.
        EXPECT_EQ(intersection_count_distinct(b, a), both.size());
    }
}

TEST(Merge, RepeatedValuesFollowTheMerge) {
    // Each equal head pair counts once: min of the two multiplicities per value.
    std::vector<int64_t> a{1, 1, 2, 5, 5, 5}, b{1, 1, 1, 5, 7};
    // Value 1 contributes min(2,3)=2 and value 5 contributes min(3,1)=1, giving 3.
    EXPECT_EQ(intersection_count(a, b), 3u);
    EXPECT_FALSE(strictly_ascending(a));
    EXPECT_TRUE(strictly_ascending(std::vector<int64_t>{-3, 0, 9}));
    Overlap o = overlap(a, b);
    EXPECT_EQ(o.intersection, 3u);
    // frac_a is 3/6 and frac_b is 3/5. Jaccard uses the merged sizes: 3/(6+5-3).
    EXPECT_DOUBLE_EQ(o.frac_a, 0.5);
    EXPECT_DOUBLE_EQ(o.frac_b, 0.6);
    EXPECT_DOUBLE_EQ(o.jaccard, 3.0 / 8.0);
    // Empty inputs yield zeros rather than dividing by zero.
    Overlap empty = overlap({}, {});
    EXPECT_EQ(empty.intersection, 0u);
    EXPECT_EQ(empty.frac_a, 0.0);
    EXPECT_EQ(empty.jaccard, 0.0);
}

namespace {
// Concatenates the sketches into one hashes array, names them s0, s1, …, and appends each sketch's
// end position to offsets.
SketchStore store_of(const std::vector<std::vector<int64_t>>& sketches) {
    SketchStore s;
    for (size_t k = 0; k < sketches.size(); ++k) {
        s.accessions.push_back("s" + std::to_string(k));
        s.hashes.insert(s.hashes.end(), sketches[k].begin(), sketches[k].end());
        s.offsets.push_back(s.hashes.size());
    }
    return s;
}
}  // namespace

TEST(Matrix, EdgeCasesOfTheMetrics) {
    std::vector<int64_t> small, large;
    // large holds the multiples of 3 from 0 to 57 (20 values) and small the multiples of 6 from 0
    // to 54 (10 values). Every value of small is in large, so the intersection is 10 and jaccard
    // is 10/20.
    for (int64_t v = 0; v < 20; ++v) large.push_back(v * 3);
    for (int64_t v = 0; v < 10; ++v) small.push_back(v * 6);
    // 0 small, 1 large, 2 copy of large, 3 disjoint, 4 empty
    SketchStore s = store_of({small, large, large, {1, 2, 4}, {}});
    for (PairStrategy strategy : {PairStrategy::Merge, PairStrategy::Postings}) {
        auto d = pairwise_jaccard_distance(s, 2, strategy);
        auto c = pairwise_containment(s, 2, strategy);
        // The matrices are n×n row-major with n=5 here. Containment c(i,j) is the fraction of
        // sketch i found in j, so c(0,1)=10/10 and c(1,0)=10/20.
        auto at = [](const std::vector<float>& m, size_t i, size_t j) { return m[i * 5 + j]; };
        EXPECT_FLOAT_EQ(at(d, 0, 1), 0.5f);
        EXPECT_FLOAT_EQ(at(c, 0, 1), 1.0f);
        EXPECT_FLOAT_EQ(at(c, 1, 0), 0.5f);
        EXPECT_EQ(at(d, 1, 2), 0.0f);
        EXPECT_EQ(at(c, 1, 2), 1.0f);
        EXPECT_EQ(at(c, 2, 1), 1.0f);
        // 1, 2 and 4 are not multiples of 3, so sketch 3 shares nothing with large.
        EXPECT_EQ(at(d, 1, 3), 1.0f);
        EXPECT_EQ(at(c, 3, 1), 0.0f);
        for (size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(at(d, k, k), 0.0f);
            EXPECT_EQ(at(c, k, k), 1.0f);
            // The empty sketch is at distance 1 and containment 0 from every other sketch, yet its
            // own diagonal still holds 0 and 1.
            if (k != 4) {
                EXPECT_EQ(at(d, 4, k), 1.0f);
                EXPECT_EQ(at(d, k, 4), 1.0f);
                EXPECT_EQ(at(c, 4, k), 0.0f);
                EXPECT_EQ(at(c, k, 4), 0.0f);
            }
        }
    }
    // One-sketch and empty stores use the default thread count and strategy.
    EXPECT_EQ(pairwise_jaccard_distance(store_of({{1}})), std::vector<float>{0.0f});
    EXPECT_EQ(pairwise_containment(store_of({{}})), std::vector<float>{1.0f});
    EXPECT_TRUE(pairwise_jaccard_distance(store_of({})).empty());
}

TEST(Matrix, SameResultForAnyThreadCountAndMatchesDirectFormula) {
    std::mt19937_64 rng(11);
    std::vector<std::vector<int64_t>> sketches;
    // 61 sketches of up to 79 values from [0,150). Sketches whose index is a multiple of 3 keep
    // repeated values, and the rest are deduplicated.
    for (int k = 0; k < 61; ++k) {
        std::vector<int64_t> v;
        size_t n = rng() % 80;
        for (size_t t = 0; t < n; ++t) v.push_back(static_cast<int64_t>(rng() % 150));
        std::sort(v.begin(), v.end());
        if (k % 3) v.erase(std::unique(v.begin(), v.end()), v.end());  // some keep repeats
        sketches.push_back(v);
    }
    sketches[5] = sketches[9];  // identical pair
    sketches[6].clear();
    SketchStore s = store_of(sketches);
    // Single-threaded Merge is the reference. Every strategy and thread count must reproduce it
    // bit for bit, not just approximately.
    auto d1 = pairwise_jaccard_distance(s, 1, PairStrategy::Merge);
    auto c1 = pairwise_containment(s, 1, PairStrategy::Merge);
    for (PairStrategy strategy : {PairStrategy::Merge, PairStrategy::Postings, PairStrategy::Auto})
        for (size_t threads : {2u, 3u, 8u}) {
            EXPECT_EQ(pairwise_jaccard_distance(s, threads, strategy), d1);
            EXPECT_EQ(pairwise_containment(s, threads, strategy), c1);
        }
    const size_t n = sketches.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            Overlap o = overlap(sketches[i], sketches[j]);
            // Expected distance is 1 - jaccard, except that a pair with an empty side is forced to
            // 1. Containment is row i's frac_a.
            float want_d = sketches[i].empty() || sketches[j].empty() ? 1.0f : static_cast<float>(1.0 - o.jaccard);
            EXPECT_EQ(d1[i * n + j], want_d) << i << "," << j;
            EXPECT_EQ(c1[i * n + j], static_cast<float>(o.frac_a)) << i << "," << j;
        }
}

TEST(Loader, ReadsEveryRowInOrderSortedWithNullsHandled) {
    FakeSource src = sorted_file();
    SketchStore s = SketchStore::load_parquet(src, std::nullopt);
    // Rows keep file order, including the second "a2" from group 2.
    EXPECT_EQ(s.accessions, (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2", "c1", "a2"}));
    EXPECT_EQ(sketch_vec(s, 0), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(sketch_vec(s, 2).empty());                        // null list
    EXPECT_EQ(sketch_vec(s, 3), (std::vector<int64_t>{4, 9, 9}));  // repeats stay
    EXPECT_EQ(sketch_vec(s, 6), (std::vector<int64_t>{6}));        // the null-accession row is skipped
    // Per-row lengths are 3,1,0,3,0,1,1: the null list and the empty list both take zero slots.
    EXPECT_EQ(s.offsets, (std::vector<uint64_t>{0, 3, 4, 4, 7, 7, 8, 9}));
}

TEST(Loader, FilterPrunesRowGroupsByStatisticsAndKeepsDuplicates) {
    FakeSource src = sorted_file();
    // A requested name listed twice still yields each matching file row once. The two "a2" rows
    // come from the file itself.
    SketchStore s = SketchStore::load_parquet(src, std::vector<std::string>{"a2", "a2", "c1"});
    EXPECT_EQ(s.accessions, (std::vector<std::string>{"a2", "c1", "a2"}));
    EXPECT_EQ(sketch_vec(s, 2), (std::vector<int64_t>{6}));
    // Group 1 ([b1, b2]) is skipped unread; group 2 has no statistics.
    EXPECT_EQ(src.accession_reads, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(src.hash_reads, (std::vector<size_t>{0, 2}));

    FakeSource none = sorted_file();
    // An empty request list loads nothing and raises no error.
    EXPECT_TRUE(SketchStore::load_parquet(none, std::vector<std::string>{}).accessions.empty());

    FakeSource miss = sorted_file();
    // b1 is found in group 1. The missing names are reported sorted, not in request order.
    EXPECT_EQ(error_of([&] { SketchStore::load_parquet(miss, std::vector<std::string>{"zz", "b1", "a0"}); }),
              "requested accessions not found in the parquet input: [\"a0\", \"zz\"]");
}

TEST(Loader, RowGroupPruningRules) {
    // The filter keeps a sorted, deduplicated copy of the request.
    AccessionFilter f({"m", "c", "x", "c"});
    EXPECT_EQ(f.sorted(), (std::vector<std::string>{"c", "m", "x"}));
    struct Case {
        RowGroupStats stats;
        bool read;
    };
    std::vector<Case> cases = {
        {{"a", "b"}, false},  // all requested are above the range
        {{"a", "c"}, true},
        {{"d", "l"}, false},  // between requested values
        {{"d", "m"}, true},
        {{"y", "z"}, false},  // nothing requested at or above the minimum
        {{std::nullopt, "b"}, true},
        {{"a", std::nullopt}, true},
        {{"\xff", "\xff\xff"}, true},  // not UTF-8: unusable
    };
    // A group is read only when some requested name lies within [min, max]. A missing bound, or
    // bounds that are not UTF-8, keeps the group.
    for (const Case& c : cases) EXPECT_EQ(f.may_match(c.stats), c.read) << c.stats.min.value_or("-");
    EXPECT_EQ(f.find("m"), 1u);
    // find returns the position in the sorted list, or npos when the name is absent.
    EXPECT_EQ(f.find("q"), AccessionFilter::npos);
}

TEST(Loader, ColumnErrorsInOrder) {
    struct Case {
        const char* what;
        std::function<void(FakeSource&)> setup;
        bool filtered;
        std::string message;
    };
    std::vector<Case> cases = {
        {"large utf8", [](FakeSource& s) { s.accession = {true, "large_string", false, ListKind::NotList, false}; },
         false, "column 'accession' has unexpected arrow type large_string (expected Utf8)"},
        {"filter on large utf8",
         [](FakeSource& s) { s.accession = {true, "large_string", false, ListKind::NotList, false}; }, true,
         "parquet error: accession column is not Utf8 during row-filter evaluation"},
        {"no accession", [](FakeSource& s) { s.accession = {}; }, false,
         "column 'accession' not found in parquet schema"},
        {"no accession leaf", [](FakeSource& s) { s.leaves = {"element"}; }, true,
         "column 'accession' not found in parquet schema"},
        {"no hashes", [](FakeSource& s) { s.hashes = {}; }, false, "column 'hashes_list' not found in parquet schema"},
        {"int32 list", [](FakeSource& s) { s.hashes = {true, "list<item: int32>", false, ListKind::List, false}; },
         true, "column 'hashes_list' has unexpected arrow type list<item: int32> (expected List<Int64>)"},
        {"large int32 list",
         [](FakeSource& s) { s.hashes = {true, "large_list<item: int32>", false, ListKind::LargeList, false}; },
         false, "column 'hashes_list' has unexpected arrow type large_list<item: int32> (expected LargeList<Int64>)"},
        {"not a list", [](FakeSource& s) { s.hashes = {true, "int64", false, ListKind::NotList, false}; }, false,
         "column 'hashes_list' has unexpected arrow type int64 (expected List<Int64> or LargeList<Int64>)"},
    };
    // filtered requests "a1", which sends loading through the row-filter path. There a
    // large_string accession column gives a different error than in the unfiltered case.
    for (const Case& c : cases) {
        FakeSource src = sorted_file();
        c.setup(src);
        std::optional<std::vector<std::string>> req;
        if (c.filtered) req = std::vector<std::string>{"a1"};
        EXPECT_EQ(error_of([&] { SketchStore::load_parquet(src, req); }), c.message) << c.what;
    }
    // When no row reaches a batch, the column types are never looked at.
    FakeSource src = sorted_file();
    // "b0" matches no row, so the missing hashes column is never reported and the not-found error
    // is raised instead.
    src.hashes = {};
    EXPECT_EQ(error_of([&] { SketchStore::load_parquet(src, std::vector<std::string>{"b0"}); }),
              "requested accessions not found in the parquet input: [\"b0\"]");
}

TEST(Loader, OpenCheck) {
    // check_readable raises an IoError with errno 2 for a missing path.
    EXPECT_EQ(os_error_of([] { check_readable("/nonexistent/x.parquet"); }),
              "[2] /nonexistent/x.parquet | failed to open parquet file /nonexistent/x.parquet: No such file or "
              "directory (os error 2)");
    const std::string dir = test::temp_dir().string();
    // The expected text assumes temp_dir returns the same path on both calls. A directory gives
    // errno 21.
    EXPECT_EQ(os_error_of([] { check_readable(test::temp_dir().string()); }),
              "[21] " + dir + " | failed to open parquet file " + dir + ": Is a directory (os error 21)");
}
