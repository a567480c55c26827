// Low-level file access for the trajectory readers: a read-only file with
// positioned, buffered reads, and big-endian XDR primitives on top of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kalvane::io {

// An I/O failure with a kind the readers can inspect (a short read is the
// "end of trajectory" signal in some places and a hard error in others). An
// operating-system failure keeps its errno and path (IoError).
class IoFailure : public IoError {
public:
    enum class Kind { UnexpectedEof, Os, InvalidData };
    IoFailure(Kind kind, const std::string& text) : IoError(text), kind_(kind) {}
    IoFailure(int err, const std::string& path) : IoError(err, path), kind_(Kind::Os) {}
    Kind kind() const { return kind_; }
    bool is_eof() const { return kind_ == Kind::UnexpectedEof; }

private:
    Kind kind_;
};

// Runs body; an IoFailure gets the readers' "IO error: " in front of its text. An
// operating-system failure stays an IoError with its errno and path.
template <typename F>
auto io_errors(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const IoFailure& e) {
        throw e.with_prefix("IO error");
    }
}

// The warning for a trajectory whose data stops before the end of the file or short of
// the frame count its header gives (`claimed`, 0 when the format has none): names the
// file, the complete frames read and the byte offset where they end.
std::string cut_short_message(const char* format, const std::string& path, size_t frames, uint64_t data_end,
                              uint64_t file_size, size_t claimed = 0);

[[noreturn]] void throw_eof();
// `path` is the file the failure concerns (empty when unknown).
[[noreturn]] void throw_os_error(int err, const std::string& path);
[[noreturn]] void throw_invalid(const std::string& text);

// Modification time and size of an open file.
struct FileMetadata {
    uint64_t size = 0;
    int64_t mtime_secs = 0;  // may be negative (before the epoch)
    uint32_t mtime_nanos = 0;
};

FileMetadata file_metadata(int fd);
FileMetadata path_metadata(const std::string& path);

// Read-only file with an internal window buffer; reads go through pread, so
// seeking is free and several handles on one file never interfere.
class InputFile {
public:
    static constexpr size_t kDefaultBuffer = 8192;

    explicit InputFile(const std::string& path, size_t buffer_size = kDefaultBuffer);
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    uint64_t tell() const { return pos_; }
    void seek(uint64_t pos) { pos_ = pos; }
    void advance(uint64_t n) { pos_ += n; }

    // Reads exactly n bytes at the current position (UnexpectedEof otherwise).
    void read_exact(void* dst, size_t n);
    // Reads up to n bytes; returns the count (0 at end of file).
    size_t read_some(void* dst, size_t n);
    // True when no byte is left at the current position.
    bool at_eof();

    FileMetadata metadata() const;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    size_t pread_full(void* dst, size_t n, uint64_t at);

    std::string path_;
    int fd_ = -1;
    uint64_t pos_ = 0;
    std::vector<unsigned char> buf_;
    uint64_t buf_start_ = 0;
    size_t buf_len_ = 0;
};

// Big-endian load/store helpers.
inline uint32_t load_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load_be64(const unsigned char* p) { return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4); }
float be_f32(const unsigned char* p);
double be_f64(const unsigned char* p);

// XDR (RFC 4506) primitives over an InputFile.
class XdrReader {
public:
    explicit XdrReader(InputFile& file) : file_(file) {}
    int32_t read_i32();
    uint32_t read_u32();
    float read_f32();
    double read_f64();
    // Length-prefixed string with padding; invalid UTF-8 becomes U+FFFD.
    std::string read_string();
    // Consumes n bytes (checking they exist) and the padding to a multiple of 4.
    void skip(uint64_t n);
    void read_f32_array(float* dst, size_t n);
    void read_f64_array(double* dst, size_t n);
    InputFile& file() { return file_; }

private:
    InputFile& file_;
};

// Asks the kernel to back a large, freshly reserved buffer with huge pages
// (far fewer page faults while it is first written). A hint only.
void advise_huge_pages(const void* data, size_t bytes);

template <typename T, typename Alloc>
void reserve_large(std::vector<T, Alloc>& v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
}

// One flat buffer of per-frame buffers, in frame order; each frame is released as
// soon as it has been copied, so the peak stays near one copy of the data.
std::vector<float> flatten_frames(std::vector<std::vector<float>>& frames);

}  // namespace kalvane::io
