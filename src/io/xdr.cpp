/*
 * Implements buffered positioned file reads and the XDR decoding built on them for the trajectory
 * readers. InputFile keeps a logical position pos_ and a window buf_ holding buf_len_ bytes read
 * from offset buf_start_. read_exact serves bytes from that window when it can, and otherwise
 * falls back to read_some, which refills the window with pread or reads large requests straight
 * into the caller's memory. XdrReader builds big-endian integers, floats, arrays, padded strings
 * and skips on read_exact, so every short read surfaces as an IoFailure of kind UnexpectedEof.
 */
#include "io/xdr.hpp"

#include "util/text.hpp"

#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kalvane::io {

void throw_eof() { throw IoFailure(IoFailure::Kind::UnexpectedEof, "failed to fill whole buffer"); }
void throw_os_error(int err, const std::string& path) { throw IoFailure(err, path); }
void throw_invalid(const std::string& text) { throw IoFailure(IoFailure::Kind::InvalidData, text); }

// Builds the warning in pieces. For example, format "XTC", 3 frames, data_end 1200, file_size 1500
// and claimed 0 give "XTC file '…' is cut short: read 3 complete frames; the data stops at byte
// offset 1200, inside frame 4 (the file has 1500 bytes; the rest is ignored)".
std::string cut_short_message(const char* format, const std::string& path, size_t frames, uint64_t data_end,
                              uint64_t file_size, size_t claimed) {
    std::string m = std::string(format) + " file '" + path + "' ";
    // A header count above the frames read changes the wording; claimed 0 can never exceed frames,
    // so formats without a count always get "is cut short".
    if (claimed > frames)
        m += "holds fewer frames than its header's " + std::to_string(claimed);
    else
        m += "is cut short";
    m += ": read " + std::to_string(frames) + " complete frame" + (frames == 1 ? "" : "s") +
         "; the data stops at byte offset " + std::to_string(data_end);
    // data_end equal to file_size means the last frame ended exactly at the end of the file, so no
    // partial frame is named.
    if (data_end < file_size)
        m += ", inside frame " + std::to_string(frames + 1) + " (the file has " + std::to_string(file_size) +
             " bytes; the rest is ignored)";
    else
        m += " (the end of the file)";
    return m;
}

namespace {
// st_mtim gives the modification time to the nanosecond; the seconds keep their sign, and the
// nanoseconds (below one billion) fit in 32 bits.
FileMetadata from_stat(const struct stat& st) {
    FileMetadata m;
    m.size = static_cast<uint64_t>(st.st_size);
    m.mtime_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
    m.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    return m;
}
}  // namespace

FileMetadata file_metadata(int fd) {
    struct stat st;
    // A bare descriptor has no path to report, hence the empty string.
    if (fstat(fd, &st) != 0) throw_os_error(errno, "");
    return from_stat(st);
}

FileMetadata path_metadata(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    return from_stat(st);
}

InputFile::InputFile(const std::string& path, size_t buffer_size) : path_(path) {
    // A NUL would silently cut the name short and open a different file.
    if (path.find('\0') != std::string::npos) throw_invalid("file name contained an unexpected NUL byte");
    // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path);
    struct stat st;
    // A read-only open succeeds on a directory, so a directory is rejected here with EISDIR. The
    // descriptor is closed by hand because a constructor that throws never runs the destructor.
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw_os_error(EISDIR, path);
    }
    // The window is at least 64 bytes: a buffer_size of 0 or 10 becomes 64.
    buf_.resize(buffer_size < 64 ? 64 : buffer_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets fd -1, so its destructor closes nothing, and an empty window, so it
// serves no bytes.
InputFile::InputFile(InputFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), pos_(o.pos_), buf_(std::move(o.buf_)), buf_start_(o.buf_start_), buf_len_(o.buf_len_) {
    o.fd_ = -1;
    o.buf_len_ = 0;
}

// Loops because pread may return fewer bytes than asked. The count returned is below n only at end
// of file (r == 0) or when the offset would pass INT64_MAX. Interrupted calls are retried; any
// other error throws with the path.
size_t InputFile::pread_full(void* dst, size_t n, uint64_t at) {
    auto* out = static_cast<unsigned char*>(dst);
    size_t got = 0;
    while (got < n) {
        // Offsets past what off_t holds lie beyond the end of any file.
        if (at > static_cast<uint64_t>(INT64_MAX) - got) break;
        ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Copies from the window while pos_ lies inside it. Once the window is used up, a remainder at
// least as large as the buffer goes straight into dst, and a smaller one refills the window from
// pos_. With the default 8192-byte buffer, a 20000-byte remainder is read directly, while a
// 100-byte one reloads 8192 bytes starting at pos_.
size_t InputFile::read_some(void* dst, size_t n) {
    if (n == 0) return 0;
    auto* out = static_cast<unsigned char*>(dst);
    size_t done = 0;
    while (done < n) {
        if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
            size_t off = static_cast<size_t>(pos_ - buf_start_);
            size_t take = std::min(n - done, buf_len_ - off);
            std::memcpy(out + done, buf_.data() + off, take);
            done += take;
            pos_ += take;
            continue;
        }
        size_t want = n - done;
        // The direct read ends the loop: pread_full already retried until it had every byte or hit
        // end of file, so a short count here means the file ended.
        if (want >= buf_.size()) {
            size_t got = pread_full(out + done, want, pos_);
            done += got;
            pos_ += got;
            break;
        }
        buf_start_ = pos_;
        buf_len_ = pread_full(buf_.data(), buf_.size(), pos_);
        // An empty refill means pos_ is at or past the end of the file, and the loop stops with
        // done below n.
        if (buf_len_ == 0) break;
    }
    return done;
}

void InputFile::read_exact(void* dst, size_t n) {
    if (n == 0) return;  // dst may be null (an empty vector's data())
    // Fast path: the bytes are already in the window (written without sums
    // that a position taken from file content could wrap around).
    if (pos_ >= buf_start_ && pos_ - buf_start_ <= buf_len_ && n <= buf_len_ - (pos_ - buf_start_)) {
        std::memcpy(dst, buf_.data() + (pos_ - buf_start_), n);
        pos_ += n;
        return;
    }
    // By the time this throws, read_some may already have moved pos_ forward by a partial count.
    if (read_some(dst, n) != n) throw_eof();
}

FileMetadata InputFile::metadata() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) throw_os_error(errno, path_);
    return from_stat(st);
}

