/*
 * Loads sketch rows from a Parquet source into a SketchStore's flat layout, optionally keeping
 * only rows whose accession is in a requested set. Without a request, every row group that has
 * rows is read in full. With one, AccessionFilter first prunes row groups by accession statistics,
 * then the accession column alone picks rows, and the hash lists are read only for groups with at
 * least one pick. Column types are checked lazily and once, on the first group that needs them, so
 * a file whose groups are all empty or pruned returns without any type check. Every requested
 * accession never seen is then reported in one error.
 */
#include "jaccard/sketch.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jaccard/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::jaccard {

namespace {
constexpr const char* kLogTarget = "kalvane::jaccard::sketch";
constexpr const char* kAccession = "accession";
constexpr const char* kHashes = "hashes_list";
}  // namespace

// Returns the first matching leaf, so a later leaf with the same name is never chosen; an empty
// list throws.
size_t accession_leaf_index(const std::vector<std::string>& leaf_names) {
    for (size_t i = 0; i < leaf_names.size(); ++i)
        if (leaf_names[i] == kAccession) return i;
    throw missing_column(kAccession);
}

void check_readable(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw open_failure(path, "file name contained an unexpected NUL byte");
    // The file is really opened, not only stat-ed, so permission problems surface here; opening a
    // directory read-only can succeed, which is why fstat below maps a directory to EISDIR.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    if (fd >= 0) err = ::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
    if (fd >= 0) ::close(fd);
    if (err) throw IoError(open_failure(path, os_error_text(err)).what(), err, path);
}

// ---------------------------------------------------------------- filter
AccessionFilter::AccessionFilter(std::vector<std::string> requested) : sorted_(std::move(requested)) {
    std::sort(sorted_.begin(), sorted_.end());  // std::string compares bytes as unsigned char
    // Duplicates are dropped so each accession has exactly one slot in sorted() and in the found
    // flags of load_parquet.
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    index_.reserve(sorted_.size());
    // index_ keys are views into sorted_, which is not resized or changed after this loop, so the
    // keys keep pointing at live strings.
    for (size_t i = 0; i < sorted_.size(); ++i) index_.emplace(sorted_[i], i);
}

size_t AccessionFilter::find(std::string_view accession) const {
    auto it = index_.find(accession);
    return it == index_.end() ? npos : it->second;
}

bool AccessionFilter::may_match(const RowGroupStats& stats) const {
    // Missing or non-UTF-8 statistics prove nothing, so the group is kept.
    if (!stats.min || !stats.max || !util::valid_utf8(*stats.min) || !util::valid_utf8(*stats.max)) return true;
    // Example: sorted {"A1","B7","C3"}, min "B0", max "B5": lower_bound gives "B7", which is above
    // "B5", so the group is skipped; with max "B9" it would be kept.
    auto first = std::lower_bound(sorted_.begin(), sorted_.end(), *stats.min);
    return first != sorted_.end() && *first <= *stats.max;
}

// ---------------------------------------------------------------- loading
namespace {

void check_accession_type(const ColumnType& t) {
    if (!t.present) throw missing_column(kAccession);
    if (!t.utf8) throw wrong_column_type(kAccession, t.name, kExpectUtf8);
}

void check_hashes_type(const ColumnType& t) {
    if (!t.present) throw missing_column(kHashes);
    switch (t.list) {
        case ListKind::NotList: throw wrong_column_type(kHashes, t.name, kExpectAnyList);
        case ListKind::List:
            if (!t.int64_values) throw wrong_column_type(kHashes, t.name, kExpectList);
            break;
        case ListKind::LargeList:
            if (!t.int64_values) throw wrong_column_type(kHashes, t.name, kExpectLargeList);
            break;
    }
}

// Appends row `row` of the batch as the next sketch (values sorted ascending).
void append_row(SketchStore& store, std::string_view accession, const HashListColumnView& hashes, size_t row) {
    size_t start = store.hashes.size();
    // A null list row still produces an entry, an empty sketch, so accessions and offsets stay
    // aligned with the loaded rows.
    if (!hashes.is_null(row)) {
        auto [b, e] = hashes.range(row);
        if (e < b) throw parquet_failure("list offsets decrease at row " + std::to_string(row));
        if (!hashes.values_validity) {
            const int64_t* v = hashes.values + hashes.values_offset;
            store.hashes.insert(store.hashes.end(), v + b, v + e);
        } else {
            // A null element carries no hash value.
            for (int64_t p = b; p < e; ++p)
                if (!hashes.value_is_null(p)) store.hashes.push_back(hashes.values[hashes.values_offset + p]);
        }
    }
    auto first = store.hashes.begin() + static_cast<std::ptrdiff_t>(start);
    // The is_sorted pass avoids a sort for lists that are already ascending; duplicate hashes are
    // kept.
    if (!std::is_sorted(first, store.hashes.end())) std::sort(first, store.hashes.end());
    store.accessions.emplace_back(accession);
    // Pushed last so offsets.back() equals hashes.size(); offsets starts at {0}, so it keeps one
    // more entry than accessions.
    store.offsets.push_back(store.hashes.size());
}

void check_lengths(const Utf8ColumnView& acc, const HashListColumnView& hashes) {
    if (acc.length != hashes.length)
        throw parquet_failure("columns of one row group differ in length (" + std::to_string(acc.length) + " and " +
                              std::to_string(hashes.length) + ")");
}

}  // namespace

