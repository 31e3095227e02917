#pragma once

// What a camera session reads from, whichever device stands behind it (a V4L2 node, or
// one of the test cameras), and the camera source object that lists it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_source.hpp>

#include "camera_configuration.hpp"

namespace quenda::capture::camera {

// One frame in the device's native format; the bytes are valid until the next read.
struct NativeFrame {
    std::span<const std::uint8_t> data;
    std::uint64_t time_ns = 0;  // monotonic
};

class CameraDevice {
public:
    virtual ~CameraDevice() = default;
    // Chooses the native type to stream; called once, before the first read.
    virtual base::Status configure(const CameraConfiguration& native) = 0;
    // The configured format's row length in bytes, as the device lays frames out.
    [[nodiscard]] virtual std::uint32_t bytes_per_row() const = 0;
    // Waits for the next frame.
    virtual base::Result<NativeFrame> read_frame() = 0;
};

using CameraOpener = std::function<base::Result<std::unique_ptr<CameraDevice>>()>;

class CameraSource final : public CaptureSource {
public:
    // Without an opener the camera is listed but can never be captured.
    CameraSource(std::string id, std::string name, std::vector<NativeVideoType> types, CameraOpener open);

    [[nodiscard]] std::string id() const override { return id_; }
    [[nodiscard]] std::string name() const override { return name_; }
    [[nodiscard]] SourceKind kind() const override { return SourceKind::Camera{}; }
    [[nodiscard]] std::vector<SupportedSourceConfiguration> supported_configurations() const override {
        return supported_;
    }
    [[nodiscard]] bool is_default() const override { return false; }
    [[nodiscard]] std::optional<SourceTransport> transport() const override { return std::nullopt; }

    [[nodiscard]] const std::vector<NativeVideoType>& native_types() const { return types_; }
    [[nodiscard]] bool has_device() const { return static_cast<bool>(open_); }
    [[nodiscard]] base::Result<std::unique_ptr<CameraDevice>> open() const { return open_(); }

private:
    std::string id_;
    std::string name_;
    std::vector<NativeVideoType> types_;
    std::vector<SupportedSourceConfiguration> supported_;
    CameraOpener open_;
};

}  // namespace quenda::capture::camera
