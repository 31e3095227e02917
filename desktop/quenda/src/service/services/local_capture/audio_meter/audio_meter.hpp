#pragma once

// The level meter of the captured microphones: about thirty measurements a second per
// source, sent as AudioLevelUpdate; per source the highest peak, the highest block level and
// a gated overall level, published once a second for the recorded media's statistics.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/store/model/services.hpp>

#include "service/kinds.hpp"
#include "service/types.hpp"

namespace quenda::service::services::local_capture {

inline constexpr const char* kAudioMeterTarget = "quenda::service::services::local_capture::audio_meter";

inline constexpr std::size_t kMeterBufferLimit = 24'000;
inline constexpr std::size_t kMeterRequestCapacity = 100;
inline constexpr rt::Duration kMeasuringPeriod = std::chrono::milliseconds(33);

using AudioStatsMap = std::map<std::string, store::CaptureMediaAudioStats>;
using SharedAudioStats = std::shared_ptr<rt::Mutex<AudioStatsMap>>;

struct AudioLevel {
    float peak = 0;
    float lufs_db = 0;
};

// One source's buffer and running statistics.
class SourceMeter {
public:
    SourceMeter(std::uint32_t sample_rate, std::uint32_t channels) : sample_rate_(sample_rate), channels_(channels) {}

    // Appends the values, keeping only the newest 24,000.
    void push(std::span<const float> values);
    // One measuring tick at `now`: the first discards what was buffered; later ones measure
    // every value buffered since the last measurement.
    std::optional<AudioLevel> tick(rt::Instant now);

    [[nodiscard]] store::CaptureMediaAudioStats stats() const { return {overall_lufs_db_, max_peak_, max_lufs_db_}; }
    [[nodiscard]] std::size_t buffered() const { return samples_.size(); }

private:
    std::deque<float> samples_;
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
    std::optional<rt::Instant> last_measured_;
    bool active_ = false;
    float max_peak_ = 0;
    float max_lufs_db_ = -std::numeric_limits<float>::infinity();
    float overall_lufs_db_ = -std::numeric_limits<float>::infinity();
    float gated_energy_ = 0;
    std::uint64_t gated_count_ = 0;
};

struct MeterRequest {
    std::string source;
    sample::AudioSampleRef sample;
};

using MeterOutbox = ServiceOutbox<LocalCaptureKind>;

// Runs until every sender of `requests` is gone.
rt::Task<base::Status> audio_meter_loop(MeterOutbox outbox, rt::mpsc::Receiver<MeterRequest> requests,
                                        SharedAudioStats stats);

class AudioMeter {
public:
    // Starts the "audio-meter" thread with its own runtime.
    static base::Result<AudioMeter> create(MeterOutbox outbox);

    // Never waits: a full or closed queue drops the sample with an error line.
    void push_sample(std::string source, sample::AudioSampleRef sample) const;
    // A copy of the statistics last published.
    [[nodiscard]] rt::Task<AudioStatsMap> stats() const;

private:
    AudioMeter(rt::mpsc::Sender<MeterRequest> requests, SharedAudioStats stats, rt::ThreadJoinHandle<void> thread)
        : requests_(std::move(requests)), stats_(std::move(stats)), thread_(std::move(thread)) {}

    rt::mpsc::Sender<MeterRequest> requests_;
    SharedAudioStats stats_;
    rt::ThreadJoinHandle<void> thread_;  // released without waiting
};

}  // namespace quenda::service::services::local_capture
