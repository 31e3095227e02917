#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <quenda/avbridge/error.hpp>

struct AVChannelLayout;

namespace quenda::avbridge {

enum class ChannelOrder : std::uint32_t { Unspecified = 0, Native = 1, Custom = 2, Ambisonic = 3 };

// FFmpeg's AVChannelLayout as an owning value: copies are deep (a custom channel map is
// duplicated), so a copy never shares memory with its source and can outlive it.
class ChannelLayout {
public:
    // An unspecified layout with no channels.
    ChannelLayout();
    ~ChannelLayout();
    ChannelLayout(const ChannelLayout& other);
    ChannelLayout& operator=(const ChannelLayout& other);
    ChannelLayout(ChannelLayout&& other) noexcept;
    ChannelLayout& operator=(ChannelLayout&& other) noexcept;

    // FFmpeg's default layout for the count (native order where FFmpeg knows one,
    // otherwise an unspecified layout of that many channels).
    static ChannelLayout default_for_channels(std::uint32_t count);
    // A deep copy of an FFmpeg layout.
    static ChannelLayout from_raw(const AVChannelLayout& layout);

    [[nodiscard]] ChannelOrder order() const;
    [[nodiscard]] int channels() const;
    // The channel mask of a native layout (0 otherwise).
    [[nodiscard]] std::uint64_t mask() const;
    // The layout's text as FFmpeg writes it ("stereo", "5.1(side)").
    [[nodiscard]] Result<std::string> describe() const;

    [[nodiscard]] const AVChannelLayout& raw() const;
    [[nodiscard]] AVChannelLayout& raw_mut();

    friend bool operator==(const ChannelLayout& a, const ChannelLayout& b);

private:
    // Storage of one AVChannelLayout (24 bytes on every platform FFmpeg supports).
    alignas(8) std::byte storage_[24];
};

}  // namespace quenda::avbridge
