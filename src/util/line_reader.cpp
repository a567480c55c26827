/*
 * Reads lines from a file, plain or gzip-compressed. read_raw serves the sniffed bytes in pending_
 * first and then reads the descriptor. sniff() runs on the first read and installs an inflater
 * when the first two bytes are the gzip magic. read_some hands out plain or inflated bytes, fill()
 * compacts and grows buf_ and appends more, and next() finds the newline, trims a trailing '\r'
 * and checks UTF-8. The view next() returns points into buf_, which fill() moves and may
 * reallocate, so the view dies at the next call.
 */
#include "util/line_reader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "util/text.hpp"

namespace kalvane::util {

// file_done marks the end of the raw file; stream_end marks that the last member ended and nothing
// but zero bytes followed.
struct LineReader::Gzip {
    z_stream z{};
    std::vector<unsigned char> in = std::vector<unsigned char>(64 * 1024);
    bool file_done = false;
    bool stream_end = false;  // the last member ended and no input followed
    Gzip() {
        // 15 window bits + 16: gzip wrapper only.
        if (inflateInit2(&z, 15 + 16) != Z_OK) throw IoError("cannot initialise gzip decompression");
    }
    ~Gzip() { inflateEnd(&z); }
};

LineReader::LineReader(const std::string& path, size_t buffer_size) : path_(path), buf_(buffer_size) {
    if (path.find('\0') != std::string::npos)
        throw IoError("file name contained an unexpected NUL byte");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoError(errno, path);
    // Only picks the error text in next(); whether the file is gzip is decided by its content.
    named_gz_ = ends_with_ignore_case(path, ".gz");
}

uint64_t LineReader::size_hint() const {
    struct stat st;
    // Pipes and other non-regular files report 0.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

size_t LineReader::read_raw(char* dst, size_t n) {
    // Sniffed bytes are replayed before the descriptor, so neither plain-text reading nor inflate
    // loses them.
    if (!pending_.empty()) {
        size_t k = std::min(n, pending_.size());
        std::memcpy(dst, pending_.data(), k);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        return k;
    }
    for (;;) {
        ssize_t got = ::read(fd_, dst, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno, path_);
        }
        return static_cast<size_t>(got);
    }
}

// Reads the first two bytes (kept as pending input) and switches to gzip
// decompression when they are the gzip magic number 1f 8b. Done on the first
// read, so open failures and read failures surface where they always did.
void LineReader::sniff() {
    sniffed_ = true;
    char magic[2];
    size_t got = 0;
    // Loops because a read may return a single byte. A file shorter than two bytes leaves got
    // below 2 and is read as plain text.
    while (got < 2) {
        size_t n = read_raw(magic + got, 2 - got);
        if (n == 0) break;
        got += n;
    }
    pending_.assign(magic, magic + got);
    if (got == 2 && static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b)
        gz_ = std::make_unique<Gzip>();
}

size_t LineReader::read_some(char* dst, size_t n) {
    if (!sniffed_) sniff();
    if (!gz_) return read_raw(dst, n);
    Gzip& g = *gz_;
    g.z.next_out = reinterpret_cast<Bytef*>(dst);
    g.z.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
    // Runs until inflate produces at least one byte or the stream ends, so a call returns a
    // partial read rather than filling all of dst.
    while (g.z.avail_out == n && !g.stream_end) {
        if (g.z.avail_in == 0 && !g.file_done) {
            size_t got = read_raw(reinterpret_cast<char*>(g.in.data()), g.in.size());
            // At end of file avail_in becomes 0, so inflate's Z_BUF_ERROR is reported as
            // truncation below.
            if (got == 0) g.file_done = true;
            g.z.next_in = g.in.data();
            g.z.avail_in = static_cast<uInt>(got);
        }
        int rc = inflate(&g.z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Concatenated members form one stream; trailing zero padding ends it.
            auto more_input = [&] {
                for (;;) {
                    // Zero bytes between or after members are skipped; any other byte starts a new
                    // member.
                    while (g.z.avail_in > 0 && *g.z.next_in == 0) {
                        ++g.z.next_in;
                        --g.z.avail_in;
                    }
                    if (g.z.avail_in > 0) return true;
                    if (g.file_done) return false;
                    size_t got = read_raw(reinterpret_cast<char*>(g.in.data()), g.in.size());
                    if (got == 0) {
                        g.file_done = true;
                        return false;
                    }
                    g.z.next_in = g.in.data();
                    g.z.avail_in = static_cast<uInt>(got);
                }
            };
            if (!more_input()) {
                g.stream_end = true;
                break;
            }
            // The reset keeps gzip-wrapper mode, so the next member's header is parsed afresh.
            if (inflateReset(&g.z) != Z_OK) throw IoError(kCorruptGzip);
            continue;
        }
        // Z_BUF_ERROR while input remains, or while more of the file can still be read, only means
        // no progress yet. Once the file is exhausted, the data was cut short.
        if (rc == Z_BUF_ERROR && g.z.avail_in == 0 && g.file_done) throw IoError(kCorruptGzip);  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw IoError(kCorruptGzip);
    }
    return n - g.z.avail_out;
}

bool LineReader::fill() {
    if (eof_) return false;
    // Shifts unread data to the front so the free space sits at the end.
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Doubles only when one unterminated line fills the whole buffer: a 70 KiB line in a 64 KiB
    // buffer grows it to 128 KiB.
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    size_t got = read_some(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) {
        eof_ = true;
        return false;
    }
    end_ += got;
    return true;
}

bool LineReader::next(std::string_view& line) {
    // Tracks how far the search has gone, so bytes already searched are not scanned again after
    // each fill.
    size_t scanned = begin_;
    for (;;) {
        const char* start = buf_.data() + scanned;
        const void* nl = std::memchr(start, '\n', end_ - scanned);
        if (nl) {
            size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
            size_t len = pos - begin_;
            line = std::string_view(buf_.data() + begin_, len);
            begin_ = pos + 1;
            break;
        }
        // fill() shifts data left by begin_, so scanned has to move back by the same amount.
        size_t consumed = begin_;
        scanned = end_;
        if (!fill()) {
            // With no bytes left, reading ends; otherwise the last line is returned without a
            // newline.
            if (begin_ == end_) return false;
            line = std::string_view(buf_.data() + begin_, end_ - begin_);
            begin_ = end_;
            break;
        }
        // For example, begin_ 100 and end_ 1000 give scanned 1000; after compaction it becomes
        // 900, the old end in new positions.
        scanned -= consumed;  // buffer was compacted by fill()
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For a .gz name without the gzip magic, kNotGzip replaces the UTF-8 complaint.
    if (!valid_utf8(line)) throw IoError(named_gz_ && !gz_ ? kNotGzip : kInvalidUtf8);
    return true;
}

}  // namespace kalvane::util
