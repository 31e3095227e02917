#pragma once

// The local_capture service: captures the requested sources for its whole life, reports
// readiness, previews, audio levels, status and errors, and records takes on request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/services.hpp>

#include "service/kinds.hpp"
#include "service/services/local_capture/record/recording_session.hpp"
#include "service/types.hpp"

namespace quenda::service::services {

inline constexpr const char* kLocalCaptureTarget = "quenda::service::services::local_capture";

namespace local_capture {

// A requested source found among the machine's sources.
struct ResolvedSource {
    capture::SourceEntry entry;
    std::optional<store::LocalCaptureSourceConfiguration> configuration;
};

using SourceIdSet = std::unordered_set<std::string, base::FxHash, std::equal_to<>>;

struct LocalCaptureState {
    std::unique_ptr<RecordingSession> session;
    std::optional<rt::Instant> last_status_log;
    SourceIdSet ready_sources;
    std::unordered_map<std::string, rt::Instant, base::FxHash, std::equal_to<>> last_packet_at;
    LatestFrames latest_screen_frames;
    RecentAudio recent_audio;
    std::uint64_t lagged_packets = 0;
    std::uint64_t total_packets = 0;
    bool all_sources_ready = false;
};

// One packet taken from a sample receiver, or one report of `lagged` packets it lost.
void count_received(LocalCaptureState& state, std::uint64_t lagged);

// "Local capture status: " + the status, then the share of lost packets.
std::string status_line(const store::LocalCaptureStatus& status, std::uint64_t lagged, std::uint64_t total);

// The capacities of the microphone, camera and screen channels.
struct ChannelCapacities {
    std::size_t microphone = 0;
    std::size_t camera = 0;
    std::size_t screen = 0;
};
ChannelCapacities channel_capacities(store::LocalCaptureQueueConfiguration preset, std::size_t microphones,
                                     std::size_t cameras, std::size_t screens);

// The shared source objects of `ids` in their order, or "Source not found: " + the first
// missing id.
base::Result<std::vector<capture::SourceRef>> resolve_recording_sources(const std::vector<std::string>& ids,
                                                                        const std::vector<ResolvedSource>& resolved);

// The handler; appends the found sources to `resolved`, which must outlive it.
rt::Task<base::Status> run_local_capture_handler(store::LocalCaptureArgs args,
                                                 ServiceConnection<LocalCaptureKind> connection,
                                                 rt::CancellationToken termination,
                                                 std::vector<ResolvedSource>* resolved);

}  // namespace local_capture

class LocalCaptureService {
public:
    rt::Task<base::Status> run(store::LocalCaptureArgs args, ServiceConnection<LocalCaptureKind> connection,
                               rt::CancellationToken termination) {
        return local_capture::run_local_capture_handler(std::move(args), std::move(connection),
                                                        std::move(termination), &resolved_);
    }

private:
    // The runner's list: kept until the service is released after the handler returned.
    std::vector<local_capture::ResolvedSource> resolved_;
};

}  // namespace quenda::service::services
