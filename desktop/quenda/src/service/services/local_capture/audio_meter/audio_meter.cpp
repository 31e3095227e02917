/*
 * Measures peak and loudness per audio source on a thread of its own. push_sample queues samples
 * without waiting; audio_meter_loop sorts them into one SourceMeter per source, and each measuring
 * tick drains those buffers and offers the levels to the outbox. The meters belong to the loop
 * alone and need no lock. Other threads see only the snapshot of running statistics that the loop
 * publishes every second under the mutex and that stats() copies.
 */
#include "service/services/local_capture/audio_meter/audio_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <quenda/base/fatal.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::service::services::local_capture {
namespace {

// Keeps digital silence finite: a mean energy of 0 becomes 1e-20, which reads as -200 dB instead
// of minus infinity.
constexpr float kEnergyFloor = 1e-20F;
constexpr float kRelativeGateDb = 10.0F;
constexpr float kAbsoluteGateDb = -70.0F;

// Turns summed squares into the decibel level of their mean: energy 1 over 100 values is a mean of
// 0.01, so -20 dB. The count must not be zero; both calls in tick() are guarded against that.
float level_db(float energy, std::uint64_t count) {
    return 10.0F * std::log10(std::max(energy / static_cast<float>(count), kEnergyFloor));
}

std::uint32_t channel_count(sample::ChannelLayout layout) {
    return layout.kind == sample::ChannelLayout::Kind::Stereo ? 2 : 1;
}

using Meters = std::unordered_map<std::string, SourceMeter, base::FxHash, std::equal_to<>>;

void push_request(Meters& meters, const MeterRequest& request) {
    auto found = meters.find(request.source);
    if (found == meters.end()) {
        // The first request of a source fixes its meter's sample rate and channel count; later
        // requests reuse that meter.
        found = meters
                    .try_emplace(request.source, request.sample->sample_rate(),
                                 channel_count(request.sample->channel_layout()))
                    .first;
    }
    const auto data = request.sample->data();
    found->second.push(data->samples());
}

void measure(Meters& meters, const MeterOutbox& outbox, rt::Instant now) {
    for (auto& [id, meter] : meters) {
        const auto level = meter.tick(now);
        // No level means the source's first tick or no new samples since the last one; the client
        // then gets no update for it.
        if (!level) continue;
        // A full queue or a closed client loses the update; the next one follows in 33 ms.
        (void)outbox.try_send(store::LocalCaptureServiceMessage{
            store::LocalCaptureServiceMessage::AudioLevelUpdate{id, level->peak, level->lufs_db}});
    }
}

rt::Task<void> publish(AudioStatsMap snapshot, SharedAudioStats stats) {
    auto guard = co_await stats->lock();
    *guard = std::move(snapshot);
}

rt::Task<AudioStatsMap> copy_stats(SharedAudioStats stats) {
    auto guard = co_await stats->lock();
    co_return *guard;
}

}  // namespace

void SourceMeter::push(std::span<const float> values) {
    for (const float v : values) {
        samples_.push_back(v);
        // Drops the oldest value at the limit, so the buffer stays bounded and keeps the newest
        // audio when ticks fall behind.
        if (samples_.size() > kMeterBufferLimit) samples_.pop_front();
    }
}

std::optional<AudioLevel> SourceMeter::tick(rt::Instant now) {
    // The first tick only starts the meter: values queued before it are discarded, so the first
    // measurement covers only what arrives after this tick.
    if (!active_) {
        active_ = true;
        samples_.clear();
        return std::nullopt;
    }
    // Everything that arrived since the last measurement: a source that hands its audio over
    // in bursts would otherwise leave values waiting here, and the meter would show them late
    // for as long as it runs.
    const std::size_t n = samples_.size();
    // Also the case for a made-up tick that follows another directly; returning here keeps the
    // division by n valid and leaves the statistics untouched.
    if (n == 0) return std::nullopt;
    float peak = 0;
    float energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = samples_.front();
        samples_.pop_front();
        if (std::abs(v) > peak) peak = std::abs(v);
        energy += v * v;
    }
    const float level = level_db(energy, n);
    if (peak > max_peak_) max_peak_ = peak;
    if (level > max_lufs_db_) max_lufs_db_ = level;
    // Quiet blocks stay out of the overall loudness. With an overall of -20 dB the gate is
    // max(-30, -70) = -30, so a block at -35 is skipped and one at -25 counts; at -65 overall the
    // absolute gate of -70 applies. The overall value used is the one from before this block.
    if (level > std::max(overall_lufs_db_ - kRelativeGateDb, kAbsoluteGateDb)) {
        gated_energy_ += energy;
        gated_count_ += n;
    }
    // Computed from the summed energy and count, so a longer block weighs more than a short one,
    // which averaging the decibel values would lose.
    if (gated_count_ > 0) overall_lufs_db_ = level_db(gated_energy_, gated_count_);
    last_measured_ = now;
    return AudioLevel{peak, level};
}

