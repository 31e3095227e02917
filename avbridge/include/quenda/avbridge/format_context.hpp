#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <quenda/avbridge/dictionary.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/avbridge/rational.hpp>

struct AVFormatContext;
struct AVStream;

namespace quenda::avbridge {

class CodecParameters;

// Called on the reading thread before each read of an input and between the steps of the work
// on it (FFmpeg's interrupt callback): how often tells whether the reading moves on. True stops
// the work, which then fails as interrupted.
using ReadWatch = std::function<bool()>;

// The shared owner of one format context; the last holder closes it (an input with
// avformat_close_input, an output by closing its file and freeing the context).
using FormatContextOwner = std::shared_ptr<AVFormatContext>;

// One stream of a format context. It does not keep the context alive; parameters taken
// from it do. Every use of a stream whose context is closed stops the process instead of
// reading freed memory.
class Stream {
public:
    Stream(std::weak_ptr<AVFormatContext> owner, AVFormatContext* context, int index)
        : owner_(std::move(owner)), context_(context), index_(index) {}

    [[nodiscard]] int index() const { return index_; }
    [[nodiscard]] Rational time_base() const;
    void set_time_base(Rational tb);
    [[nodiscard]] MediaType media_type() const;
    [[nodiscard]] CodecId codec_id() const;
    [[nodiscard]] std::int64_t start_time() const;
    [[nodiscard]] std::int64_t duration() const;
    [[nodiscard]] std::int64_t frame_count() const;
    [[nodiscard]] Rational avg_frame_rate() const;
    // The stream's constant frame rate (its average and its real base rate), for a muxer
    // that writes it.
    void set_frame_rate(Rational rate);
    // av_guess_frame_rate of the stream in its context.
    [[nodiscard]] Rational guess_frame_rate() const;

    // The stream's codec parameters, holding the format context.
    [[nodiscard]] CodecParameters parameters() const;
    // Copies the parameters into the stream (the copy's result is ignored, as FFmpeg only
    // fails there when out of memory); the given parameters are released.
    void set_parameters(CodecParameters parameters);

    [[nodiscard]] AVFormatContext* context() const;
    [[nodiscard]] const std::weak_ptr<AVFormatContext>& owner() const { return owner_; }

private:
    // The stream inside its context, once the context is known to be open.
    [[nodiscard]] AVStream* raw() const;

    std::weak_ptr<AVFormatContext> owner_;
    AVFormatContext* context_;
    int index_;
};

struct ReadPacket {
    Stream stream;
    Packet packet;
};

class InputContext {
public:
    [[nodiscard]] int stream_count() const;
    [[nodiscard]] std::optional<Stream> stream(int index) const;
    // The best stream of the type for which FFmpeg also has a decoder; none otherwise.
    [[nodiscard]] std::optional<Stream> best_stream(MediaType type) const;
    // The next packet and its stream; nothing at the end of the input.
    [[nodiscard]] Result<std::optional<ReadPacket>> read_packet();
    // avformat_seek_file over all streams (timestamps in kTimeBase units).
    Status seek(std::int64_t min_ts, std::int64_t ts, std::int64_t max_ts, int flags = 0);
    // The container's duration in kTimeBase units, or kNoPts.
    [[nodiscard]] std::int64_t duration() const;
    [[nodiscard]] std::int64_t start_time() const;
    // The demuxer's short name ("mov,mp4,m4a,3gp,3g2,mj2").
    [[nodiscard]] std::string format_name() const;

    [[nodiscard]] AVFormatContext* raw() { return owner_.get(); }
    [[nodiscard]] const AVFormatContext* raw() const { return owner_.get(); }
    [[nodiscard]] const FormatContextOwner& owner() const { return owner_; }

private:
    friend Result<InputContext> open_input(const std::filesystem::path& path, ReadWatch watch);
    explicit InputContext(FormatContextOwner owner) : owner_(std::move(owner)) {}
    FormatContextOwner owner_;
};

class OutputContext {
public:
    [[nodiscard]] int stream_count() const;
    [[nodiscard]] std::optional<Stream> stream(int index) const;
    // A new stream without codec; `Unknown` when FFmpeg cannot add one.
    [[nodiscard]] Result<Stream> add_stream();
    // Whether the container wants codec headers out of band (AVFMT_GLOBALHEADER).
    [[nodiscard]] bool wants_global_header() const;
    Status write_header();
    // Succeeds with the options the muxer did not consume.
    Result<Dictionary> write_header_with(Dictionary options);
    Status write_trailer();

    [[nodiscard]] AVFormatContext* raw() { return owner_.get(); }
    [[nodiscard]] const AVFormatContext* raw() const { return owner_.get(); }
    [[nodiscard]] const FormatContextOwner& owner() const { return owner_; }

private:
    friend Result<OutputContext> open_output(const std::filesystem::path& path);
    friend Result<OutputContext> open_output(int fd, const std::filesystem::path& name);
    explicit OutputContext(FormatContextOwner owner) : owner_(std::move(owner)) {}
    FormatContextOwner owner_;
};

// The path as FFmpeg takes it: UTF-8 without NUL characters, else InvalidData.
Result<std::string> path_to_cstring(const std::filesystem::path& path);

// Opens a media file for reading and reads its stream information. Only the file
// protocol is used, for the file and for anything it refers to, so a path or a file's
// content never reaches the network or another protocol. `watch`, when given, is called as
// ReadWatch says for as long as the context lives.
Result<InputContext> open_input(const std::filesystem::path& path, ReadWatch watch = {});
// Creates a file for writing; the container follows the path's extension.
Result<OutputContext> open_output(const std::filesystem::path& path);
// Writes into the open file `fd` (a file opened for writing, positioned at its start) instead,
// through a copy of the descriptor that the context owns, so the file's name is never looked
// up again; `name` only chooses the container by its extension.
Result<OutputContext> open_output(int fd, const std::filesystem::path& name);

}  // namespace quenda::avbridge
