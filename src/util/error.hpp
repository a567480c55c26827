// Native error types: one base class, one type per cause or area; what() is the display text.
// IoError carries the errno and the path of an operating-system failure, so the binding
// layer can raise the matching OSError subclass; ParseError can carry the line (or record)
// of the content it rejects.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalvane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Internal invariant violation (a bug, not bad input). Mapped to a BaseException subclass.
class InternalError : public Error {
public:
    using Error::Error;
};

// A failure to open, read or write a file. With an errno it is an operating-system failure
// on `path` (text "<os text>: '<path>'", or the os text alone when the path is unknown); without one (errno 0)
// it is an I/O-level fault of the data itself, such as a corrupt compressed stream.
class IoError : public Error {
public:
    explicit IoError(const std::string& text) : Error(text) {}
    IoError(int err, std::string path);
    // An operating-system failure on `path` whose whole text the caller words.
    IoError(const std::string& text, int err, std::string path) : Error(text), errno_(err), path_(std::move(path)) {}
    int error_number() const { return errno_; }
    const std::string& path() const { return path_; }
    // The operating system's text for error_number() ("No such file or directory").
    std::string os_text() const;
    // The same failure with "<prefix>: " in front of the text.
    IoError with_prefix(std::string_view prefix) const;

private:
    int errno_ = 0;
    std::string path_;
};

// Content that cannot be read as the format it claims to be. `line` (1-based; 0 = none)
// is the line or record the text speaks of.
class ParseError : public Error {
public:
    explicit ParseError(const std::string& text) : Error(text) {}
    ParseError(const std::string& text, size_t line) : Error(text), line_(line) {}
    size_t line() const { return line_; }

private:
    size_t line_ = 0;
};

#define KALVANE_DEFINE_ERROR(Name) \
    class Name : public ::kalvane::Error { \
    public: \
        using ::kalvane::Error::Error; \
    }

KALVANE_DEFINE_ERROR(ParamError);
KALVANE_DEFINE_ERROR(XtcError);
KALVANE_DEFINE_ERROR(TrrError);
KALVANE_DEFINE_ERROR(DcdError);
KALVANE_DEFINE_ERROR(FastaError);
KALVANE_DEFINE_ERROR(NewickError);
KALVANE_DEFINE_ERROR(TmAlignError);
KALVANE_DEFINE_ERROR(JaccardError);
KALVANE_DEFINE_ERROR(ProjectionError);

// Text of an errno value in the form used by every file-level error.
std::string os_error_text(int err);

// Runs body; a kalvane::Error gets `stage` and ": " in front of its text and becomes a
// Wrapped, except an operating-system failure, which stays an IoError (errno and path
// kept) under the same text. InternalError and Wrapped itself pass unchanged.
template <typename Wrapped, typename F>
auto rethrow_staged(std::string_view stage, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const InternalError&) {
        throw;
    } catch (const Wrapped&) {
        throw;
    } catch (const IoError& e) {
        if (e.error_number() != 0) throw e.with_prefix(stage);
        throw Wrapped(std::string(stage) + ": " + e.what());
    } catch (const Error& e) {
        throw Wrapped(std::string(stage) + ": " + e.what());
    }
}

}  // namespace kalvane
