/*
 * Opens media files through libavformat and hands out their streams and packets. The format
 * context sits in a shared owner whose deleter closes it; a Stream holds a weak reference, so it
 * does not keep the file open, and using it after the close ends the process. Reading runs from
 * open_input through stream or best_stream to read_packet, until that gives no packet. Writing
 * runs from open_output through add_stream and set_parameters to write_header, the packets and
 * write_trailer.
 */
#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <quenda/avbridge/limits.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::avbridge {
namespace {

constexpr const char* kStreamPastContext = "stream used after its format context was closed";

Rational from_av(AVRational r) { return {r.num, r.den}; }

AVStream* stream_at(AVFormatContext* ctx, int index) { return ctx->streams[index]; }

void close_input(AVFormatContext* ctx) { avformat_close_input(&ctx); }

void close_output(AVFormatContext* ctx) {
    // Freeing the context does not close its file, so that comes first. There is no pb when the
    // format needs no file or the open failed.
    if (!(ctx->flags & AVFMT_FLAG_CUSTOM_IO) && ctx->pb) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
}

// The open file an output context writes through: its own copy of the descriptor, closed with
// the context.
struct DescriptorOutput {
    int fd;
};

constexpr int kDescriptorBufferSize = 32 * 1024;

// One write may take less than it was given: of 32768 bytes it may take 20000, and the next pass
// sends the other 12768 from that offset. Interrupted calls are repeated. A write of 0 bytes
// counts as an I/O error, as the loop would otherwise not end.
int write_to_descriptor(void* opaque, std::uint8_t* data, int size) {
    const int fd = static_cast<DescriptorOutput*>(opaque)->fd;
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);
        done += static_cast<int>(n);
    }
    return done;
}

// The container writes its index after the data and goes back to fill in sizes.
std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<DescriptorOutput*>(opaque)->fd;
    // A size query: it must answer without moving the file position.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    if (at < 0) return AVERROR(errno);
    return at;
}

// The order matters: the flush still writes through the descriptor and the buffer, so both must
// outlive it. The buffer is freed through pb because FFmpeg may have replaced the one first given,
// and avio_context_free does not free it. A null pb means that opening failed before the output
// was attached.
void close_descriptor_output(AVFormatContext* ctx) {
    if (ctx->pb != nullptr) {
        auto* output = static_cast<DescriptorOutput*>(ctx->pb->opaque);
        avio_flush(ctx->pb);
        av_freep(&ctx->pb->buffer);
        avio_context_free(&ctx->pb);
        ::close(output->fd);
        delete output;
    }
    avformat_free_context(ctx);
}

// A path is a file name, never a URL: the explicit protocol keeps a name such as
// "http:x.mp4" or "a:b.mkv" a file in the current folder.
Result<std::string> file_url(const std::filesystem::path& path) {
    auto text = path_to_cstring(path);
    if (!text) return fail(text.error());
    return "file:" + *text;
}

}  // namespace

// Stream

AVFormatContext* Stream::context() const {
    if (owner_.expired()) base::fatal(kStreamPastContext);
    return context_;
}

AVStream* Stream::raw() const { return stream_at(context(), index_); }

Rational Stream::time_base() const { return from_av(raw()->time_base); }
void Stream::set_time_base(Rational tb) { raw()->time_base = AVRational{tb.num, tb.den}; }
MediaType Stream::media_type() const { return media_type::from_ffmpeg(raw()->codecpar->codec_type); }
CodecId Stream::codec_id() const { return CodecId::from_ffmpeg(raw()->codecpar->codec_id); }
std::int64_t Stream::start_time() const { return raw()->start_time; }
std::int64_t Stream::duration() const { return raw()->duration; }
std::int64_t Stream::frame_count() const { return raw()->nb_frames; }
Rational Stream::avg_frame_rate() const { return from_av(raw()->avg_frame_rate); }
// Sets both rate fields, so that code reading either one, av_guess_frame_rate among them, sees the
// same value.
void Stream::set_frame_rate(Rational rate) {
    raw()->avg_frame_rate = AVRational{rate.num, rate.den};
    raw()->r_frame_rate = AVRational{rate.num, rate.den};
}
Rational Stream::guess_frame_rate() const { return from_av(av_guess_frame_rate(context(), raw(), nullptr)); }

// The result carries a share of the context, which therefore stays open for as long as these
// parameters hold it.
CodecParameters Stream::parameters() const {
    // The share is taken before the check: borrowed parameters without a holder would be
    // freed as if they were owned.
    auto holder = owner_.lock();
    if (!holder) base::fatal(kStreamPastContext);
    return CodecParameters::borrowed(stream_at(context_, index_)->codecpar, std::move(holder));
}

void Stream::set_parameters(CodecParameters parameters) {
    // Fails only when out of memory; the muxer then refuses the stream at write_header.
    (void)avcodec_parameters_copy(raw()->codecpar, parameters.raw());
}

