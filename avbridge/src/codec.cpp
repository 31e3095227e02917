/*
 * Wraps FFmpeg's codecs, codec parameters and codec contexts. A decoder context is built from a
 * stream with decoder_from_stream and then opened for video or audio; an encoder context is
 * allocated for a codec, given its media type and settings, and then opened. Afterwards data goes
 * in through the send calls and comes out through the receive calls, with an end-of-input call
 * before the last output is drained. The steps that set the type or open a context consume it and
 * return it in a Result, so a failed step frees it.
 */
#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>

#include <quenda/base/fatal.hpp>

namespace quenda::avbridge {
namespace {

Rational from_av(AVRational r) { return {r.num, r.den}; }
AVRational to_av(Rational r) { return {r.num, r.den}; }
// A zero numerator is kept as 0/1, so an unknown rate never carries a zero denominator.
AVRational zero_as_0_1(AVRational r) { return r.num == 0 ? AVRational{0, 1} : r; }

// Null stands for "no decoder"; callers turn it into nullopt or DecoderNotFound.
const AVCodec* decoder_for(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec || !av_codec_is_decoder(codec)) return nullptr;
    return codec;
}

}  // namespace

// Codec

std::string Codec::name() const { return codec_->name; }
CodecId Codec::id() const { return CodecId::from_ffmpeg(codec_->id); }
MediaType Codec::media_type() const { return media_type::from_ffmpeg(codec_->type); }
bool Codec::is_encoder() const { return av_codec_is_encoder(codec_) != 0; }
bool Codec::is_decoder() const { return av_codec_is_decoder(codec_) != 0; }