rt::Task<base::Status> audio_meter_loop(MeterOutbox outbox, rt::mpsc::Receiver<MeterRequest> requests,
                                        SharedAudioStats stats) {
    Meters meters;
    const auto clock = rt::current_clock();
    // Missed measuring ticks are made up; missed publishing and logging ticks are delayed.
    rt::Interval measuring(kMeasuringPeriod, rt::MissedTickBehavior::Burst, clock);
    rt::Interval publishing(std::chrono::seconds(1), rt::MissedTickBehavior::Delay, clock);
    rt::Interval logging(std::chrono::seconds(3), rt::MissedTickBehavior::Delay, clock);
    for (;;) {
        // The intervals live outside the loop, so a pass that handles a request does not restart
        // their periods.
        auto event = co_await rt::select(requests.recv(), measuring.tick(), publishing.tick(), logging.tick());
        switch (event.index()) {
            case 0: {
                auto& request = std::get<0>(event);
                // The normal end: once the sending side is gone, the loop returns success and the
                // thread finishes.
                if (!request) {
                    QLOG_DEBUG(kAudioMeterTarget, "Audio meter request channel closed");
                    co_return base::Status{};
                }
                push_request(meters, *request);
                break;
            }
            case 1:
                measure(meters, outbox, clock.now());
                break;
            case 2: {
                AudioStatsMap snapshot;
                // Built in full before publish takes the lock, so readers are held up only while
                // the map is replaced.
                for (const auto& [id, meter] : meters) snapshot.emplace(id, meter.stats());
                co_await publish(std::move(snapshot), stats);
                break;
            }
            default:
                for (const auto& [id, meter] : meters) {
                    const auto s = meter.stats();
                    QLOG_INFO(kAudioMeterTarget,
                              "Audio meter stats: source={}, overall_lufs_db={:.2f}, max_peak={:.2f}, max_lufs_db={:.2f}",
                              id, s.overall_lufs_db, s.max_peak, s.max_lufs_db);
                }
                break;
        }
    }
}

base::Result<AudioMeter> AudioMeter::create(MeterOutbox outbox) {
    auto [tx, rx] = rt::mpsc::channel<MeterRequest>(kMeterRequestCapacity);
    auto stats = std::make_shared<rt::Mutex<AudioStatsMap>>();
    auto thread = rt::spawn_thread({.name = "audio-meter"},
                                   [outbox = std::move(outbox), rx = std::move(rx), stats]() mutable {
                                       auto runtime = rt::Runtime::current_thread();
                                       // The thread has no caller to return an error to, so a
                                       // failure in here is fatal; only a failure to start the
                                       // thread reaches the caller of create.
                                       if (!runtime) base::fatal("audio meter thread failed: " + runtime.error().message());
                                       auto result = runtime->block_on(
                                           audio_meter_loop(std::move(outbox), std::move(rx), std::move(stats)));
                                       if (!result) base::fatal("audio meter thread failed: " + result.error().message());
                                   });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return AudioMeter(std::move(tx), std::move(stats), std::move(*thread));
}

void AudioMeter::push_sample(std::string source, sample::AudioSampleRef sample) const {
    // Never waits for room: with the queue full or closed, the sample is dropped and logged, and
    // the caller carries on.
    auto sent = requests_.try_send(MeterRequest{std::move(source), std::move(sample)});
    if (sent) return;
    if (sent.error().is_full()) {
        QLOG_ERROR(kAudioMeterTarget, "Audio meter request channel is full, skipping push sample request");
    } else {
        QLOG_ERROR(kAudioMeterTarget, "Audio meter request channel closed, skipping push sample request");
    }
}

// Returns a copy of the last published snapshot, which is empty until the loop has first published
// one with a source in it.
rt::Task<AudioStatsMap> AudioMeter::stats() const { return copy_stats(stats_); }

}  // namespace quenda::service::services::local_capture
