// Whole-file reading with the error texts every reader shares.
#pragma once
#include <string>

namespace kalvane::util {

// The whole file as bytes. Throws IoError with the errno and the path (or a
// NUL-in-name complaint).
std::string read_file(const std::string& path);

}  // namespace kalvane::util