std::vector<PixelFormat> Codec::pixel_formats() const {
    std::vector<PixelFormat> out;
    // A codec that publishes no list gives an empty vector, which means "not stated" rather than
    // "supports nothing".
    if (codec_->pix_fmts)
        for (const AVPixelFormat* p = codec_->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
            out.push_back(pixel_format::from_ffmpeg(*p));
    return out;
}

std::vector<SampleFormat> Codec::sample_formats() const {
    std::vector<SampleFormat> out;
    if (codec_->sample_fmts)
        for (const AVSampleFormat* s = codec_->sample_fmts; *s != AV_SAMPLE_FMT_NONE; ++s)
            out.push_back(SampleFormat::from_ffmpeg(*s));
    return out;
}

bool Codec::has_variable_frame_size() const { return (codec_->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0; }

std::optional<Codec> find_encoder(CodecId id) {
    const AVCodec* c = avcodec_find_encoder(static_cast<AVCodecID>(id.to_ffmpeg()));
    if (!c) return std::nullopt;
    return Codec(c);
}

std::optional<Codec> find_encoder_by_name(std::string_view name) {
    // A string_view need not end in a NUL, which the C lookup relies on, hence the copy.
    const std::string n(name);
    const AVCodec* c = avcodec_find_encoder_by_name(n.c_str());
    if (!c) return std::nullopt;
    return Codec(c);
}

std::optional<Codec> find_decoder(CodecId id) {
    const AVCodec* c = decoder_for(static_cast<AVCodecID>(id.to_ffmpeg()));
    if (!c) return std::nullopt;
    return Codec(c);
}

bool codec_is_encoder(const Codec& codec) { return codec.is_encoder(); }

// CodecParameters

CodecParameters::~CodecParameters() {
    // With holder_ set, the parameters are borrowed from what it refers to, and freeing them here
    // would release memory this object does not own.
    if (params_ && !holder_) avcodec_parameters_free(&params_);
}

CodecParameters& CodecParameters::operator=(CodecParameters&& other) noexcept {
    if (this != &other) {
        if (params_ && !holder_) avcodec_parameters_free(&params_);
        // The pointer and holder_ must move together, since holder_ decides whether the destructor
        // frees the pointer.
        params_ = std::exchange(other.params_, nullptr);
        holder_ = std::move(other.holder_);
    }
    return *this;
}

CodecParameters CodecParameters::from_context(const CodecContext& context) {
    AVCodecParameters* p = avcodec_parameters_alloc();
    if (!p) base::fatal("out of memory");
    (void)avcodec_parameters_from_context(p, context.raw());
    // The null holder marks the new record as owned, so the destructor frees it.
    return CodecParameters(p, nullptr);
}

CodecId CodecParameters::codec_id() const { return CodecId::from_ffmpeg(params_->codec_id); }
MediaType CodecParameters::media_type() const { return media_type::from_ffmpeg(params_->codec_type); }
// FFmpeg keeps sizes and rates as signed ints; a negative one reads as 0 instead of wrapping to a
// huge unsigned value.
std::uint32_t CodecParameters::width() const { return static_cast<std::uint32_t>(std::max(params_->width, 0)); }
std::uint32_t CodecParameters::height() const { return static_cast<std::uint32_t>(std::max(params_->height, 0)); }
// Holds an AVPixelFormat for video and an AVSampleFormat for audio, so read it together with
// media_type.
int CodecParameters::raw_format() const { return params_->format; }
std::uint32_t CodecParameters::sample_rate() const { return static_cast<std::uint32_t>(std::max(params_->sample_rate, 0)); }
ChannelLayout CodecParameters::channel_layout() const { return ChannelLayout::from_raw(params_->ch_layout); }

// CodecContext

CodecContext::~CodecContext() {
    if (context_) avcodec_free_context(&context_);
}

CodecContext& CodecContext::operator=(CodecContext&& other) noexcept {
    if (this != &other) {
        if (context_) avcodec_free_context(&context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

// The codec given here is the one that open and open_with later use, as they pass none themselves.
CodecContext CodecContext::new_with_codec(const Codec& codec) {
    AVCodecContext* c = avcodec_alloc_context3(codec.raw());
    if (!c) base::fatal("out of memory");
    return CodecContext(c);
}

// Prepares a context but does not open it: limits, thread count and other settings can still be
// made before open_video_decoder or open_audio_decoder.
Result<CodecContext> CodecContext::decoder_from_stream(const Stream& stream) {
    AVStream* st = stream.context()->streams[stream.index()];
    const CodecParameters params = stream.parameters();
    const AVCodec* codec = decoder_for(params.raw()->codec_id);
    if (!codec) return fail(ErrorKind::DecoderNotFound);
    AVCodecContext* raw = avcodec_alloc_context3(codec);
    if (!raw) base::fatal("out of memory");
    // From here ctx owns the context, so the early returns below free it; raw is only a shortcut
    // to it.
    CodecContext ctx(raw);
    const int rc = avcodec_parameters_to_context(raw, params.raw());
    if (rc < 0) return fail(Error::from_code(rc));

    // A time base of 0/0 becomes 0/1, while 1/48000 passes unchanged.
    raw->time_base = zero_as_0_1(st->time_base);
    // Decoders read packet timestamps in this base (some trim audio by it); unlike the
    // context's time base, which some decoders rewrite, it keeps the stream's.
    raw->pkt_timebase = raw->time_base;
    // The guess weighs the container's frame rates against the codec's; when it finds none, the
    // rate is 0/1.
    raw->framerate = zero_as_0_1(av_guess_frame_rate(stream.context(), st, nullptr));

    const auto order = static_cast<unsigned>(raw->ch_layout.order);
    // The four orders FFmpeg defines have the values 0 to 3; others are stopped before the layout
    // is used further.
    if (order >= 4) base::fatal("invalid channel order: AVChannelOrder(" + std::to_string(order) + ")");
    // A stream may give only a channel count. The standard layout for that count takes its place,
    // so 2 unspecified channels become stereo; a count without a standard layout stays
    // unspecified.
    if (raw->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // Read the count first, because the uninit call below clears it.
        const int channels = raw->ch_layout.nb_channels;
        av_channel_layout_uninit(&raw->ch_layout);
        ChannelLayout def = ChannelLayout::default_for_channels(static_cast<std::uint32_t>(std::max(channels, 0)));
        if (av_channel_layout_copy(&raw->ch_layout, &def.raw()) < 0) base::fatal("out of memory");
    }
    return ctx;
}

Result<CodecContext> CodecContext::open_decoder(MediaType kind) && {
    // Ownership moves into self at once: on failure its destructor frees the context, and the
    // object this was called on is left empty in either case and must not be used again.
    CodecContext self(std::exchange(context_, nullptr));
    const AVCodec* codec = decoder_for(self.context_->codec_id);
    if (!codec) return fail(ErrorKind::DecoderNotFound);
    const int rc = avcodec_open2(self.context_, codec, nullptr);
    if (rc != 0) return fail(Error::from_code(rc));
    // The type is compared after opening, so an audio stream passed to open_video_decoder ends in
    // InvalidData.
    if (self.context_->codec_type != media_type::to_ffmpeg(kind)) {
        avcodec_close(self.context_);
        return fail(ErrorKind::InvalidData);
    }
    return self;
}

Result<CodecContext> CodecContext::open_video_decoder() && { return std::move(*this).open_decoder(MediaType::Video); }
Result<CodecContext> CodecContext::open_audio_decoder() && { return std::move(*this).open_decoder(MediaType::Audio); }

namespace {
Result<CodecContext> into_encoder(CodecContext self, AVMediaType type) {
    auto* c = self.raw();
    // A context without a type takes the wanted one; a type that is already set must agree, so an
    // audio encoder cannot pass as a video encoder.
    if (c->codec_type == AVMEDIA_TYPE_UNKNOWN || c->codec_type == AVMEDIA_TYPE_NB) c->codec_type = type;
    if (c->codec_type != type) return fail(ErrorKind::InvalidData);
    return self;
}
}  // namespace

Result<CodecContext> CodecContext::into_video_encoder() && {
    return into_encoder(CodecContext(std::exchange(context_, nullptr)), AVMEDIA_TYPE_VIDEO);
}
Result<CodecContext> CodecContext::into_audio_encoder() && {
    return into_encoder(CodecContext(std::exchange(context_, nullptr)), AVMEDIA_TYPE_AUDIO);
}

Result<CodecContext> CodecContext::open() && {
    CodecContext self(std::exchange(context_, nullptr));
    // With a null codec FFmpeg opens the one the context was allocated for; a context allocated
    // without one fails here.
    const int rc = avcodec_open2(self.context_, nullptr, nullptr);
    if (rc != 0) return fail(Error::from_code(rc));
    return self;
}

Result<std::pair<CodecContext, Dictionary>> CodecContext::open_with(Dictionary options) && {
    CodecContext self(std::exchange(context_, nullptr));
    // FFmpeg replaces the dictionary with the options it did not recognise. They are returned
    // beside the context, so an empty dictionary means that all were used.
    const int rc = avcodec_open2(self.context_, nullptr, options.raw_slot());
    if (rc != 0) return fail(Error::from_code(rc));
    return std::pair<CodecContext, Dictionary>(std::move(self), std::move(options));
}

// Again is no failure of the stream: the decoder's output is full, so call receive_frame until it
// has no more and then send the same packet again.
Status CodecContext::send_packet(const Packet& packet) {
    const int rc = avcodec_send_packet(context_, packet.raw());
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

Status CodecContext::send_eof_packet() {
    // A null packet starts draining. Frames held back for reordering then come out of
    // receive_frame until it reports Eof.
    const int rc = avcodec_send_packet(context_, nullptr);
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

Status CodecContext::receive_frame(Frame& frame) {
    // Again asks for another packet and Eof says that draining is complete; both arrive as errors,
    // so a decoding loop must tell them from real failures. FFmpeg unreferences the frame's old
    // contents first.
    const int rc = avcodec_receive_frame(context_, frame.raw());
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

Status CodecContext::send_frame(const Frame& frame) {
    // Follows the same protocol as send_packet: on Again, take packets with receive_packet and
    // repeat the frame.
    const int rc = avcodec_send_frame(context_, frame.raw());
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

Status CodecContext::send_eof_frame() {
    // Needed before the last packets can be fetched, as an encoder may hold frames back for
    // lookahead or B-frames.
    const int rc = avcodec_send_frame(context_, nullptr);
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

Status CodecContext::receive_packet(Packet& packet) {
    const int rc = avcodec_receive_packet(context_, packet.raw());
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

// Drops buffered data and ends draining, so a decoder can go on after a seek; frames not yet
// received are lost.
void CodecContext::flush() { avcodec_flush_buffers(context_); }
// Ends the codec's work but keeps the context allocated; the destructor still frees it.
void CodecContext::close() { avcodec_close(context_); }

std::optional<Codec> CodecContext::codec() const {
    if (!context_->codec) return std::nullopt;
    return Codec(context_->codec);
}
CodecId CodecContext::codec_id() const { return CodecId::from_ffmpeg(context_->codec_id); }
MediaType CodecContext::media_type() const { return media_type::from_ffmpeg(context_->codec_type); }

std::uint32_t CodecContext::width() const { return static_cast<std::uint32_t>(std::max(context_->width, 0)); }
std::uint32_t CodecContext::height() const { return static_cast<std::uint32_t>(std::max(context_->height, 0)); }
// Encoder settings such as size, format, time base and rate have to be in place before the context
// is opened.
void CodecContext::set_width(std::uint32_t w) { context_->width = static_cast<int>(w); }
void CodecContext::set_height(std::uint32_t h) { context_->height = static_cast<int>(h); }
PixelFormat CodecContext::pixel_format() const { return pixel_format::from_ffmpeg(context_->pix_fmt); }
// The number as FFmpeg has it, which also serves is_full_range, where the YUVJ formats matter.
int CodecContext::raw_pixel_format() const { return context_->pix_fmt; }
void CodecContext::set_pixel_format(PixelFormat format) {
    context_->pix_fmt = static_cast<AVPixelFormat>(pixel_format::to_ffmpeg(format));
}
Rational CodecContext::time_base() const { return from_av(context_->time_base); }
void CodecContext::set_time_base(Rational tb) { context_->time_base = to_av(tb); }
Rational CodecContext::frame_rate() const { return from_av(context_->framerate); }
void CodecContext::set_frame_rate(Rational rate) { context_->framerate = to_av(rate); }
Rational CodecContext::packet_time_base() const { return from_av(context_->pkt_timebase); }
void CodecContext::set_packet_time_base(Rational tb) { context_->pkt_timebase = to_av(tb); }
std::int64_t CodecContext::bit_rate() const { return context_->bit_rate; }
void CodecContext::set_bit_rate(std::int64_t bits_per_second) { context_->bit_rate = bits_per_second; }
void CodecContext::set_gop_size(int frames) { context_->gop_size = frames; }
ColorDescription CodecContext::color() const {
    // Filled by position: matrix, range, primaries, transfer. Reordering the record's fields would
    // mix these values up without a type error, since all four are ints.
    return {static_cast<int>(context_->colorspace), static_cast<int>(context_->color_range),
            static_cast<int>(context_->color_primaries), static_cast<int>(context_->color_trc)};
}
void CodecContext::set_color(const ColorDescription& color) {
    context_->colorspace = static_cast<AVColorSpace>(color.matrix);
    context_->color_range = static_cast<AVColorRange>(color.range);
    context_->color_primaries = static_cast<AVColorPrimaries>(color.primaries);
    context_->color_trc = static_cast<AVColorTransferCharacteristic>(color.transfer);
}
void CodecContext::set_max_b_frames(int frames) { context_->max_b_frames = frames; }

SampleFormat CodecContext::sample_format() const { return SampleFormat::from_ffmpeg(context_->sample_fmt); }
void CodecContext::set_sample_format(SampleFormat format) {
    context_->sample_fmt = static_cast<AVSampleFormat>(format.to_ffmpeg());
}
std::uint32_t CodecContext::sample_rate() const { return static_cast<std::uint32_t>(std::max(context_->sample_rate, 0)); }
void CodecContext::set_sample_rate(std::uint32_t rate) { context_->sample_rate = static_cast<int>(rate); }
ChannelLayout CodecContext::channel_layout() const { return ChannelLayout::from_raw(context_->ch_layout); }
void CodecContext::set_channel_layout(const ChannelLayout& layout) {
    // The context gets its own copy, so the caller's layout may change or go away afterwards.
    av_channel_layout_uninit(&context_->ch_layout);
    if (av_channel_layout_copy(&context_->ch_layout, &layout.raw()) < 0) base::fatal("out of memory");
}
// Samples per channel that an opened audio encoder expects in each frame but the last; 0 when the
// size may vary.
int CodecContext::frame_size() const { return context_->frame_size; }

// Set before opening: the encoder then puts its headers into extradata instead of repeating them
// in the stream, as containers such as MP4 require.
void CodecContext::set_global_header(bool on) {
    if (on) context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    else context_->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
}
// 0 lets FFmpeg choose the number.
void CodecContext::set_thread_count(int threads) { context_->thread_count = threads; }
// Larger pictures are refused with an error instead of being allocated; kMaxDecodePixels is the
// usual value for decoders.
void CodecContext::set_max_pixels(std::int64_t pixels) { context_->max_pixels = pixels; }
void CodecContext::set_max_samples(std::int64_t samples) { context_->max_samples = samples; }

}  // namespace quenda::avbridge
