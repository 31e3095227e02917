#include "v4l2_camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <quenda/base/fd.hpp>
#include <quenda/log/log.hpp>

#include "v4l2_formats.hpp"

namespace quenda::capture::v4l2 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quenda::capture::v4l2";
constexpr std::uint32_t kBufferCount = 4;
// A stream that delivers nothing for this long has stopped.
constexpr int kFrameTimeoutMs = 2000;

int xioctl(int fd, unsigned long request, void* arg) {
    int r = 0;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

base::Error system_error(int code) { return base::Error(std::system_category().message(code)); }

using Fd = base::UniqueFd;

base::Result<std::shared_ptr<Fd>> open_node(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail("Failed to open " + node, system_error(errno));
    return std::make_shared<Fd>(fd);
}

class V4l2Device final : public camera::CameraDevice {
public:
    explicit V4l2Device(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;
    ~V4l2Device() override {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_->get(), VIDIOC_STREAMOFF, &type);
        }
        for (const auto& b : buffers_) ::munmap(b.start, b.length);
    }

    base::Status configure(const camera::CameraConfiguration& native) override {
        const int fd = fd_->get();
        auto fourcc = fourcc_of(native.subtype);
        if (!fourcc) return base::fail("Unknown format " + camera::subtype_guid_text(native.subtype));
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = native.width;
        format.fmt.pix.height = native.height;
        format.fmt.pix.pixelformat = *fourcc;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd, VIDIOC_S_FMT, &format) != 0) return base::fail("Failed to set format", system_error(errno));
        if (format.fmt.pix.width != native.width || format.fmt.pix.height != native.height ||
            format.fmt.pix.pixelformat != *fourcc) {
            return base::fail("Failed to set format", base::Error("the device chose another format"));
        }
        bytes_per_row_ = format.fmt.pix.bytesperline;
        frame_size_ = format.fmt.pix.sizeimage;
        // The rate is a wish: a device that keeps its own still streams.
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1000, static_cast<std::uint32_t>(std::lround(native.framerate * 1000.0F))};
        xioctl(fd, VIDIOC_S_PARM, &parm);

        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) {
            return base::fail("Failed to request buffers", system_error(errno));
        }
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0) return base::fail("Failed to query buffer", system_error(errno));
            void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
            if (start == MAP_FAILED) return base::fail("Failed to map buffer", system_error(errno));
            buffers_.push_back({start, buffer.length});
            if (xioctl(fd, VIDIOC_QBUF, &buffer) != 0) return base::fail("Failed to queue buffer", system_error(errno));
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) return base::fail("Failed to start streaming", system_error(errno));
        streaming_ = true;
        return {};
    }

    std::uint32_t bytes_per_row() const override { return bytes_per_row_; }

    base::Result<camera::NativeFrame> read_frame() override {
        const int fd = fd_->get();
        if (held_) {
            v4l2_buffer back = *held_;
            held_.reset();
            if (xioctl(fd, VIDIOC_QBUF, &back) != 0) return base::fail("Failed to read sample", system_error(errno));
        }
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, kFrameTimeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return base::fail("Failed to read sample", system_error(errno));
            if (ready == 0) return base::fail("Failed to read sample", base::Error("timed out"));
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd, VIDIOC_DQBUF, &buffer) != 0) {
                if (errno == EAGAIN) continue;
                return base::fail("Failed to read sample", system_error(errno));
            }
            held_ = buffer;
            if (buffer.index >= buffers_.size() || buffer.bytesused > buffers_[buffer.index].length) {
                return base::fail("Failed to read sample", base::Error("the driver described a buffer it does not have"));
            }
            const auto ns = std::uint64_t(buffer.timestamp.tv_sec) * 1'000'000'000ULL +
                            std::uint64_t(buffer.timestamp.tv_usec) * 1000ULL;
            const auto* data = static_cast<const std::uint8_t*>(buffers_[buffer.index].start);
            return camera::NativeFrame{{data, buffer.bytesused}, ns};
        }
    }

private:
    struct Mapped {
        void* start;
        std::size_t length;
    };

    // The device's own fourcc for a subtype (several BGRA fourccs share one subtype).
    std::optional<std::uint32_t> fourcc_of(camera::Subtype subtype) const {
        for (std::uint32_t index = 0;; ++index) {
            v4l2_fmtdesc desc{};
            desc.index = index;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd_->get(), VIDIOC_ENUM_FMT, &desc) != 0) return std::nullopt;
            if (subtype_of_fourcc(desc.pixelformat) == subtype) return desc.pixelformat;
        }
    }

    std::shared_ptr<Fd> fd_;
    std::vector<Mapped> buffers_;
    std::optional<v4l2_buffer> held_;
    std::uint32_t bytes_per_row_ = 0;
    std::uint32_t frame_size_ = 0;
    bool streaming_ = false;
};

// The node's /dev/v4l/by-id link, or the node itself.
std::string id_of(const fs::path& node) {
    std::error_code ec;
    const auto target = fs::canonical(node, ec);
    for (const auto& link : fs::directory_iterator("/dev/v4l/by-id", ec)) {
        std::error_code inner;
        if (fs::canonical(link.path(), inner) == target && !inner) return link.path().string();
    }
    return node.string();
}

std::vector<fs::path> capture_nodes() {
    std::vector<fs::path> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev", ec)) {
        if (entry.path().filename().string().starts_with("video")) nodes.push_back(entry.path());
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

class CameraEnumerator final : public SourceEnumerator {
public:
    base::Result<std::vector<SourceRef>> enumerate() override {
        std::vector<SourceRef> cameras;
        for (const auto& node : capture_nodes()) {
            auto fd = open_node(node.string());
            if (!fd) {
                const base::Error error("Failed to activate camera source", std::move(fd.error()));
                QLOG_ERROR(kTarget, "Failed to activate object: {}", error.detailed());
                cameras.push_back(std::make_shared<camera::CameraSource>(id_of(node), node.filename().string(),
                                                                         std::vector<camera::NativeVideoType>{},
                                                                         camera::CameraOpener{}));
                continue;
            }
            v4l2_capability caps{};
            if (xioctl((*fd)->get(), VIDIOC_QUERYCAP, &caps) != 0) continue;
            const auto device_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
            // Metadata and output nodes of the same device are not cameras.
            if ((device_caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (device_caps & V4L2_CAP_STREAMING) == 0) continue;
            const int raw = (*fd)->get();
            auto types = walk_native_types([raw](unsigned long request, void* arg) { return xioctl(raw, request, arg); });
            cameras.push_back(std::make_shared<camera::CameraSource>(
                id_of(node), std::string(reinterpret_cast<const char*>(caps.card)), std::move(types),
                [path = node.string()] { return open_camera_device(path); }));
        }
        return cameras;
    }
};

}  // namespace

base::Result<std::unique_ptr<camera::CameraDevice>> open_camera_device(std::string node) {
    auto fd = open_node(node);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return std::make_unique<V4l2Device>(std::move(*fd));
}

std::shared_ptr<SourceEnumerator> make_camera_enumerator() { return std::make_shared<CameraEnumerator>(); }

}  // namespace quenda::capture::v4l2
