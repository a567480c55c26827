/*
 * Builds the display messages of sketch-loading failures. Each one is a JaccardError whose text
 * starts with a fixed phrase naming the failing stage, followed by the path or detail the caller
 * passes. Missing accessions are shown as a bracketed, comma-separated list of quoted, escaped
 * strings.
 */
#include "jaccard/error.hpp"

namespace kalvane::jaccard {

JaccardError open_failure(const std::string& path, const std::string& os_error) {
    return JaccardError("failed to open parquet file " + path + ": " + os_error);
}

JaccardError parquet_failure(const std::string& detail) { return JaccardError("parquet error: " + detail); }

JaccardError arrow_failure(const std::string& detail) { return JaccardError("arrow error: " + detail); }

JaccardError wrong_column_type(const std::string& column, const std::string& actual, const std::string& expected) {
    return JaccardError("column '" + column + "' has unexpected arrow type " + actual + " (expected " + expected +
                        ")");
}

JaccardError missing_column(const std::string& column) {
    return JaccardError("column '" + column + "' not found in parquet schema");
}

namespace {
// A double-quoted string with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    // Iterating as unsigned char keeps bytes of 0x80 and above positive, so they skip the
    // control-character branch and multibyte UTF-8 is copied through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}
}  // namespace

// The missing accessions are listed in the order given, e.g. {a, b} gives ["a", "b"], and an empty
// vector gives [].
JaccardError accessions_not_found(const std::vector<std::string>& missing) {
    std::string list = "[";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i) list += ", ";
        append_quoted(list, missing[i]);
    }
    list += "]";
    return JaccardError("requested accessions not found in the parquet input: " + list);
}

JaccardError npy_write_failure(const std::string& path, const std::string& detail) {
    return JaccardError("failed to write npy output to " + path + ": " + detail);
}

JaccardError index_failure(const std::string& path, const std::string& detail) {
    return JaccardError("failed to (de)serialize accession index at " + path + ": " + detail);
}

JaccardError io_failure(const std::string& detail) { return JaccardError("io error: " + detail); }

}  // namespace kalvane::jaccard
