#pragma once

#include <cstdint>
#include <string>

#include <quenda/base/error.hpp>

namespace quenda::capture {

// The failure of a capture session. Every failure of this platform is `Other`; the coded
// variants are the ones other platforms report, kept so that every user maps the same set.
class CaptureSessionError {
public:
    enum class Kind : std::uint8_t { Disconnected, SCKTimeout, SCKStreamError, AVSessionRuntimeError, AVSessionInterrupted, Other };

    static CaptureSessionError disconnected() { return CaptureSessionError(Kind::Disconnected); }
    static CaptureSessionError sck_timeout() { return CaptureSessionError(Kind::SCKTimeout); }
    static CaptureSessionError sck_stream_error(std::int32_t code) { return CaptureSessionError(Kind::SCKStreamError, code); }
    static CaptureSessionError av_session_runtime_error(std::int32_t code) { return CaptureSessionError(Kind::AVSessionRuntimeError, code); }
    static CaptureSessionError av_session_interrupted(std::int32_t code) { return CaptureSessionError(Kind::AVSessionInterrupted, code); }
    static CaptureSessionError other(base::Error error) {
        CaptureSessionError e(Kind::Other);
        e.error_ = std::move(error);
        return e;
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The status code of the coded variants, 0 otherwise.
    [[nodiscard]] std::int32_t code() const { return code_; }
    // The wrapped error of `Other`, nullptr otherwise.
    [[nodiscard]] const base::Error* wrapped() const { return kind_ == Kind::Other ? &error_ : nullptr; }

    // "disconnected", "sck stream error: 5", ...; `Other` shows the wrapped error's text.
    [[nodiscard]] std::string to_string() const;
    // Disconnected, SCKStreamError(-3), Other(<wrapped error's debug text>).
    [[nodiscard]] std::string debug_text() const;
    // As a generic error: the text alone, or for `Other` the wrapped error with its causes.
    [[nodiscard]] base::Error to_error() const;

    friend bool operator==(const CaptureSessionError&, const CaptureSessionError&) = default;

private:
    explicit CaptureSessionError(Kind kind, std::int32_t code = 0) : kind_(kind), code_(code) {}

    Kind kind_;
    std::int32_t code_ = 0;
    base::Error error_;
};

}  // namespace quenda::capture
