/*
 * Writes a file under a unique temporary name beside the target and renames it onto the target
 * only in commit; the destructor closes the descriptor and unlinks the temporary unless commit got
 * as far as the rename. Writes collect in a 256 KiB buffer, and with gzip the buffer is compressed
 * through zlib before reaching the descriptor. Errors are raised as IoError carrying the target
 * path and the system message.
 */
#include "util/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <zlib.h>

#include "util/error.hpp"

namespace kalvane::util {

namespace {
constexpr size_t kBuffer = 1 << 18;

[[noreturn]] void fail(const std::string& path, int err) { throw IoError(path + ": " + os_error_text(err)); }
}  // namespace

struct AtomicFile::Deflate {
    z_stream z{};
    Deflate() {
        // Window bits 15 + 16: a gzip wrapper; level 6 as gzip's default.
        if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw IoError("cannot initialise gzip compression");
    }
    ~Deflate() { deflateEnd(&z); }
};

AtomicFile::AtomicFile(const std::string& path, bool gzip) : target_(path) {
    if (path.find('\0') != std::string::npos) throw IoError("file name contained an unexpected NUL byte");
    if (path.empty()) throw IoError("empty file name");
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The name is target + ".tmp.<pid>.<16 hex digits>", mixing random-device bits with a
        // process-wide counter so that threads of one process differ too.
        const uint64_t salt = (uint64_t(rd()) << 32) ^ rd() ^ counter.fetch_add(1);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%016llx", static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(salt));
        temp_ = target_ + suffix;
        // O_EXCL makes a name collision fail with EEXIST, which retries with a new name, and
        // O_NOFOLLOW refuses a symlink at that path; any other error throws at once.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST) fail(path, errno);
    }
    // All 64 attempts collided, so the failure is reported as EEXIST.
    if (fd_ < 0) fail(path, EEXIST);
    if (gzip) gz_ = std::make_unique<Deflate>();
    buf_.reserve(kBuffer);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFile::write_raw(const char* data, size_t n) {
    while (n > 0) {
        // Partial writes continue from where they stopped, and EINTR retries the same call.
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(target_, errno);
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void AtomicFile::flush_buffer(bool finish) {
    if (!gz_) {
        write_raw(buf_.data(), buf_.size());
        buf_.clear();
        return;
    }
    // Compressed output passes through a 64 KiB stack chunk, written out after each deflate call.
    char out[kBuffer / 4];
    z_stream& z = gz_->z;
    z.next_in = reinterpret_cast<Bytef*>(buf_.data());
    z.avail_in = static_cast<uInt>(buf_.size());
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw IoError(target_ + ": gzip compression failed");
        write_raw(out, sizeof out - z.avail_out);
        // With Z_FINISH the loop runs until the stream ends; otherwise it stops once all input is
        // consumed and deflate left room in the chunk, meaning no output was held back.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    buf_.clear();
}

void AtomicFile::write(std::string_view bytes) {
    // The count covers the bytes given by the caller, not the compressed size.
    written_ += bytes.size();
    if (buf_.size() + bytes.size() > kBuffer) {
        flush_buffer(false);
        // Large uncompressed writes bypass the buffer after it is emptied; with gzip they are
        // still buffered, so the buffer can grow past kBuffer.
        if (bytes.size() >= kBuffer && !gz_) {
            write_raw(bytes.data(), bytes.size());
            return;
        }
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void AtomicFile::commit() {
    flush_buffer(true);
    const int fd = fd_;
    // fd_ is cleared before close so the destructor never closes it again; if close or rename
    // fails, committed_ stays false and the temporary is unlinked.
    fd_ = -1;
    if (::close(fd) != 0) fail(target_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(target_, errno);
    committed_ = true;
}

bool has_gz_suffix(std::string_view path) {
    if (path.size() < 3) return false;
    std::string_view s = path.substr(path.size() - 3);
    // The ".gz" test ignores the case of the letters, so ".GZ" and ".Gz" also count.
    return s[0] == '.' && (s[1] == 'g' || s[1] == 'G') && (s[2] == 'z' || s[2] == 'Z');
}

}  // namespace kalvane::util
