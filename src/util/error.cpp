/*
 * Builds IoError texts from the errno text and its number, with the path appended in quotes when
 * known. It also makes prefixed copies that keep the errno and the path.
 */
#include "util/error.hpp"

#include <cstring>

namespace kalvane {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

IoError::IoError(int err, std::string path)
    : Error(path.empty() ? os_error_text(err) : os_error_text(err) + ": '" + path + "'"),
      errno_(err),
      path_(std::move(path)) {}

std::string IoError::os_text() const {
    // Errno 0 has no operating-system text, so the whole message is returned instead.
    if (errno_ == 0) return what();
    char buf[256];
    return strerror_r(errno_, buf, sizeof buf);
}

IoError IoError::with_prefix(std::string_view prefix) const {
    return IoError(std::string(prefix) + ": " + what(), errno_, path_);
}

}  // namespace kalvane
