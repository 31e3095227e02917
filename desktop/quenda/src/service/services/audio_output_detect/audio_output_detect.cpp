/*
 * Lists the host's output devices and sends the list over the connection when it differs from the
 * one last sent. The run loop sends at its top, then waits for cancellation, a timer tick or a
 * message; a tick or a message leads to a new listing, which the next pass compares. A failed
 * first listing or a failed send ends the service with that error, while a failed rescan is only
 * logged.
 */
#include "service/services/audio_output_detect/audio_output_detect.hpp"

#include <chrono>
#include <utility>

#include <quenda/log/log.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::service::services {

namespace audio_output_detect {

base::Result<std::vector<store::AudioOutputDevice>> list_output_devices(const audio_output::Host& host) {
    std::optional<std::string> default_name;
    // No default device, or one whose name can't be read, leaves default_name empty: the listing
    // goes on and marks no device as default.
    if (auto device = host.default_output_device()) {
        if (auto name = (*device)->name()) default_name = std::move(*name);
    }
    QLOG_DEBUG(kAudioOutputDetectTarget, "Default output device: {}",
               default_name ? "Some(\"" + *default_name + "\")" : std::string("None"));
    auto devices = audio_output::output_devices(host);
    if (!devices) {
        const std::string text = "Failed to enumerate output devices: " + devices.error().text();
        QLOG_ERROR(kAudioOutputDetectTarget, "{}", text);
        return base::fail(text);
    }
    std::vector<store::AudioOutputDevice> listed;
    for (const auto& device : *devices) {
        auto name = device->name();
        if (!name) {
            QLOG_WARN(kAudioOutputDetectTarget, "Failed to get device name: {}", name.error().text());
            // The name fills both text fields and decides is_default, so a device without one is
            // left out instead of failing the whole listing.
            continue;
        }
        const bool is_default = default_name && *default_name == *name;
        listed.push_back(store::AudioOutputDevice{*name, *name, is_default});
    }
    return listed;
}

}  // namespace audio_output_detect

rt::Interval rescan_timer(rt::Clock clock) {
    return rt::Interval(std::chrono::seconds(10), rt::MissedTickBehavior::Delay, std::move(clock));
}

bool output_devices_changed(const std::optional<std::vector<store::AudioOutputDevice>>& last,
                            const std::vector<store::AudioOutputDevice>& next) {
    // Nothing sent yet counts as a change, so even an empty first list goes out. Vectors compare
    // element by element, so the same devices in a new order count as changed too.
    return !last || *last != next;
}

rt::Task<base::Status> AudioOutputDetectService::run(store::AudioOutputDetectArgs /*args*/,
                                                     ServiceConnection<AudioOutputDetectKind> connection,
                                                     rt::CancellationToken termination) {
    QLOG_INFO(kAudioOutputDetectTarget, "Initializing audio output device detection...");
    QLOG_INFO(kAudioOutputDetectTarget, "Loading connected output devices...");
    auto first = audio_output_detect::list_output_devices(*host_);
    if (!first) co_return std::unexpected(std::move(first.error()));
    std::optional<std::vector<store::AudioOutputDevice>> last;
    // The latest listing, sent at the top of the loop when it differs from the last one sent.
    std::optional<std::vector<store::AudioOutputDevice>> listed = std::move(*first);
    auto ticks = rescan_timer(rt::current_clock());
    auto cancelled = termination.cancelled();
    for (;;) {
        if (listed && output_devices_changed(last, *listed)) {
            // Sends a copy, because the list itself moves into last once the send has succeeded.
            auto send = connection.send(store::AudioOutputDetectServiceMessage{*listed});
            if (auto sent = co_await std::move(send); !sent) co_return sent;
            last = std::move(listed);
        }
        // After the move the optional still holds a value, the moved-from vector. Without the
        // reset, a failed rescan would have that vector compared and perhaps sent as a device
        // list.
        listed.reset();
        auto message = connection.receive();
        // A message's content is not looked at: its arrival alone asks for a rescan.
        auto event = co_await rt::select(cancelled, ticks.tick(), message);
        if (event.index() == 0) {
            QLOG_DEBUG(kAudioOutputDetectTarget, "Audio output detect handler cancelled");
            co_return base::Status{};
        }
        if (event.index() == 1) {
            QLOG_DEBUG(kAudioOutputDetectTarget, "Periodic rescan of output devices");
        } else if (!std::get<2>(event)) {
            QLOG_DEBUG(kAudioOutputDetectTarget, "Audio output detect message channel closed");
            co_return base::Status{};
        } else {
            QLOG_INFO(kAudioOutputDetectTarget, "Explicit rescan of output devices requested");
        }
        auto rescan = audio_output_detect::list_output_devices(*host_);
        if (!rescan) {
            QLOG_ERROR(kAudioOutputDetectTarget, "Failed to rescan output devices: {}", rescan.error().message());
            continue;
        }
        listed = std::move(*rescan);
    }
}

}  // namespace quenda::service::services
