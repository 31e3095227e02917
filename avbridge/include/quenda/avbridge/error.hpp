#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::avbridge {

// One member per FFmpeg error code the layer knows; `Other` carries any other code as an
// error number (the code negated).
enum class ErrorKind : std::uint8_t {
    Other,
    Bug,
    Bug2,
    Unknown,
    Experimental,
    BufferTooSmall,
    Eof,
    Exit,
    External,
    InvalidData,
    PatchWelcome,
    Again,
    InputChanged,
    OutputChanged,
    BsfNotFound,
    DecoderNotFound,
    DemuxerNotFound,
    EncoderNotFound,
    OptionNotFound,
    MuxerNotFound,
    FilterNotFound,
    ProtocolNotFound,
    StreamNotFound,
    HttpBadRequest,
    HttpUnauthorized,
    HttpForbidden,
    HttpNotFound,
    HttpOther4xx,
    HttpServerError,
};

// The member's name ("InvalidData"); "Other" for Other.
std::string_view kind_name(ErrorKind kind);

class Error {
public:
    // A named member; `Other` made this way holds the error number 0.
    constexpr Error(ErrorKind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    // An FFmpeg result code to an error: a named member when the code is one of the
    // table's, otherwise Other with the error number -code.
    static Error from_code(int code);
    // Other with the given error number (an errno value).
    static constexpr Error other(int error_number) { return Error(ErrorKind::Other, error_number); }

    [[nodiscard]] constexpr ErrorKind kind() const { return kind_; }
    // The FFmpeg code this error stands for (for Other, the error number negated).
    [[nodiscard]] int code() const;
    // The error number of Other; 0 for named members.
    [[nodiscard]] constexpr int error_number() const { return errno_; }

    // "AvbridgeError(InvalidData:-1094995529)"; for Other the name part describes the
    // error number as a system error and the code part is the error number itself.
    [[nodiscard]] std::string text() const;
    // The same text as a general error value, for callers outside the layer.
    [[nodiscard]] base::Error to_error() const { return base::Error(text()); }

    friend constexpr bool operator==(const Error&, const Error&) = default;

private:
    constexpr Error(ErrorKind kind, int error_number) : kind_(kind), errno_(error_number) {}

    ErrorKind kind_;
    int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

}  // namespace quenda::avbridge