SketchStore SketchStore::load_parquet(ParquetSource& source,
                                      const std::optional<std::vector<std::string>>& requested) {
    SketchStore store;
    const size_t groups = source.num_row_groups();

    if (!requested) {
        bool checked = false;
        for (size_t g = 0; g < groups; ++g) {
            if (source.num_rows(g) == 0) continue;
            if (!checked) {
                check_accession_type(source.column_type(kAccession));
                check_hashes_type(source.column_type(kHashes));
                checked = true;
            }
            Utf8ColumnView acc = source.read_accessions(g);
            HashListColumnView hashes = source.read_hashes(g);
            check_lengths(acc, hashes);
            for (size_t r = 0; r < acc.length; ++r) {
                if (acc.is_null(r)) {
                    LOG_WARN(kLogTarget, "skipping row ", r, " with null accession");
                    continue;
                }
                append_row(store, acc.value(r), hashes, r);
            }
        }
        return store;
    }

    AccessionFilter filter(*requested);
    const size_t leaf = accession_leaf_index(source.leaf_names());
    std::vector<bool> found(filter.sorted().size(), false);
    bool filter_checked = false, batch_checked = false;
    std::vector<uint32_t> rows;
    for (size_t g = 0; g < groups; ++g) {
        // Pruning runs before the row count is read; with an empty requested set, lower_bound on
        // the empty list gives end, so every group with valid statistics is pruned.
        if (!filter.may_match(source.statistics(g, leaf))) continue;
        if (source.num_rows(g) == 0) continue;
        if (!filter_checked) {
            ColumnType t = source.column_type(kAccession);
            // Only the accession type is needed to run the row filter; a failure here is reported
            // as a Parquet failure rather than a wrong-column error.
            if (!t.present || !t.utf8)
                throw parquet_failure(std::string(kAccession) + " column is not Utf8 during row-filter evaluation");
            filter_checked = true;
        }
        // The row filter looks at the accession column alone.
        Utf8ColumnView acc = source.read_accessions(g);
        rows.clear();
        for (size_t r = 0; r < acc.length; ++r)
            if (!acc.is_null(r) && filter.find(acc.value(r)) != AccessionFilter::npos)
                rows.push_back(static_cast<uint32_t>(r));
        // Groups with no selected row never read the hash column and never trigger the full type
        // check.
        if (rows.empty()) continue;
        if (!batch_checked) {
            check_accession_type(source.column_type(kAccession));
            check_hashes_type(source.column_type(kHashes));
            batch_checked = true;
        }
        HashListColumnView hashes = source.read_hashes(g);
        // acc stays usable after read_hashes because both views come from the same row group g.
        check_lengths(acc, hashes);
        for (uint32_t r : rows) {
            std::string_view a = acc.value(r);
            // find cannot return npos here, since every row in rows passed it; an accession
            // occurring in several rows is appended each time.
            found[filter.find(a)] = true;
            append_row(store, a, hashes, r);
        }
    }

    std::vector<std::string> missing;
    for (size_t i = 0; i < found.size(); ++i)
        if (!found[i]) missing.push_back(filter.sorted()[i]);
    // missing follows sorted() order, so the error lists accessions bytewise ascending.
    if (!missing.empty()) throw accessions_not_found(missing);
    return store;
}

}  // namespace kalvane::jaccard
