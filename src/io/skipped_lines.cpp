/*
 * Emits the one warning for a file's skipped lines, adding a plural "s" when more than one line
 * was skipped.
 */
#include "io/skipped_lines.hpp"

#include "util/log.hpp"

namespace kalvane::io {

void SkippedLines::report(const std::string& path, const char* what) const {
    if (count_ == 0) return;
    LOG_WARN("kalvane::io::skipped_lines", path, ": skipped ", count_, " ", what, count_ == 1 ? "" : "s",
             " that could not be read (first at line ", first_, ")");
}

}  // namespace kalvane::io
