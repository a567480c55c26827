// Output files that appear whole or not at all: bytes go to a fresh temporary file
// beside the target (created exclusively, so no planted file or link is written
// through) and are renamed over the target only by commit(). A writer destroyed
// without commit() removes its temporary file and leaves the target untouched.
// Optionally gzip-compresses what is written (the readers accept gzip anywhere).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalvane::util {

class AtomicFile {
public:
    // Throws IoError "<path>: <reason>" when the temporary file cannot be created.
    explicit AtomicFile(const std::string& path, bool gzip = false);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Buffered; throws IoError on a failed write.
    void write(std::string_view bytes);
    void write(const void* data, size_t n) { write(std::string_view(static_cast<const char*>(data), n)); }
    // Bytes handed to write() so far (before compression).
    uint64_t written() const { return written_; }
    // Flushes, closes and renames into place; throws IoError on failure.
    void commit();

private:
    struct Deflate;
    void flush_buffer(bool finish);  // finish: end the gzip stream
    void write_raw(const char* data, size_t n);
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
    uint64_t written_ = 0;
    std::unique_ptr<Deflate> gz_;
    std::vector<char> buf_;
};

// True when the name ends in ".gz" (any case).
bool has_gz_suffix(std::string_view path);

}  // namespace kalvane::util
