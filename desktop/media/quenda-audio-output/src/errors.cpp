#include <quenda/audio_output/errors.hpp>

#include <string_view>

namespace quenda::audio_output {

namespace {

constexpr std::string_view kUnplugged =
    "The requested device is no longer available. For example, it has been unplugged.";

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
        case ErrorKind::StreamConfigNotSupported: return "StreamConfigNotSupported";
        case ErrorKind::InvalidArgument: return "InvalidArgument";
        case ErrorKind::StreamIdOverflow: return "StreamIdOverflow";
        case ErrorKind::BackendSpecific: return "BackendSpecific";
    }
    return "BackendSpecific";
}

// The texts of the variants without a payload, per error type.
std::string_view fixed_text(detail::BuildTag /*tag*/, ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DeviceNotAvailable: return kUnplugged;
        case ErrorKind::StreamConfigNotSupported: return "The requested stream configuration is not supported by the device.";
        case ErrorKind::InvalidArgument: return "The requested device does not support this capability (invalid argument)";
        case ErrorKind::StreamIdOverflow: return "Adding a new stream ID would cause an overflow";
        case ErrorKind::BackendSpecific: break;
    }
    return "";
}
std::string_view fixed_text(detail::ConfigsTag /*tag*/, ErrorKind kind) {
    if (kind == ErrorKind::InvalidArgument) {
        return "Invalid argument passed to the backend. For example, this happens when trying to read capture "
               "capabilities when the device does not support it.";
    }
    return kUnplugged;
}
std::string_view fixed_text(detail::StreamTag /*tag*/, ErrorKind /*kind*/) { return kUnplugged; }
std::string_view fixed_text(detail::PlayTag /*tag*/, ErrorKind /*kind*/) {
    return "the device associated with the stream is no longer available";
}

}  // namespace

std::string BackendSpecificError::text() const { return "A backend-specific error has occurred: " + description; }

std::string BackendSpecificError::debug_text() const {
    return "BackendSpecificError { description: \"" + description + "\" }";
}

namespace detail {

template <class Tag>
std::string LayerError<Tag>::text() const {
    if (kind == ErrorKind::BackendSpecific) return err ? err->text() : BackendSpecificError{}.text();
    return std::string(fixed_text(Tag{}, kind));
}

template <class Tag>
std::string LayerError<Tag>::debug_text() const {
    if (kind == ErrorKind::BackendSpecific) {
        return "BackendSpecific { err: " + (err ? *err : BackendSpecificError{}).debug_text() + " }";
    }
    return std::string(kind_name(kind));
}

template struct LayerError<BuildTag>;
template struct LayerError<ConfigsTag>;
template struct LayerError<StreamTag>;
template struct LayerError<PlayTag>;

}  // namespace detail

}  // namespace quenda::audio_output
