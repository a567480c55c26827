// Buffered line reader over a file descriptor: lines end at "\n", a trailing
// "\r" is dropped, and every line must be valid UTF-8. Failures throw IoError:
// with the errno and the path when the system refuses, else the content complaint.
// A gzip-compressed file (recognised by its magic bytes, whatever its name) is
// decompressed on the fly, member after member, without a temporary file; its
// lines are those of the uncompressed text.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kalvane::util {

class LineReader {
public:
    explicit LineReader(const std::string& path, size_t buffer_size = 64 * 1024);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Next line without its terminator; false at end of file. The view stays
    // valid until the next call.
    bool next(std::string_view& line);

    // Size of the file in bytes (compressed size for gzip), 0 when unknown; for
    // sizing buffers only.
    uint64_t size_hint() const;

    static constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

    static constexpr const char* kCorruptGzip = "corrupt or truncated gzip data";

    // A name ending in ".gz" over bytes that are neither gzip data nor text.
    static constexpr const char* kNotGzip =
        "not gzip data: the name ends in .gz but the file does not start with the gzip magic bytes 1f 8b "
        "(and is not plain text either)";

private:
    struct Gzip;
    bool fill();
    void sniff();
    size_t read_raw(char* dst, size_t n);  // from the file; 0 at its end
    size_t read_some(char* dst, size_t n);  // decompressed when gzip; 0 at the end
    std::string path_;
    int fd_ = -1;
    bool named_gz_ = false;
    bool sniffed_ = false;
    std::unique_ptr<Gzip> gz_;
    std::vector<char> pending_;  // bytes read while sniffing the magic number
    std::vector<char> buf_;
    size_t begin_ = 0;  // start of unread data
    size_t end_ = 0;    // end of valid data
    bool eof_ = false;
};

}  // namespace kalvane::util
