#pragma once

// The audio_output_detect service: tells the main process which output devices exist and
// which is the default, at start, every 10 seconds and on request, whenever that changed.

#include <memory>
#include <optional>
#include <vector>

#include <quenda/audio_output/host.hpp>
#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/services.hpp>

#include "service/kinds.hpp"
#include "service/types.hpp"

namespace quenda::service::services {

inline constexpr const char* kAudioOutputDetectTarget = "quenda::service::services::audio_output_detect";

namespace audio_output_detect {

// The output devices in the host's order; is_default by name. Fails with "Failed to
// enumerate output devices: " and the layer's text.
base::Result<std::vector<store::AudioOutputDevice>> list_output_devices(const audio_output::Host& host);

}  // namespace audio_output_detect

// Ticks at once, then every 10 seconds; a late tick is not made up, the next one falls due a
// period after it was taken.
rt::Interval rescan_timer(rt::Clock clock);

bool output_devices_changed(const std::optional<std::vector<store::AudioOutputDevice>>& last,
                            const std::vector<store::AudioOutputDevice>& next);

class AudioOutputDetectService {
public:
    AudioOutputDetectService() : host_(audio_output::pulse_host()) {}
    explicit AudioOutputDetectService(std::shared_ptr<const audio_output::Host> host) : host_(std::move(host)) {}

    rt::Task<base::Status> run(store::AudioOutputDetectArgs args, ServiceConnection<AudioOutputDetectKind> connection,
                               rt::CancellationToken termination);

private:
    std::shared_ptr<const audio_output::Host> host_;
};

}  // namespace quenda::service::services
