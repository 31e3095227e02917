#pragma once

// The layer's errors, each a closed set with fixed English texts.

#include <optional>
#include <string>

#include <quenda/base/error.hpp>

namespace quenda::audio_output {

struct BackendSpecificError {
    std::string description;
    friend bool operator==(const BackendSpecificError&, const BackendSpecificError&) = default;

    // "A backend-specific error has occurred: " and the description.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug_text() const;
};

enum class ErrorKind : std::uint8_t { DeviceNotAvailable, StreamConfigNotSupported, InvalidArgument, StreamIdOverflow, BackendSpecific };

namespace detail {

// One error type of the layer; `Tag` tells them apart and picks the texts.
template <class Tag>
struct LayerError {
    ErrorKind kind = ErrorKind::BackendSpecific;
    std::optional<BackendSpecificError> err;  // with BackendSpecific only

    static LayerError device_not_available() { return {ErrorKind::DeviceNotAvailable, std::nullopt}; }
    static LayerError backend(std::string description) {
        return {ErrorKind::BackendSpecific, BackendSpecificError{std::move(description)}};
    }
    static LayerError of(ErrorKind kind) { return {kind, std::nullopt}; }
    friend bool operator==(const LayerError&, const LayerError&) = default;

    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug_text() const;
    [[nodiscard]] base::Error to_error() const { return base::Error(text()); }
};

struct BuildTag {};
struct ConfigsTag {};
struct StreamTag {};
struct PlayTag {};

}  // namespace detail

using BuildStreamError = detail::LayerError<detail::BuildTag>;
using SupportedStreamConfigsError = detail::LayerError<detail::ConfigsTag>;
using StreamError = detail::LayerError<detail::StreamTag>;
using PlayStreamError = detail::LayerError<detail::PlayTag>;

}  // namespace quenda::audio_output
