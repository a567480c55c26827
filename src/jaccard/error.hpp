// Display texts of the sketch-loading failures, all carried by JaccardError.
#pragma once
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kalvane::jaccard {

// Each factory returns the error rather than throwing it, so callers write throw
// open_failure(path, err), and the message text is fixed here in one place.
JaccardError open_failure(const std::string& path, const std::string& os_error);
JaccardError parquet_failure(const std::string& detail);
JaccardError arrow_failure(const std::string& detail);
JaccardError wrong_column_type(const std::string& column, const std::string& actual, const std::string& expected);
JaccardError missing_column(const std::string& column);
// All missing accessions are reported together in one message rather than one error per accession.
JaccardError accessions_not_found(const std::vector<std::string>& missing);
JaccardError npy_write_failure(const std::string& path, const std::string& detail);
JaccardError index_failure(const std::string& path, const std::string& detail);
JaccardError io_failure(const std::string& detail);

// Expected-type texts of the wrong-type failure.
inline constexpr const char* kExpectUtf8 = "Utf8";
// These texts fill the expected argument of wrong_column_type; kExpectAnyList names both list
// widths, for a column where either one is accepted.
inline constexpr const char* kExpectList = "List<Int64>";
inline constexpr const char* kExpectLargeList = "LargeList<Int64>";
inline constexpr const char* kExpectAnyList = "List<Int64> or LargeList<Int64>";

}  // namespace kalvane::jaccard