// InputContext

int InputContext::stream_count() const { return static_cast<int>(owner_->nb_streams); }

std::optional<Stream> InputContext::stream(int index) const {
    if (index < 0 || index >= stream_count()) return std::nullopt;
    return Stream(owner_, owner_.get(), index);
}

// Passing a decoder slot makes FFmpeg skip streams it has no decoder for. The two -1 values mean
// no preferred stream and no related one.
std::optional<Stream> InputContext::best_stream(MediaType type) const {
    const AVCodec* decoder = nullptr;
    const int index =
        av_find_best_stream(owner_.get(), static_cast<AVMediaType>(media_type::to_ffmpeg(type)), -1, -1, &decoder, 0);
    if (index < 0 || decoder == nullptr) return std::nullopt;
    return Stream(owner_, owner_.get(), index);
}

// There are three outcomes: a packet with its stream, an empty optional at the end of the file, or
// an error.
Result<std::optional<ReadPacket>> InputContext::read_packet() {
    Packet packet;
    const int rc = av_read_frame(owner_.get(), packet.raw());
    if (rc < 0) {
        packet.unref();
        const Error error = Error::from_code(rc);
        if (error == ErrorKind::Eof) return std::optional<ReadPacket>{};
        return fail(error);
    }
    // The index is read here because the packet is moved away on the next line.
    Stream s(owner_, owner_.get(), packet.stream_index());
    return std::optional<ReadPacket>(ReadPacket{s, std::move(packet)});
}

// With stream -1 the times count in microseconds unless the flags choose another unit: 2.5 seconds
// is 2500000. FFmpeg looks for a point close to ts that lies within min_ts and max_ts.
Status InputContext::seek(std::int64_t min_ts, std::int64_t ts, std::int64_t max_ts, int flags) {
    const int rc = avformat_seek_file(owner_.get(), -1, min_ts, ts, max_ts, flags);
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

// In microseconds, or AV_NOPTS_VALUE when the file gives none; the start time below follows the
// same rule.
std::int64_t InputContext::duration() const { return owner_->duration; }
std::int64_t InputContext::start_time() const { return owner_->start_time; }
std::string InputContext::format_name() const { return owner_->iformat ? owner_->iformat->name : ""; }

// OutputContext

int OutputContext::stream_count() const { return static_cast<int>(owner_->nb_streams); }

std::optional<Stream> OutputContext::stream(int index) const {
    if (index < 0 || index >= stream_count()) return std::nullopt;
    return Stream(owner_, owner_.get(), index);
}

Result<Stream> OutputContext::add_stream() {
    AVStream* s = avformat_new_stream(owner_.get(), nullptr);
    if (!s) return fail(ErrorKind::Unknown);
    // New streams go to the end of the list: with two already there, nb_streams is now 3 and the
    // index is 2.
    return Stream(owner_, owner_.get(), static_cast<int>(owner_->nb_streams) - 1);
}

// True for containers that keep codec headers once at the front of the file. The encoder has to
// know this before it is opened.
bool OutputContext::wants_global_header() const {
    return owner_->oformat && (owner_->oformat->flags & AVFMT_GLOBALHEADER);
}

Status OutputContext::write_header() {
    const int rc = avformat_write_header(owner_.get(), nullptr);
    // FFmpeg has two success codes, depending on whether the streams were set up here or earlier;
    // the second is not zero.
    if (rc != 0 && rc != AVSTREAM_INIT_IN_INIT_OUTPUT) return fail(Error::from_code(rc));
    return {};
}

// FFmpeg takes out the options it uses, so the dictionary handed back holds those that nothing
// recognised.
Result<Dictionary> OutputContext::write_header_with(Dictionary options) {
    const int rc = avformat_write_header(owner_.get(), options.raw_slot());
    if (rc != 0 && rc != AVSTREAM_INIT_IN_INIT_OUTPUT) return fail(Error::from_code(rc));
    return options;
}

// Also writes the packets still waiting to be interleaved. Needs a write_header that succeeded.
Status OutputContext::write_trailer() {
    const int rc = av_write_trailer(owner_.get());
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

// Opening

Result<std::string> path_to_cstring(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos || !base::is_valid_utf8(text)) return fail(ErrorKind::InvalidData);
    return text;
}

// The watch is polled while FFmpeg blocks on input, and a true result aborts the operation. It
// stays in force after the open, for later reads and seeks.
Result<InputContext> open_input(const std::filesystem::path& path, ReadWatch watch) {
    auto url = file_url(path);
    if (!url) return fail(url.error());
    Dictionary options;
    // Limits the demuxer to local files even when the input itself names other resources, as a
    // playlist can.
    options.set("protocol_whitelist", "file");
    // Allocated ahead of the open so that the interrupt callback is already in place during it.
    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx == nullptr) return fail(Error::other(ENOMEM));
    // Kept by the context's owner, which closes the context before letting it go.
    std::shared_ptr<ReadWatch> watching;
    if (watch) {
        // The callback gets a bare pointer, so the watch needs a fixed address for as long as the
        // context exists.
        watching = std::make_shared<ReadWatch>(std::move(watch));
        ctx->interrupt_callback.callback = [](void* opaque) { return (*static_cast<ReadWatch*>(opaque))() ? 1 : 0; };
        ctx->interrupt_callback.opaque = watching.get();
    }
    // A context given to the open is freed by it on a failure.
    const int rc = avformat_open_input(&ctx, url->c_str(), nullptr, options.raw_slot());
    if (rc != 0) return fail(Error::from_code(rc));
    FormatContextOwner owner(ctx, [watching](AVFormatContext* opened) { close_input(opened); });
    // Reading stream information decodes a few frames; a file that states absurd sizes must
    // not make those decoders allocate for them.
    std::vector<AVDictionary*> limits(ctx->nb_streams, nullptr);
    // FFmpeg expects one dictionary for each stream. The release gives up ownership, or d would
    // free the entry at the end of the pass while the array still points to it.
    for (auto& slot : limits) {
        Dictionary d;
        d.set("max_pixels", std::to_string(kMaxDecodePixels));
        d.set("max_samples", std::to_string(kMaxDecodeSamples));
        slot = d.release();
    }
    const int info = avformat_find_stream_info(ctx, limits.empty() ? nullptr : limits.data());
    // FFmpeg replaces each dictionary with the options it did not use; those are freed here.
    for (auto* slot : limits) Dictionary::adopt(slot);
    // Checked after the leftovers are freed, so a failure does not leak them; the owner then
    // closes the context.
    if (info < 0) return fail(Error::from_code(info));
    return InputContext(std::move(owner));
}

