/*
 * Translates between FFmpeg's negative error codes and ErrorKind, and prints errors as text. One
 * table serves both directions: from_code searches it by code, while code and kind_name search it
 * by kind. A code outside the table becomes Other and keeps its system error number, so it
 * converts back without loss.
 */
#include <quenda/avbridge/error.hpp>

extern "C" {
#include <libavutil/error.h>
}

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quenda::avbridge {
namespace {

struct Entry {
    ErrorKind kind;
    int code;
    std::string_view name;
};

// ErrorKind::Other has no row, and code and kind_name depend on that for their fallback. A new
// kind needs a row here, or it would print as "Other" and lose its FFmpeg code.
constexpr std::array kTable{
    Entry{ErrorKind::Bug, AVERROR_BUG, "Bug"},
    Entry{ErrorKind::Bug2, AVERROR_BUG2, "Bug2"},
    Entry{ErrorKind::Unknown, AVERROR_UNKNOWN, "Unknown"},
    Entry{ErrorKind::Experimental, AVERROR_EXPERIMENTAL, "Experimental"},
    Entry{ErrorKind::BufferTooSmall, AVERROR_BUFFER_TOO_SMALL, "BufferTooSmall"},
    Entry{ErrorKind::Eof, AVERROR_EOF, "Eof"},
    Entry{ErrorKind::Exit, AVERROR_EXIT, "Exit"},
    Entry{ErrorKind::External, AVERROR_EXTERNAL, "External"},
    Entry{ErrorKind::InvalidData, AVERROR_INVALIDDATA, "InvalidData"},
    Entry{ErrorKind::PatchWelcome, AVERROR_PATCHWELCOME, "PatchWelcome"},
    Entry{ErrorKind::Again, AVERROR(EAGAIN), "Again"},
    Entry{ErrorKind::InputChanged, AVERROR_INPUT_CHANGED, "InputChanged"},
    Entry{ErrorKind::OutputChanged, AVERROR_OUTPUT_CHANGED, "OutputChanged"},
    Entry{ErrorKind::BsfNotFound, AVERROR_BSF_NOT_FOUND, "BsfNotFound"},
    Entry{ErrorKind::DecoderNotFound, AVERROR_DECODER_NOT_FOUND, "DecoderNotFound"},
    Entry{ErrorKind::DemuxerNotFound, AVERROR_DEMUXER_NOT_FOUND, "DemuxerNotFound"},
    Entry{ErrorKind::EncoderNotFound, AVERROR_ENCODER_NOT_FOUND, "EncoderNotFound"},
    Entry{ErrorKind::OptionNotFound, AVERROR_OPTION_NOT_FOUND, "OptionNotFound"},
    Entry{ErrorKind::MuxerNotFound, AVERROR_MUXER_NOT_FOUND, "MuxerNotFound"},
    Entry{ErrorKind::FilterNotFound, AVERROR_FILTER_NOT_FOUND, "FilterNotFound"},
    Entry{ErrorKind::ProtocolNotFound, AVERROR_PROTOCOL_NOT_FOUND, "ProtocolNotFound"},
    Entry{ErrorKind::StreamNotFound, AVERROR_STREAM_NOT_FOUND, "StreamNotFound"},
    Entry{ErrorKind::HttpBadRequest, AVERROR_HTTP_BAD_REQUEST, "HttpBadRequest"},
    Entry{ErrorKind::HttpUnauthorized, AVERROR_HTTP_UNAUTHORIZED, "HttpUnauthorized"},
    Entry{ErrorKind::HttpForbidden, AVERROR_HTTP_FORBIDDEN, "HttpForbidden"},
    Entry{ErrorKind::HttpNotFound, AVERROR_HTTP_NOT_FOUND, "HttpNotFound"},
    Entry{ErrorKind::HttpOther4xx, AVERROR_HTTP_OTHER_4XX, "HttpOther4xx"},
    Entry{ErrorKind::HttpServerError, AVERROR_HTTP_SERVER_ERROR, "HttpServerError"},
};

const Entry* find_kind(ErrorKind kind) {
    for (const auto& e : kTable)
        if (e.kind == kind) return &e;
    // Null means that the kind has no fixed code.
    return nullptr;
}

// The coarse kind of a system error, as the rest of the program names I/O failures.
std::string_view errno_kind(int n) {
    switch (n) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EPIPE: return "BrokenPipe";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSYS:
        case ENOTSUP: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        default: return "Other";
    }
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
    if (const auto* e = find_kind(kind)) return e->name;
    return "Other";
}

Error Error::from_code(int code) {
    // The table goes first, so EAGAIN becomes Again although it is a system error.
    for (const auto& e : kTable)
        if (e.code == code) return Error(e.kind);
    // FFmpeg negates system errors, so -2 (ENOENT on Linux) is stored as 2, and code turns it back
    // into -2.
    return Error(ErrorKind::Other, -code);
}

int Error::code() const {
    if (const auto* e = find_kind(kind_)) return e->code;
    return -errno_;
}

std::string Error::text() const {
    // A kind from the table prints its name and FFmpeg code, as in
    // "AvbridgeError(Eof:-541478725)".
    if (kind_ != ErrorKind::Other) {
        return "AvbridgeError(" + std::string(kind_name(kind_)) + ":" + std::to_string(code()) + ")";
    }
    char buf[256];
    // This is the GNU strerror_r, which returns the message and may leave buf untouched, so use
    // the returned pointer and not buf.
    const char* message = strerror_r(errno_, buf, sizeof buf);
    // On Linux, error 2 gives "AvbridgeError(os error 2 (NotFound: No such file or directory):2)";
    // the number at the end is the positive one, unlike the code printed above.
    return "AvbridgeError(os error " + std::to_string(errno_) + " (" + std::string(errno_kind(errno_)) + ": " +
           message + "):" + std::to_string(errno_) + ")";
}

}  // namespace quenda::avbridge
