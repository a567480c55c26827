// The in-memory sketch store and its loader.
//
// A store keeps every sketch as one sorted slice of a single flat hash array,
// so two sketches intersect with one linear merge. The loader reads a Parquet
// file through a ParquetSource (the decoding machinery lives with the caller);
// the accession filter, row-group pruning by statistics, the row filter, the
// column checks and the flat layout are decided here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvane::jaccard {

struct SketchStore {
    std::vector<std::string> accessions;  // one per loaded row, in file order
    std::vector<uint64_t> offsets{0};     // sketch k is hashes[offsets[k], offsets[k+1])
    std::vector<int64_t> hashes;          // each sketch sorted ascending

    size_t size() const { return accessions.size(); }
    std::span<const int64_t> sketch(size_t k) const {
        return {hashes.data() + offsets[k], static_cast<size_t>(offsets[k + 1] - offsets[k])};
    }

    // Loads the two sketch columns; with `requested`, only rows whose accession
    // is in that set (every requested accession must occur at least once).
    static SketchStore load_parquet(class ParquetSource& source,
                                    const std::optional<std::vector<std::string>>& requested);
};

// Arrow-layout views of decoded columns. Bitmaps are null when a column has no
// nulls; `offset` is the array's logical offset into its offsets and bitmap.
struct Utf8ColumnView {
    size_t length = 0;
    size_t offset = 0;
    const uint8_t* validity = nullptr;
    const int32_t* offsets = nullptr;
    const char* data = nullptr;

    bool is_null(size_t row) const {
        size_t bit = offset + row;
        return validity && !((validity[bit >> 3] >> (bit & 7)) & 1);
    }
    std::string_view value(size_t row) const {
        int32_t b = offsets[offset + row], e = offsets[offset + row + 1];
        return {data + b, static_cast<size_t>(e - b)};
    }
};

struct HashListColumnView {
    size_t length = 0;
    size_t offset = 0;
    const uint8_t* validity = nullptr;
    const int32_t* offsets32 = nullptr;  // List
    const int64_t* offsets64 = nullptr;  // LargeList
    size_t values_offset = 0;            // logical offset of the child array
    const uint8_t* values_validity = nullptr;
    const int64_t* values = nullptr;

    bool is_null(size_t row) const {
        size_t bit = offset + row;
        return validity && !((validity[bit >> 3] >> (bit & 7)) & 1);
    }
    // [begin, end) positions of the row's values in the child array (before values_offset).
    std::pair<int64_t, int64_t> range(size_t row) const {
        if (offsets64) return {offsets64[offset + row], offsets64[offset + row + 1]};
        return {offsets32[offset + row], offsets32[offset + row + 1]};
    }
    bool value_is_null(int64_t pos) const {
        size_t bit = values_offset + static_cast<size_t>(pos);
        return values_validity && !((values_validity[bit >> 3] >> (bit & 7)) & 1);
    }
};

// What the reader knows about a top-level column of the file's Arrow schema.
enum class ListKind { NotList, List, LargeList };
struct ColumnType {
    bool present = false;
    std::string name;       // the reader's own name for the Arrow type
    bool utf8 = false;      // Utf8 strings (plain or dictionary-encoded)
    ListKind list = ListKind::NotList;
    bool int64_values = false;  // list of Int64
};

// Raw minimum and maximum of a column chunk; absent when not written.
struct RowGroupStats {
    std::optional<std::string> min;
    std::optional<std::string> max;
};

// The Parquet reading machinery, as the loader needs it. A view returned by
// read_* stays valid until another row group is read or the source is destroyed.
class ParquetSource {
public:
    virtual ~ParquetSource() = default;
    virtual std::vector<std::string> leaf_names() = 0;  // Parquet schema leaves, in order
    virtual ColumnType column_type(const std::string& column) = 0;
    virtual size_t num_row_groups() = 0;
    virtual size_t num_rows(size_t row_group) = 0;
    virtual RowGroupStats statistics(size_t row_group, size_t leaf) = 0;
    virtual Utf8ColumnView read_accessions(size_t row_group) = 0;
    virtual HashListColumnView read_hashes(size_t row_group) = 0;
};

// Index of the first leaf named "accession"; JaccardError (missing column) otherwise.
size_t accession_leaf_index(const std::vector<std::string>& leaf_names);

// Checks that a path can be opened for reading (JaccardError open failure otherwise).
void check_readable(const std::string& path);

// The requested accession set: sorted bytewise without duplicates.
class AccessionFilter {
public:
    explicit AccessionFilter(std::vector<std::string> requested);
    const std::vector<std::string>& sorted() const { return sorted_; }
    // Position in sorted() or npos.
    size_t find(std::string_view accession) const;
    // False when the statistics prove that no requested accession lies in [min, max].
    bool may_match(const RowGroupStats& stats) const;
    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    std::vector<std::string> sorted_;
    std::unordered_map<std::string_view, size_t> index_;  // views into sorted_
};

}  // namespace kalvane::jaccard
