#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/dictionary.hpp>
#include <quenda/avbridge/color.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/avbridge/rational.hpp>

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;

namespace quenda::avbridge {

class CodecContext;
class Stream;

// A codec that FFmpeg provides (no ownership: codecs are static in FFmpeg).
class Codec {
public:
    explicit Codec(const AVCodec* codec) : codec_(codec) {}

    [[nodiscard]] std::string name() const;
    [[nodiscard]] CodecId id() const;
    [[nodiscard]] MediaType media_type() const;
    [[nodiscard]] bool is_encoder() const;
    [[nodiscard]] bool is_decoder() const;
    // The formats an encoder accepts, in FFmpeg's order; empty when it does not say.
    [[nodiscard]] std::vector<PixelFormat> pixel_formats() const;
    [[nodiscard]] std::vector<SampleFormat> sample_formats() const;
    // Whether an audio encoder takes frames of any sample count.
    [[nodiscard]] bool has_variable_frame_size() const;

    [[nodiscard]] const AVCodec* raw() const { return codec_; }

private:
    const AVCodec* codec_;
};

std::optional<Codec> find_encoder(CodecId id);
std::optional<Codec> find_encoder_by_name(std::string_view name);
std::optional<Codec> find_decoder(CodecId id);
bool codec_is_encoder(const Codec& codec);

// Codec parameters: owned, or borrowed from a stream (then holding its format context).
class CodecParameters {
public:
    ~CodecParameters();
    CodecParameters(const CodecParameters&) = delete;
    CodecParameters& operator=(const CodecParameters&) = delete;
    CodecParameters(CodecParameters&& other) noexcept
        : params_(std::exchange(other.params_, nullptr)), holder_(std::move(other.holder_)) {}
    CodecParameters& operator=(CodecParameters&& other) noexcept;

    // Owned parameters filled from a codec context.
    static CodecParameters from_context(const CodecContext& context);
    // Borrowed parameters of a stream.
    static CodecParameters borrowed(AVCodecParameters* params, std::shared_ptr<AVFormatContext> holder) {
        return CodecParameters(params, std::move(holder));
    }

    [[nodiscard]] CodecId codec_id() const;
    [[nodiscard]] MediaType media_type() const;
    [[nodiscard]] std::uint32_t width() const;
    [[nodiscard]] std::uint32_t height() const;
    [[nodiscard]] int raw_format() const;
    [[nodiscard]] std::uint32_t sample_rate() const;
    [[nodiscard]] ChannelLayout channel_layout() const;
    [[nodiscard]] bool is_borrowed() const { return holder_ != nullptr; }

    [[nodiscard]] AVCodecParameters* raw() { return params_; }
    [[nodiscard]] const AVCodecParameters* raw() const { return params_; }

private:
    CodecParameters(AVCodecParameters* params, std::shared_ptr<AVFormatContext> holder)
        : params_(params), holder_(std::move(holder)) {}
    AVCodecParameters* params_;
    std::shared_ptr<AVFormatContext> holder_;
};

// Owner of one FFmpeg codec context (decoder or encoder).
class CodecContext {
public:
    ~CodecContext();
    CodecContext(const CodecContext&) = delete;
    CodecContext& operator=(const CodecContext&) = delete;
    CodecContext(CodecContext&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    CodecContext& operator=(CodecContext&& other) noexcept;

    static CodecContext new_with_codec(const Codec& codec);
    // An unopened decoder context for the stream: parameters copied, time base and frame
    // rate taken from the stream (0/x read as 0/1), an unspecified channel order
    // replaced by FFmpeg's default layout for the channel count.
    static Result<CodecContext> decoder_from_stream(const Stream& stream);

    // Opens a decoder of the context's codec; the context must turn out to be of the
    // stated kind (InvalidData otherwise). The context is released on failure.
    Result<CodecContext> open_video_decoder() &&;
    Result<CodecContext> open_audio_decoder() &&;
    // Makes the context a video (audio) encoder context: an unknown type becomes video
    // (audio), the same type is kept, any other is InvalidData.
    Result<CodecContext> into_video_encoder() &&;
    Result<CodecContext> into_audio_encoder() &&;
    // Opens with the codec given at allocation (encoders).
    Result<CodecContext> open() &&;
    // The same with codec options; succeeds with the options the codec did not consume.
    Result<std::pair<CodecContext, Dictionary>> open_with(Dictionary options) &&;

    Status send_packet(const Packet& packet);
    Status send_eof_packet();
    // Again and Eof are the flow results.
    Status receive_frame(Frame& frame);
    Status send_frame(const Frame& frame);
    Status send_eof_frame();
    Status receive_packet(Packet& packet);
    void flush();
    void close();

    [[nodiscard]] std::optional<Codec> codec() const;
    [[nodiscard]] CodecId codec_id() const;
    [[nodiscard]] MediaType media_type() const;

    [[nodiscard]] std::uint32_t width() const;
    [[nodiscard]] std::uint32_t height() const;
    void set_width(std::uint32_t w);
    void set_height(std::uint32_t h);
    [[nodiscard]] PixelFormat pixel_format() const;
    [[nodiscard]] int raw_pixel_format() const;
    void set_pixel_format(PixelFormat format);
    [[nodiscard]] Rational time_base() const;
    void set_time_base(Rational tb);
    [[nodiscard]] Rational frame_rate() const;
    void set_frame_rate(Rational rate);
    [[nodiscard]] Rational packet_time_base() const;
    void set_packet_time_base(Rational tb);
    [[nodiscard]] std::int64_t bit_rate() const;
    void set_bit_rate(std::int64_t bits_per_second);
    void set_gop_size(int frames);
    [[nodiscard]] ColorDescription color() const;
    // An encoder writes it into its stream (the H.264 VUI) and its parameters.
    void set_color(const ColorDescription& color);
    void set_max_b_frames(int frames);

    [[nodiscard]] SampleFormat sample_format() const;
    void set_sample_format(SampleFormat format);
    [[nodiscard]] std::uint32_t sample_rate() const;
    void set_sample_rate(std::uint32_t rate);
    [[nodiscard]] ChannelLayout channel_layout() const;
    void set_channel_layout(const ChannelLayout& layout);
    // Samples per frame an audio encoder wants (0: any).
    [[nodiscard]] int frame_size() const;

    // Codec headers out of band, for containers that want them.
    void set_global_header(bool on);
    void set_thread_count(int threads);
    // FFmpeg's own guards against absurd sizes in untrusted input: the largest picture
    // (width × height) and the most samples per frame the decoder will allocate.
    void set_max_pixels(std::int64_t pixels);
    void set_max_samples(std::int64_t samples);

    [[nodiscard]] AVCodecContext* raw() { return context_; }
    [[nodiscard]] const AVCodecContext* raw() const { return context_; }

private:
    explicit CodecContext(AVCodecContext* context) : context_(context) {}
    Result<CodecContext> open_decoder(MediaType kind) &&;
    AVCodecContext* context_;
};

}  // namespace quenda::avbridge
