/*
 * Holds the sample format table, the debug texts and the arithmetic between frames, bytes and
 * time. Durations count whole nanoseconds. Results too large for their type are either reported as
 * none or saturated, depending on the function.
 */
#include <quenda/audio_output/types.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>

namespace quenda::audio_output {

namespace {

// Wide enough for 64-bit seconds multiplied by a billion. __extension__ keeps pedantic builds from
// complaining about the non-standard type.
__extension__ using Int128 = __int128;

struct FormatRow {
    std::string_view name;
    std::size_t size;
};

// Indexed by the format's value.
constexpr std::array<FormatRow, 11> kFormats{{{"I8", 1},
                                              {"I16", 2},
                                              {"I24", 4},
                                              {"I32", 4},
                                              {"I64", 8},
                                              {"U8", 1},
                                              {"U16", 2},
                                              {"U32", 4},
                                              {"U64", 8},
                                              {"F32", 4},
                                              {"F64", 8}}};

}  // namespace

// The enum's values must keep the order of the table's rows. A value past the last row makes at()
// throw.
std::size_t sample_size(SampleFormat format) { return kFormats.at(static_cast<std::size_t>(format)).size; }
std::string_view debug_text(SampleFormat format) { return kFormats.at(static_cast<std::size_t>(format)).name; }

// Both ends of the range are allowed; a rate outside it is fatal rather than an error to handle.
SupportedStreamConfig SupportedStreamConfigRange::at_sample_rate(SampleRate rate) const {
    if (rate < min_sample_rate || rate > max_sample_rate) base::fatal("sample rate out of range");
    return {channels, rate, buffer_size, sample_format, output_latency};
}

std::string debug_text(const Duration& duration) {
    const auto ns = duration.count();
    // Picks the largest unit that gives at least 1, so 1,500,000 ns prints as 1.5ms. Negative
    // durations fall through to plain nanoseconds.
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
    return fmt::format("{}ns", ns);
}

std::string debug_text(const BufferSize& size) {
    return size.fixed ? fmt::format("Fixed({})", *size.fixed) : std::string("Default");
}

std::string debug_text(const SupportedBufferSize& size) {
    return size.range ? fmt::format("Range {{ min: {}, max: {} }}", size.range->min, size.range->max)
                      : std::string("Unknown");
}

std::string debug_text(const StreamConfig& config) {
    return fmt::format("StreamConfig {{ channels: {}, sample_rate: SampleRate({}), buffer_size: {}, output_latency: {} }}",
                       config.channels, config.sample_rate, debug_text(config.buffer_size),
                       debug_text(config.output_latency));
}

std::string debug_text(const SupportedStreamConfigRange& range) {
    return fmt::format(
        "SupportedStreamConfigRange {{ channels: {}, min_sample_rate: SampleRate({}), max_sample_rate: "
        "SampleRate({}), buffer_size: {}, sample_format: {}, output_latency: {} }}",
        range.channels, range.min_sample_rate, range.max_sample_rate, debug_text(range.buffer_size),
        debug_text(range.sample_format), debug_text(range.output_latency));
}

std::optional<StreamInstant> StreamInstant::add(Duration duration) const {
    const auto d = duration.count();
    // Adding 200 ms to 5 s and 900,000,000 ns gives a total of 6,100,000,000 ns, split again into
    // 6 s and 100,000,000 ns.
    const Int128 total = (static_cast<Int128>(secs) + d / 1'000'000'000) * 1'000'000'000 + nanos + d % 1'000'000'000;
    const Int128 s = total / 1'000'000'000;
    // Checked while still 128 bits wide, before the seconds are narrowed.
    if (s > std::numeric_limits<std::int64_t>::max() || s < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return StreamInstant{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(total % 1'000'000'000)};
}

std::size_t buffer_samples(std::size_t frames, std::size_t bytes_per_frame, SampleFormat format) {
    // Counts samples over all channels: 480 stereo F32 frames of 8 bytes are 3840 bytes, or 960
    // samples.
    return frames * bytes_per_frame / sample_size(format);
}

// Whole seconds and the fraction are converted separately: 72,000 frames at 48 kHz are 1.5 s, so 1
// s plus 500,000,000 ns. What remains below a nanosecond is cut off.
Duration frames_duration(std::uint64_t frames, SampleRate rate) {
    const double seconds = static_cast<double>(frames) / static_cast<double>(rate);
    const double whole = std::floor(seconds);
    std::uint64_t secs = 0;
    // Converting a double too large for the integer type is undefined, so this is tested before
    // the cast.
    if (whole >= 18446744073709551615.0) {
        secs = std::numeric_limits<std::uint64_t>::max();
    } else if (whole > 0) {
        secs = static_cast<std::uint64_t>(whole);
    }
    const double frac = (seconds - whole) * 1e9;
    auto nanos = static_cast<std::uint64_t>(std::clamp(frac, 0.0, 4294967295.0));
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    // Durations beyond the nanosecond clock's range saturate.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1);
    // The limit is one second below the largest that fits, which leaves room for the nanoseconds
    // added in the next step.
    if (secs > kMaxSecs) return Duration::max();
    return Duration(static_cast<std::int64_t>(secs * 1'000'000'000 + nanos));
}

std::uint64_t buffer_duration_units(const BufferSize& size, SampleRate rate) {
    if (!size.fixed) return 0;
    if (rate == 0) base::fatal("sample rate of 0");
    // In units of 100 ns: 480 frames at 48 kHz give 100,000, or 10 ms. The cast comes first
    // because 480 times 10,000,000 no longer fits in 32 bits. A default size gives 0.
    return static_cast<std::uint64_t>(*size.fixed) * 10'000'000 / rate;
}

}  // namespace quenda::audio_output
