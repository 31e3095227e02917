#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/rational.hpp>

struct AVPacket;

namespace quenda::avbridge {

class OutputContext;

// Owner of one FFmpeg AVPacket; releasing it unreferences its data.
class Packet {
public:
    Packet();
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    Packet(Packet&& other) noexcept : packet_(std::exchange(other.packet_, nullptr)) {}
    Packet& operator=(Packet&& other) noexcept;

    [[nodiscard]] int stream_index() const;
    void set_stream_index(int index);
    [[nodiscard]] std::int64_t pts() const;
    void set_pts(std::int64_t pts);
    [[nodiscard]] std::int64_t dts() const;
    void set_dts(std::int64_t dts);
    [[nodiscard]] std::int64_t duration() const;
    void set_duration(std::int64_t duration);
    [[nodiscard]] bool is_key() const;
    void set_key(bool key);
    // The demuxer marked the packet's data as damaged (AV_PKT_FLAG_CORRUPT).
    [[nodiscard]] bool is_corrupt() const;
    [[nodiscard]] int size() const;
    [[nodiscard]] std::span<const std::uint8_t> data() const;
    // Copies the bytes into a new buffer of the packet.
    void set_data(std::span<const std::uint8_t> bytes);

    void rescale_ts(Rational from, Rational to);
    // av_interleaved_write_frame; an empty packet is refused with InvalidData first.
    Status write_interleaved(OutputContext& output);

    void unref();
    [[nodiscard]] AVPacket* raw() { return packet_; }
    [[nodiscard]] const AVPacket* raw() const { return packet_; }

private:
    AVPacket* packet_;
};

}  // namespace quenda::avbridge
