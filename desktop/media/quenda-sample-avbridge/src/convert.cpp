/*
 * Lends the memory of media samples to FFmpeg frames and translates their formats and channel
 * layouts. Both frame conversions take a data view from the sample, point the frame's planes into
 * it, and finally hand the sample and view to the frame as one shared object. From then on the
 * frame's references decide how long the sample lives.
 */
#include <quenda/sample_avbridge/convert.hpp>

#include <memory>

namespace quenda::sample_avbridge {
namespace {

// What a frame over a sample keeps alive: the sample and the view its planes came from.
template <class Sample, class Data>
struct Borrowed {
    Sample sample;
    // Declared after the sample so that it is destroyed first: a view may borrow from its sample.
    std::unique_ptr<Data> data;
};

}  // namespace

avbridge::PixelFormat to_pixel_format(sample::VideoSampleFormat format) {
    switch (format) {
        case sample::VideoSampleFormat::BGRA: return avbridge::PixelFormat::BGRA;
        case sample::VideoSampleFormat::RGBA: return avbridge::PixelFormat::RGBA;
        case sample::VideoSampleFormat::NV12: return avbridge::PixelFormat::NV12;
    }
    // Reached only by a value outside the enumeration.
    return avbridge::PixelFormat::None;
}

avbridge::VideoFrame video_sample_to_av_frame(const sample::VideoSampleRef& s) {
    auto held = std::make_shared<Borrowed<sample::VideoSampleRef, sample::VideoSampleData>>();
    held->sample = s;
    held->data = s->data();
    const sample::VideoSamplePlanes planes = held->data->planes();

    avbridge::VideoFrame frame(to_pixel_format(planes.format), s->width(), s->height());
    const std::size_t count = std::min<std::size_t>(planes.planes.size(), 8);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& p = planes.planes[i];
        // The cast only satisfies the pointer type; the pixels still belong to an immutable sample
        // and must not be written through the frame.
        frame.set_plane(static_cast<int>(i), const_cast<std::uint8_t*>(p.data.data()),
                        static_cast<int>(p.bytes_per_row));
    }
    // Ownership moves to the frame only once its planes are set. With no planes there is nothing
    // to keep, and the sample reference is dropped on return.
    if (count > 0 && frame.data(0)) frame.keep_alive(std::move(held), planes.planes[0].data.size());
    return frame;
}

avbridge::AudioFrame audio_sample_to_av_frame(const sample::AudioSampleRef& s) {
    auto held = std::make_shared<Borrowed<sample::AudioSampleRef, sample::AudioSampleData>>();
    held->sample = s;
    held->data = s->data();
    const auto values = held->data->samples();

    const sample::ChannelLayout layout = s->channel_layout();
    const std::uint32_t channels = layout.channels();
    // Rounds down, so 601 values in 6 channels give 100 frames. Zero channels give zero frames
    // instead of a division by zero.
    const std::size_t per_channel = channels ? values.size() / channels : 0;
    s->prepare();
    const std::uint32_t rate = s->sample_rate();

    avbridge::AudioFrame frame(avbridge::SampleFormat::packed(avbridge::SampleType::F32),
                               static_cast<int>(per_channel), default_channel_layout(channels), rate);
    frame.set_plane(0, reinterpret_cast<std::uint8_t*>(const_cast<float*>(values.data())),
                    static_cast<int>(values.size() * sizeof(float)));
    if (frame.data(0)) frame.keep_alive(std::move(held), values.size() * sizeof(float));
    return frame;
}

base::Result<sample::ChannelLayout> channel_layout_from_av(const avbridge::ChannelLayout& layout) {
    const int n = layout.channels();
    // Tested while still signed, since a negative count would turn into a huge one in the cast
    // below. Only the count is carried over, not which speakers the channels belong to.
    if (n < 1) return base::fail("Unsupported channel layout: " + std::to_string(n));
    return sample::ChannelLayout::from_count(static_cast<std::uint32_t>(n));
}

base::Status check_av_sample_format(avbridge::SampleFormat format) {
    // The comparison covers the arrangement as well as the type, so planar float is refused too.
    if (format == avbridge::SampleFormat::packed(avbridge::SampleType::F32)) return {};
    return base::fail("Unsupported format");
}

avbridge::ChannelLayout default_channel_layout(std::uint32_t channels) {
    return avbridge::ChannelLayout::default_for_channels(channels);
}

}  // namespace quenda::sample_avbridge
