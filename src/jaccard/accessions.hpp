// Accession lists: one accession per line of a UTF-8 text file.
#pragma once
#include <string>
#include <vector>

namespace kalvane::jaccard {

// Non-empty lines of the file, trimmed, in file order. A read failure or
// invalid UTF-8 throws JaccardError ("io error: ...").
std::vector<std::string> read_accession_list(const std::string& path);

}  // namespace kalvane::jaccard
