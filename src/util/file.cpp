/*
 * Reads a whole file into a string with POSIX calls and reports each failure as an IoError
 * carrying the errno and the path.
 */
#include "util/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"

namespace kalvane::util {

std::string read_file(const std::string& path) {
    // open() would stop at the embedded NUL and open a different, shorter name.
    if (path.find('\0') != std::string::npos) throw IoError("file name contained an unexpected NUL byte");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError(errno, path);
    std::string data;
    struct stat st {};
    // The reservation is only a hint: for a pipe, or when fstat fails, the loop still reads until
    // end of file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The errno is saved first because close() may change it.
            int err = errno;
            ::close(fd);
            throw IoError(err, path);
        }
        if (got == 0) break;
        data.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    return data;
}

}  // namespace kalvane::util
