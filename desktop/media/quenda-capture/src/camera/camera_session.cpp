/*
 * Runs one capture thread per configured camera, turning native frames into samples sent on a
 * channel that the sessions share. start_camera_sessions chooses a configuration, opens and
 * configures the device, builds a FrameWriter and moves both into the thread, which alone uses
 * them from then on. The thread blocks until a first signal, then polls for a second one between
 * frames while it reads, writes and sends. FrameWriter::create settles which path its frames take:
 * a plain copy, a pixel conversion, or an MJPEG decode followed by a conversion. The first frame
 * that fails ends the session with an error packet.
 */
#include "camera_session.hpp"

#include <cstring>
#include <utility>
#include <variant>

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/time/time.hpp>

#include "camera_sample.hpp"

namespace quenda::capture::camera {
namespace {

constexpr const char* kCameraSessionTarget = "quenda::capture::camera::session";

using Signal = std::monostate;
using sample::VideoSampleFormat;

// Native formats the session converts, with their bytes per pixel of the first plane.
struct NativeFormat {
    Subtype subtype;
    avbridge::PixelFormat pixels;
    // Serves as the lower bound for a row in write. NV12 counts 1 because its first plane holds
    // one luma byte per pixel.
    std::uint32_t bytes_per_pixel;
};
// Codes keep their first character in the lowest byte, so 0x32595559 reads 59 55 59 32, "YUY2".
// YUYV and YUY2 are two codes for one layout and share a converter.
constexpr NativeFormat kNativeFormats[] = {
    {kNv12Subtype, avbridge::PixelFormat::NV12, 1},
    {kArgb32Subtype, avbridge::PixelFormat::BGRA, 4},
    {0x56595559, avbridge::PixelFormat::YUYV422, 2},  // "YUYV"
    {0x32595559, avbridge::PixelFormat::YUYV422, 2},  // "YUY2"
    {0x59565955, avbridge::PixelFormat::UYVY422, 2},  // "UYVY"
};

// Kept out of the table because it has no fixed pixel layout. native_format gives null for it, so
// create and write must deal with MJPEG before they look a format up.
constexpr Subtype kMjpgSubtype = 0x47504A4D;  // "MJPG"

avbridge::PixelFormat output_pixels(VideoSampleFormat output) {
    return output == VideoSampleFormat::NV12 ? avbridge::PixelFormat::NV12 : avbridge::PixelFormat::BGRA;
}

// The result points into the static table and stays valid. Null means there is no converter:
// create lets that pass and write turns it into an error.
const NativeFormat* native_format(Subtype subtype) {
    for (const auto& f : kNativeFormats) {
        if (f.subtype == subtype) return &f;
    }
    return nullptr;
}

// The product is taken in 64 bits so that large frames don't wrap. NV12 adds half a plane for UV:
// rows of 1920 bytes and 1080 lines give 2073600 + 1036800 = 3110400 bytes.
std::uint64_t frame_bytes(VideoSampleFormat format, std::uint32_t bytes_per_row, std::uint32_t height) {
    const std::uint64_t plane = std::uint64_t{bytes_per_row} * height;
    return format == VideoSampleFormat::NV12 ? plane + plane / 2 : plane;
}

// The caller's end of a capture thread. Start and stop are the same empty message, told apart by
// order alone: the first one received starts the capture and the next one ends it, so start must
// be sent first.
class Session final : public CameraCaptureSession {
public:
    // Dropping the session lets its thread go unjoined: it sees the closed channel before
    // its next read.
    Session(rt::mpsc::UnboundedSender<Signal> control, rt::ThreadJoinHandle<void> thread)
        : control_(std::move(control)), thread_(std::move(thread)) {}

