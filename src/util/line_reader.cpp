#include "util/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/text.hpp"

namespace kalvane::util {

LineReader::LineReader(const std::string& path, size_t buffer_size) : buf_(buffer_size) {
    if (path.find('\0') != std::string::npos)
        throw IoError("file name contained an unexpected NUL byte");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoError(os_error_text(errno));
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
        ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IoError(os_error_text(errno));
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<size_t>(got);
        return true;
    }
}

bool LineReader::next(std::string_view& line) {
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
        size_t consumed = begin_;
        scanned = end_;
        if (!fill()) {
            if (begin_ == end_) return false;
            line = std::string_view(buf_.data() + begin_, end_ - begin_);
            begin_ = end_;
            break;
        }
        scanned -= consumed;  // buffer was compacted by fill()
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) throw IoError(kInvalidUtf8);
    return true;
}

}  // namespace kalvane::util