// Answers from the window when possible; otherwise it probes one byte at pos_ with pread, leaving
// the window and the position unchanged.
bool InputFile::at_eof() {
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) return false;
    unsigned char c;
    return pread_full(&c, 1, pos_) == 0;
}

// The big-endian bit pattern is moved into the float with memcpy rather than a pointer cast, which
// keeps the reinterpretation within the language's aliasing rules.
float be_f32(const unsigned char* p) {
    uint32_t u = load_be32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

double be_f64(const unsigned char* p) {
    uint64_t u = load_be64(p);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

int32_t XdrReader::read_i32() { return static_cast<int32_t>(read_u32()); }

uint32_t XdrReader::read_u32() {
    unsigned char b[4];
    file_.read_exact(b, 4);
    return load_be32(b);
}

float XdrReader::read_f32() {
    unsigned char b[4];
    file_.read_exact(b, 4);
    return be_f32(b);
}

double XdrReader::read_f64() {
    unsigned char b[8];
    file_.read_exact(b, 8);
    return be_f64(b);
}

// Reads the raw bytes straight into dst, then byte-swaps each 4-byte word in place, which turns
// XDR's big-endian order into host order on a little-endian host. dst must hold n floats.
void XdrReader::read_f32_array(float* dst, size_t n) {
    file_.read_exact(dst, n * 4);
    auto* u = reinterpret_cast<uint32_t*>(dst);
    for (size_t i = 0; i < n; ++i) u[i] = __builtin_bswap32(u[i]);
}

void XdrReader::read_f64_array(double* dst, size_t n) {
    file_.read_exact(dst, n * 8);
    auto* u = reinterpret_cast<uint64_t*>(dst);
    for (size_t i = 0; i < n; ++i) u[i] = __builtin_bswap64(u[i]);
}

std::string XdrReader::read_string() {
    uint32_t len = read_u32();
    // Lengths of 2^31 or more are refused at once; smaller ones are still only trusted as their
    // bytes actually arrive.
    if (len >= 0x80000000u) throw_invalid("XDR string length " + std::to_string(len) + " is too large");
    // Read in pieces so a bogus length at the end of a file cannot force a huge allocation.
    std::string bytes;
    size_t left = len;
    char piece[4096];
    while (left > 0) {
        size_t take = std::min(left, sizeof piece);
        file_.read_exact(piece, take);
        bytes.append(piece, take);
        left -= take;
    }
    unsigned char pad[4];
    // XDR pads data to a 4-byte boundary: a length of 5 is followed by 3 pad bytes, a length of 8
    // by none.
    size_t padding = (4 - len % 4) % 4;
    if (padding) file_.read_exact(pad, padding);
    return util::utf8_lossy(bytes);
}

// Reads and discards through a 64-byte array instead of seeking, so a count that runs past the end
// of the file raises UnexpectedEof at once. For example, n = 10 consumes 10 bytes plus 2 bytes of
// padding.
void XdrReader::skip(uint64_t n) {
    unsigned char piece[64];
    uint64_t left = n;
    while (left > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, sizeof piece));
        file_.read_exact(piece, take);
        left -= take;
    }
    size_t padding = static_cast<size_t>((4 - n % 4) % 4);
    if (padding) file_.read_exact(piece, padding);
}

// Only buffers of at least four 2 MiB pages (8 MiB) are advised. The range is shrunk inward, with
// the start rounded up and the end rounded down to 2 MiB boundaries, so only whole huge pages
// inside the buffer are named. The result of madvise is not checked.
void advise_huge_pages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (bytes < 4 * kHuge) return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

// Sums the sizes first so the output is reserved only once. Swapping each source with an empty
// vector frees its storage, which clear() would keep, and it leaves every input vector empty.
std::vector<float> flatten_frames(std::vector<std::vector<float>>& frames) {
    size_t total = 0;
    for (const auto& f : frames) total += f.size();
    std::vector<float> out;
    reserve_large(out, total);
    for (auto& f : frames) {
        out.insert(out.end(), f.begin(), f.end());
        std::vector<float>().swap(f);
    }
    return out;
}

}  // namespace kalvane::io
