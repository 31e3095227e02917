#pragma once

// The audio sources of the renderer: one per media file, answering range requests from a
// small cache of graph reads, and the manager that opens them and frees idle ones.

#include <quenda/base/error.hpp>
#include <quenda/render/audio_frame.hpp>
#include <quenda/render/audio_graph.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/time/time.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quenda::render {

inline constexpr std::size_t kSourceFrameFloats = 8192;
// Frames kept before a read; one more may be added by it.
inline constexpr std::size_t kSourceFrameCache = 10;
// A miss seeks this far before the range so the filters settle before it.
inline constexpr std::int64_t kSourcePreRoll = 2000;

// One read of the graph.
struct SourceFrame {
    std::int64_t start = 0;
    std::array<float, kSourceFrameFloats> samples{};
    std::uint64_t frames = 0;
    AudioFilters filters;
};

class AudioSource {
public:
    // A source with no media: its ranges are never read.
    AudioSource() = default;
    AudioSource(std::unique_ptr<AudioSourceGraph> graph, std::uint32_t sample_rate, sample::ChannelLayout layout);

    [[nodiscard]] bool is_silence() const { return !file_.has_value(); }

    // The samples of [start, end) filtered with `filters`; both times at the source's rate.
    base::Result<AudioFrame> frames_in_range(time::Time start, time::Time end, const AudioFilters& filters);

private:
    struct File {
        std::deque<std::shared_ptr<const SourceFrame>> cache;
        std::unique_ptr<AudioSourceGraph> graph;
        std::uint32_t sample_rate = 0;
        sample::ChannelLayout layout;
        bool ended = false;
    };
    std::optional<rt::BorrowCell<File>> file_;
};

using AudioSourceRef = std::shared_ptr<AudioSource>;

inline constexpr std::chrono::seconds kIdleAudioSourceTimeout{30};

struct AudioSourceManagerConfig {
    std::uint32_t sample_rate = kAudioGraphSampleRate;
    sample::ChannelLayout layout = sample::ChannelLayout::mono();
    audio_filter_noise_cancelling::NoiseCancellingModelKind default_noise_model{};
    std::optional<std::filesystem::path> deepfilternet_path = std::nullopt;
    std::optional<std::filesystem::path> lullnet_path = std::nullopt;
    rt::Clock clock = rt::Clock::real();
};

class AudioSourceManager {
public:
    explicit AudioSourceManager(AudioSourceManagerConfig config);

    [[nodiscard]] const AudioSourceRef& silence() const { return silence_; }
    // The path's source, opened on first use (the loudness of that first request holds);
    // failures are not kept, so the next request tries again.
    base::Result<AudioSourceRef> source_for(const std::filesystem::path& path, std::optional<float> loudness);

private:
    struct Entry {
        std::filesystem::path path;
        AudioSourceRef source;
        rt::Instant last_use;
    };
    void collect_garbage(rt::Instant now);

    AudioSourceManagerConfig config_;
    audio_filter_noise_cancelling::NoiseCancellingModels models_;
    // Few media files at once: a scan is enough.
    std::vector<Entry> sources_;
    AudioSourceRef silence_;
};

}  // namespace quenda::render
