/*
 * Renders a video sample as one line of text and wraps a sample so that it reports a different
 * time. The text path runs from print through sample_text, which takes the planes from data() and
 * formats each with debug_text. The wrapper shares ownership of the inner sample and forwards its
 * size and data.
 */
#include <quenda/sample/video.hpp>

#include <cstdio>

namespace quenda::sample {
namespace {

class RetimedVideoSample : public NativeVideoSample {
public:
    RetimedVideoSample(VideoSampleRef inner, time::Time time) : inner_(std::move(inner)), time_(time) {}
    std::uint32_t width() const override { return inner_->width(); }
    std::uint32_t height() const override { return inner_->height(); }
    time::Time time() const override { return time_; }
    // Wrapping a wrapper forwards down to the innermost sample, so retiming twice leaves the same
    // plane bytes and the outermost time counts.
    std::unique_ptr<VideoSampleData> data() const override { return inner_->data(); }

private:
    VideoSampleRef inner_;
    time::Time time_;
};

}  // namespace

std::string debug_text(const VideoSamplePlane& plane) {
    return "VideoSamplePlane { data.len(): " + std::to_string(plane.data.size()) +
           ", bytes_per_row: " + std::to_string(plane.bytes_per_row) + " }";
}

std::string debug_text(const time::Time& t) {
    return "Time { value: " + std::to_string(t.value) + ", timescale: " + std::to_string(t.timescale) + " }";
}

std::string sample_text(std::uint32_t width, std::uint32_t height, const time::Time& time,
                        const VideoSamplePlanes& planes) {
    std::string out = "VideoSample: width=" + std::to_string(width) + ", height=" + std::to_string(height) +
                      ", time=" + debug_text(time) + ", format=" + std::string(format_name(planes.format)) +
                      ", planes=[";
    for (std::size_t i = 0; i < planes.planes.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(planes.planes[i]);
    }
    out += "]\n";
    return out;
}

std::string sample_text(const NativeVideoSample& sample) {
    // The planes are views, so the data object they came from is kept in a local until the text is
    // built.
    const auto data = sample.data();
    return sample_text(sample.width(), sample.height(), sample.time(), data->planes());
}

void NativeVideoSample::print() const {
    const std::string text = sample_text(*this);
    // Written by length, as the text already ends in its newline.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

VideoSampleRef retime_video_sample(VideoSampleRef sample, time::Time time) {
    return std::make_shared<RetimedVideoSample>(std::move(sample), time);
}

}  // namespace quenda::sample
