// Lines a structure reader could not read and left out: counted while reading,
// reported once per file as a warning.
#pragma once
#include <cstdint>
#include <string>

namespace kalvane::io {

class SkippedLines {
public:
    void add(uint64_t line_number) {
        if (count_ == 0) first_ = line_number;
        ++count_;
    }
    uint64_t count() const { return count_; }
    uint64_t first() const { return first_; }
    // One warning (if any line was skipped): "<path>: skipped 3 ATOM/HETATM lines
    // that could not be read (first at line 12)".
    void report(const std::string& path, const char* what) const;

private:
    uint64_t count_ = 0;
    uint64_t first_ = 0;
};

}  // namespace kalvane::io
