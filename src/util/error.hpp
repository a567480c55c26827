// Native error types: one base class, one type per area; what() is the display text.
#pragma once
#include <stdexcept>
#include <string>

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

#define KALVANE_DEFINE_ERROR(Name) \
    class Name : public ::kalvane::Error { \
    public: \
        using ::kalvane::Error::Error; \
    }

KALVANE_DEFINE_ERROR(IoError);
KALVANE_DEFINE_ERROR(ParseError);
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

}  // namespace kalvane