    base::Status send_start_signal() override {
        if (!control_.send(Signal{})) return base::fail("Failed to send start signal");
        return {};
    }
    // A failed send means the thread has already dropped its receiver, so there is nothing left to
    // stop and a log line is enough.
    void send_stop_signal() override {
        if (!control_.send(Signal{})) QLOG_ERROR(kCameraSessionTarget, "Failed to send stop signal: sending on a closed channel");
    }

private:
    rt::mpsc::UnboundedSender<Signal> control_;
    rt::ThreadJoinHandle<void> thread_;
};

// The senders come first so they are released last: once a receiver sees its channel
// close, the thread holds no pool buffer and no device any more.
struct SessionContext {
    // Each session has its own copy of both senders, so one thread ending does not close the
    // channels for the others.
    SampleSender samples;
    ErrorSender errors;
    std::unique_ptr<CameraDevice> device;
    FrameWriter writer;
    SourceRef source;
    rt::mpsc::Receiver<Signal> control;
};

// Returns success on a stop signal, a dropped session or a lost sample receiver. A session dropped
// before its start signal is an error instead, because the first receive finds the channel closed.
base::Status run_camera_session(SessionContext& ctx) {
    if (!ctx.control.blocking_recv()) return base::fail("receiving on a closed channel");
    for (;;) {
        // This must not block: an empty channel is the normal case and leads on to the next frame.
        // A stop is therefore noticed only after the read in progress has returned.
        auto signal = ctx.control.try_recv();
        if (signal || signal.error() == rt::mpsc::TryRecvError::Disconnected) {
            QLOG_DEBUG(kCameraSessionTarget, "Capture session closed");
            return {};
        }
        auto frame = ctx.device->read_frame();
        // A read error skips the writer but lands in the same result, so both kinds of failure
        // leave through the one check below.
        auto sample = frame ? ctx.writer.write(*frame) : std::unexpected(std::move(frame.error()));
        if (!sample) return base::fail("Failed to read frame: " + sample.error().detailed());
        // No receiver left: nobody wants the frames any more.
        if (!ctx.samples.send(CaptureSamplePacket{std::move(*sample), ctx.source})) return {};
    }
}

void camera_session_thread(SessionContext ctx) {
    auto result = run_camera_session(ctx);
    // The device goes before the error is sent, so whoever receives the packet finds the camera
    // already released by this thread.
    ctx.device.reset();
    if (result) return;
    QLOG_ERROR(kCameraSessionTarget, "Failed to run camera capture: {}", result.error().message());
    if (!send_session_error(ctx.errors, ctx.source, std::move(result.error()))) {
        QLOG_ERROR(kCameraSessionTarget, "Failed to send error packet: channel closed");
    }
}

struct Configured {
    std::unique_ptr<CameraDevice> device;
    FrameWriter writer;
};

// The configuration is chosen from the listed types before the camera is opened, so a camera with
// no match is never opened. On a later failure the device is released as its owner leaves scope.
base::Result<Configured> configure_camera(const CameraSource& camera, const CameraCaptureEntry& entry,
                                          const CaptureConfiguration& configuration, const PoolShare& pool) {
    const auto natives = native_configurations(camera.native_types());
    QLOG_INFO(kCameraSessionTarget, "Available (native) camera configurations:");
    for (const auto& c : natives) QLOG_INFO(kCameraSessionTarget, "- {}", configuration_text(c));
    // The choice has two sides: native is what the device is set to, output is what the samples
    // will hold. When they differ, the writer converts.
    auto chosen =
        choose_camera_configuration(natives, configuration.preferred_video_formats, entry.resolution, entry.frame_rate);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    auto device = camera.open();
    if (!device) return std::unexpected(std::move(device.error()));
    if (auto set = (*device)->configure(chosen->native); !set) {
        return base::fail(
            "Failed to set current media type for source reader. This may be due to the camera not supporting the "
            "requested format",
            std::move(set.error()));
    }
    QLOG_INFO(kCameraSessionTarget, "Selected camera configuration: {}", configuration_text(chosen->output));
    // The row size is read after configure because it can depend on the chosen format and width.
    // The dereference relies on the chosen output subtype having a sample format.
    auto writer = FrameWriter::create(chosen->native, (*device)->bytes_per_row(),
                                      *sample_format_of(chosen->output.subtype), pool);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return Configured{std::move(*device), std::move(*writer)};
}

}  // namespace

// The members left set here steer write: a decoder means MJPEG, a scaler alone means conversion,
// and neither means a plain copy, or an error if the format is unknown.
base::Result<FrameWriter> FrameWriter::create(const CameraConfiguration& native, std::uint32_t bytes_per_row,
                                              VideoSampleFormat output, PoolShare pool) {
    FrameWriter w;
    w.native_ = native;
    w.bytes_per_row_ = bytes_per_row;
    w.output_ = output;
    w.pool_ = std::move(pool);
    if (native.subtype == kMjpgSubtype) {
        auto codec = avbridge::find_decoder(avbridge::CodecId::mjpeg());
        if (!codec) return base::fail("Failed to create the frame decoder: no MJPEG decoder");
        auto decoder = avbridge::CodecContext::new_with_codec(*codec).open_video_decoder();
        if (!decoder) return base::fail("Failed to create the frame decoder", decoder.error().to_error());
        // No scaler is made yet, since the decoder's pixel format is known only once a frame has
        // been decoded.
        w.decoder_.emplace(std::move(*decoder));
        return w;
    }
    const auto* format = native_format(native.subtype);
    // A format without a converter ends the session at its first frame.
    if (format == nullptr || native.subtype == subtype_of(output)) return w;
    w.native_pixels_ = format->pixels;
    // Both sides have the same size, so only the pixel format changes.
    auto scaler = avbridge::Scaler::create(format->pixels, native.width, native.height, output_pixels(output), native.width,
                                           native.height, avbridge::ScaleFlags::FastBilinear);
    if (!scaler) return base::fail("Failed to create the frame converter", scaler.error().to_error());
    w.scaler_.emplace(std::move(*scaler));
    return w;
}

// Checks the frame fully before a pool buffer is taken or a plane pointer is set, because the copy
// and the converter trust the sizes they are given.
base::Result<sample::VideoSampleRef> FrameWriter::write(const NativeFrame& frame) {
    auto time = time::Time::from_nanos(time::Int128(frame.time_ns));
    if (!time) return std::unexpected(std::move(time.error()));
    if (decoder_) return write_compressed(frame, *time);
    const auto* format = native_format(native_.subtype);
    if (format == nullptr) return base::fail("Unknown format " + subtype_guid_text(native_.subtype));
    const std::uint32_t width = native_.width;
    const std::uint32_t height = native_.height;
    if (frame.data.empty()) return base::fail("Buffer Valid Length is 0");
    // Padding is allowed, a short row is not: YUY2 at 1280 pixels needs at least 2560 bytes, so
    // 2816 passes and 2048 fails.
    if (std::uint64_t{bytes_per_row_} < std::uint64_t{width} * format->bytes_per_pixel) {
        return base::fail("Invalid bytes per row: " + std::to_string(bytes_per_row_));
    }
    // Whether copied or converted, a frame must hold all its rows.
    const std::uint64_t needed = frame_bytes(native_.subtype == kNv12Subtype ? VideoSampleFormat::NV12
                                                                             : VideoSampleFormat::BGRA,
                                             bytes_per_row_, height);
    // BGRA above stands for any single-plane layout, as only NV12 adds a second plane. YUY2 at
    // 1280x720 with rows of 2560 bytes needs 1843200 bytes; a longer frame is accepted.
    if (frame.data.size() < needed) {
        return base::fail("Frame too short: " + std::to_string(frame.data.size()) + " bytes, expected " +
                          std::to_string(needed));
    }
    if (!scaler_) {
        // Copied as it came, with whatever the device put after the frame.
        auto buffer = pool_->allocate(frame.data.size());
        if (!buffer) return base::fail("Failed to allocate shared buffer", std::move(buffer.error()));
        std::memcpy((*buffer)->bytes_mut().data(), frame.data.data(), frame.data.size());
        // The sample keeps the device's row size, padding included, because the rows were not
        // repacked.
        return std::make_shared<const CameraVideoSample>(std::move(*buffer), *time, width, height, bytes_per_row_,
                                                         output_);
    }
    avbridge::VideoFrame input(native_pixels_, width, height);
    auto* in = const_cast<std::uint8_t*>(frame.data.data());  // only read by the converter
    input.set_plane(0, in, static_cast<int>(bytes_per_row_));
    if (native_pixels_ == avbridge::PixelFormat::NV12) {
        // UV follows the last full Y row with the same stride: for 1920-byte rows and 1080 lines
        // it begins at byte 2073600. The length check above has covered both planes.
        input.set_plane(1, in + std::uint64_t{bytes_per_row_} * height, static_cast<int>(bytes_per_row_));
    }
    return convert(input, *time);
}

// Expects each packet to give its picture at once: if the decoder has none ready after the send,
// that is an error and ends the session.
base::Result<sample::VideoSampleRef> FrameWriter::write_compressed(const NativeFrame& frame, time::Time time) {
    if (frame.data.empty()) return base::fail("Buffer Valid Length is 0");
    avbridge::Packet packet;
    packet.set_data(frame.data);
    if (auto sent = decoder_->send_packet(packet); !sent) {
        return base::fail("Failed to decode frame", sent.error().to_error());
    }
    avbridge::VideoFrame decoded;
    if (auto received = decoder_->receive_frame(decoded); !received) {
        return base::fail("Failed to decode frame", received.error().to_error());
    }
    // The scaler and the output buffer are both sized from the native configuration, so a picture
    // of another size must not reach them.
    if (decoded.width() != native_.width || decoded.height() != native_.height) {
        return base::fail("Decoded frame of " + std::to_string(decoded.width()) + "x" +
                          std::to_string(decoded.height()) + " instead of the configured size");
    }
    // The first frame builds the scaler, and later ones reuse it until the decoded format changes.
    if (!scaler_ || scaler_->input_format() != decoded.format()) {
        // Cleared first, so a failed create leaves no scaler for the old format behind.
        scaler_.reset();
        auto scaler = avbridge::Scaler::create(decoded.format(), native_.width, native_.height, output_pixels(output_),
                                               native_.width, native_.height, avbridge::ScaleFlags::FastBilinear);
        if (!scaler) return base::fail("Failed to create the frame converter", scaler.error().to_error());
        scaler_.emplace(std::move(*scaler));
    }
    return convert(decoded, time);
}

// Needs scaler_ to be set and the input to have the native size. Output rows are tightly packed
// whatever the input stride: 1280x720 BGRA gets rows of 5120 bytes and a buffer of 3686400.
base::Result<sample::VideoSampleRef> FrameWriter::convert(const avbridge::VideoFrame& input, time::Time time) {
    const std::uint32_t width = native_.width;
    const std::uint32_t height = native_.height;
    const std::uint32_t out_row = output_ == VideoSampleFormat::NV12 ? width : width * 4;
    auto buffer = pool_->allocate(frame_bytes(output_, out_row, height));
    if (!buffer) return base::fail("Failed to allocate shared buffer", std::move(buffer.error()));
    avbridge::VideoFrame output(scaler_->output_format(), width, height);
    // The converter writes straight into the pool buffer, which saves a copy. If it fails, the
    // buffer is released on return and no sample is made.
    auto* out = (*buffer)->bytes_mut().data();
    output.set_plane(0, out, static_cast<int>(out_row));
    if (output_ == VideoSampleFormat::NV12) output.set_plane(1, out + std::uint64_t{out_row} * height, static_cast<int>(out_row));
    if (auto ran = scaler_->run(input, output); !ran) {
        return base::fail("Failed to convert frame", ran.error().to_error());
    }
    return std::make_shared<const CameraVideoSample>(std::move(*buffer), time, width, height, out_row, output_);
}

// Works for all cameras or for none: an error on a later one destroys the sessions already made,
// and their threads, still waiting for a start signal, wake on the closed channel and end. The
// threads of a successful call stay idle until send_start_signal.
base::Result<SessionList<CameraCaptureSession>> start_camera_sessions(const CaptureConfiguration& configuration,
                                                                      SampleSender samples, ErrorSender errors,
                                                                      PoolShare pool) {
    SessionList<CameraCaptureSession> sessions;
    for (const auto& entry : configuration.cameras) {
        auto camera = downcast_source<CameraSource>(entry.source, "Failed to downcast source to NativeCameraSource");
        if (!camera) return std::unexpected(std::move(camera.error()));
        if (!(*camera)->has_device()) return base::fail("Failed to get source reader from native source, no active data");
        auto configured = configure_camera(**camera, entry, configuration, pool);
        if (!configured) {
            return base::fail("Failed to create camera from source: " + (*camera)->name(),
                              base::Error("Failed to configure format for camera. This may be due to the camera not "
                                          "supporting the requested format",
                                          std::move(configured.error())));
        }
        auto [control_tx, control_rx] = rt::mpsc::unbounded_channel<Signal>();
        SessionContext ctx{samples, errors, std::move(configured->device), std::move(configured->writer),
                           entry.source, std::move(control_rx)};
        // The context can only be moved, since it owns the device, so the lambda is mutable to
        // pass it on to the thread function.
        auto thread = rt::spawn_thread({.name = "camera-capture-" + (*camera)->name()},
                                       [ctx = std::move(ctx)]() mutable { camera_session_thread(std::move(ctx)); });
        if (!thread) return std::unexpected(std::move(thread.error()));
        sessions.push_back(std::make_unique<Session>(std::move(control_tx), std::move(*thread)));
    }
    return sessions;
}

// supported_ is computed from the member types_, as the parameter has been moved from by then.
// This needs types_ to be declared before supported_.
CameraSource::CameraSource(std::string id, std::string name, std::vector<NativeVideoType> types, CameraOpener open)
    : id_(std::move(id)),
      name_(std::move(name)),
      types_(std::move(types)),
      supported_(camera::supported_configurations(types_)),
      open_(std::move(open)) {}

}  // namespace quenda::capture::camera