// FFmpeg picks the container from the file name.
Result<OutputContext> open_output(const std::filesystem::path& path) {
    auto url = file_url(path);
    if (!url) return fail(url.error());
    AVFormatContext* ctx = nullptr;
    const int rc = avformat_alloc_output_context2(&ctx, nullptr, nullptr, url->c_str());
    // A null context without an error code still has to be reported as an error, hence the
    // substitute.
    if (rc < 0 || ctx == nullptr) return fail(Error::from_code(rc < 0 ? rc : AVERROR_UNKNOWN));
    // Owned from here on, so the early return below frees the context as well.
    FormatContextOwner owner(ctx, close_output);
    // Formats with this flag do their own I/O and must be left without a pb.
    if (!(ctx->oformat->flags & AVFMT_NOFILE)) {
        const int io = avio_open(&ctx->pb, url->c_str(), AVIO_FLAG_WRITE);
        if (io != 0) return fail(Error::from_code(io));
    }
    return OutputContext(std::move(owner));
}

// Writes through a duplicate of fd, so the caller keeps its own descriptor and still has to close
// it. The name serves to choose the container and is not opened.
Result<OutputContext> open_output(int fd, const std::filesystem::path& name) {
    auto text = path_to_cstring(name);
    if (!text) return fail(text.error());
    // Chosen by the name alone: the context gets no URL, so nothing in it can open the file
    // again by its name.
    const AVOutputFormat* format = av_guess_format(nullptr, text->c_str(), nullptr);
    if (format == nullptr) return fail(Error::other(EINVAL));
    AVFormatContext* ctx = nullptr;
    const int rc = avformat_alloc_output_context2(&ctx, format, nullptr, nullptr);
    if (rc < 0 || ctx == nullptr) return fail(Error::from_code(rc < 0 ? rc : AVERROR_UNKNOWN));
    FormatContextOwner owner(ctx, close_descriptor_output);
    if (format->flags & AVFMT_NOFILE) return fail(Error::other(EINVAL));
    // The duplicate shares its file position with fd, so writing or seeking through one moves the
    // other. It is closed on exec.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail(Error::other(errno));
    auto* output = new DescriptorOutput{own};
    // FFmpeg may resize or replace this buffer, so it has to come from FFmpeg's allocator.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kDescriptorBufferSize));
    AVIOContext* pb = buffer == nullptr ? nullptr
                                        : avio_alloc_context(buffer, kDescriptorBufferSize, 1, output, nullptr,
                                                             write_to_descriptor, seek_descriptor);
    // Covers both a failed buffer and a failed I/O context, since freeing a null buffer does
    // nothing. The output is not attached to ctx yet, so the deleter would not release these
    // parts.
    if (pb == nullptr) {
        av_free(buffer);
        ::close(own);
        delete output;
        return fail(Error::other(ENOMEM));
    }
    ctx->pb = pb;
    // Tells FFmpeg that pb was supplied from outside and is not its own to close.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    return OutputContext(std::move(owner));
}

}  // namespace quenda::avbridge
