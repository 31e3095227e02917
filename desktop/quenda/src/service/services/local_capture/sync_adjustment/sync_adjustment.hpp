#pragma once

// Per-source timing offsets: each sample of an adjusted source is re-timed as it arrives,
// before it is metered, previewed or recorded.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quenda/base/fx_hash.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/store/model/services.hpp>

namespace quenda::service::services::local_capture {

inline constexpr const char* kSyncAdjustmentTarget = "quenda::service::services::local_capture::sync_adjustment";

// "Explicit" or "Bluetooth".
std::string_view reason_text(store::LocalCaptureSyncAdjustmentReason reason);

struct SyncAdjustment {
    std::string source_id;
    std::int32_t adjustment_ms = 0;
    store::LocalCaptureSyncAdjustmentReason reason = store::LocalCaptureSyncAdjustmentReason::Explicit;
};

class SyncAdjustments {
public:
    // Replaces an earlier adjustment of the same source.
    void register_adjustment(const capture::SourceEntry& entry, std::int32_t adjustment_ms,
                             store::LocalCaptureSyncAdjustmentReason reason);

    // The sample itself, or a view of it at the adjusted time (its data is not copied).
    [[nodiscard]] sample::AudioSampleRef adjust_audio_sample(const capture::CaptureSource& source,
                                                             sample::AudioSampleRef sample) const;
    [[nodiscard]] sample::VideoSampleRef adjust_video_sample(const capture::CaptureSource& source,
                                                             sample::VideoSampleRef sample) const;

    // Every registered adjustment, in no defined order.
    [[nodiscard]] std::vector<SyncAdjustment> list() const;

private:
    std::unordered_map<std::string, SyncAdjustment, base::FxHash, std::equal_to<>> adjustments_;
};

}  // namespace quenda::service::services::local_capture
