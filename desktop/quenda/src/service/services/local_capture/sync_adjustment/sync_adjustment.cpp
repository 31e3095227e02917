/*
 * Keeps a table from source id to a signed millisecond offset and moves the time of audio and
 * video samples by it. Registration writes the table; both sample methods look the source up
 * through one shared template and differ only in the function that builds the re-timed sample. A
 * sample passes through unchanged when its source has no entry, its offset is zero or the moved
 * time fails the checked arithmetic. The table has no lock, so registering must not overlap with
 * adjusting or listing on another thread.
 */
#include "service/services/local_capture/sync_adjustment/sync_adjustment.hpp"

#include <optional>
#include <utility>

#include <quenda/log/log.hpp>

namespace quenda::service::services::local_capture {
namespace {

// The sample's time moved by the source's adjustment; none when it stays as it is.
std::optional<time::Time> adjusted_time(const SyncAdjustment& adjustment, time::Time time) {
    const std::int64_t ms = adjustment.adjustment_ms;
    if (ms == 0) return std::nullopt;
    // The offset was widened to 64 bits first, so even the smallest 32-bit value negates without
    // overflow: -2147483648 becomes 2147483648. An offset of -40 gives magnitude 40 and is
    // subtracted, which moves a sample at 1.000 s to 0.960 s.
    const auto magnitude = static_cast<std::uint64_t>(ms < 0 ? -ms : ms);
    const auto moved = ms > 0 ? time.checked_add_duration(time::Duration::from_millis(magnitude))
                              : time.checked_sub_duration(time::Duration::from_millis(magnitude));
    if (moved) return *moved;
    if (ms > 0) {
        QLOG_ERROR(kSyncAdjustmentTarget, "Failed to add duration {} to sample time for source {}", ms,
                   adjustment.source_id);
    } else {
        QLOG_ERROR(kSyncAdjustmentTarget, "Failed to subtract duration {} from sample time for source {}", ms,
                   adjustment.source_id);
    }
    // A failed move gives the same answer as a zero offset, so the caller keeps the sample at its
    // own time instead of losing it.
    return std::nullopt;
}

template <class Ref, class Retime>
Ref adjust(const std::unordered_map<std::string, SyncAdjustment, base::FxHash, std::equal_to<>>& adjustments,
           const capture::CaptureSource& source, Ref sample, Retime retime) {
    // With nothing registered this returns before the source's id is asked for or hashed.
    if (adjustments.empty()) return sample;
    const auto found = adjustments.find(source.id());
    if (found == adjustments.end()) return sample;
    const auto time = adjusted_time(found->second, sample->time());
    if (!time) return sample;
    return retime(std::move(sample), *time);
}

}  // namespace

std::string_view reason_text(store::LocalCaptureSyncAdjustmentReason reason) {
    return reason == store::LocalCaptureSyncAdjustmentReason::Bluetooth ? "Bluetooth" : "Explicit";
}

void SyncAdjustments::register_adjustment(const capture::SourceEntry& entry, std::int32_t adjustment_ms,
                                          store::LocalCaptureSyncAdjustmentReason reason) {
    auto id = entry.source->id();
    QLOG_INFO(kSyncAdjustmentTarget, "Registered sync adjustment of {}ms for source {} ({})", adjustment_ms, id,
              reason_text(reason));
    adjustments_.insert_or_assign(id, SyncAdjustment{id, adjustment_ms, reason});
}

sample::AudioSampleRef SyncAdjustments::adjust_audio_sample(const capture::CaptureSource& source,
                                                            sample::AudioSampleRef sample) const {
    return adjust(adjustments_, source, std::move(sample), &sample::retime_audio_sample);
}

sample::VideoSampleRef SyncAdjustments::adjust_video_sample(const capture::CaptureSource& source,
                                                            sample::VideoSampleRef sample) const {
    return adjust(adjustments_, source, std::move(sample), &sample::retime_video_sample);
}

std::vector<SyncAdjustment> SyncAdjustments::list() const {
    std::vector<SyncAdjustment> out;
    out.reserve(adjustments_.size());
    for (const auto& [id, adjustment] : adjustments_) out.push_back(adjustment);
    return out;
}

}  // namespace quenda::service::services::local_capture
