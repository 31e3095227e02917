#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"

#include <fmt/format.h>

#include <quenda/base/fx_hash.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quenda::process::main::runtime::actors::source_preview {
namespace {

struct KeyHash {
    std::size_t operator()(const SourcePreviewKey& key) const noexcept {
        base::FxHasher hasher;
        hasher.write(key.tag);
        hasher.write_u64(key.window_id);
        return hasher.finish();
    }
};

// A previewed source: its latest spec and who asked for it; never left without a key.
struct Entry {
    store::SourceSpec spec;
    std::unordered_set<SourcePreviewKey, KeyHash> keys;
};

using Previews = std::unordered_map<std::string, Entry, base::FxHash, std::equal_to<>>;

struct ActorState {
    Previews previews;
    FramebufferHandle framebuffer;
    local_capture::LocalCaptureActorHandle local_capture;
    window::WindowActorHandle window;
};

using SharedState = std::shared_ptr<ActorState>;

// The latest configuration of a source wins.
void add(Previews& previews, requests::Register request) {
    for (store::SourceSpec& spec : request.sources) {
        auto found = previews.find(spec.source);
        if (found != previews.end()) {
            found->second.spec = std::move(spec);
            found->second.keys.insert(request.key);
        } else {
            std::string id = spec.source;
            previews.emplace(std::move(id), Entry{std::move(spec), {request.key}});
        }
    }
}

// Ids nobody previews are skipped.
void remove(Previews& previews, const SourcePreviewKey& key, const std::vector<std::string>& source_ids) {
    for (const std::string& id : source_ids) {
        auto found = previews.find(id);
        if (found == previews.end()) continue;
        found->second.keys.erase(key);
        if (found->second.keys.empty()) previews.erase(found);
    }
}

// After every request, changed or not: the local capture actor previews the whole set, or
// nothing once it is empty. A failure is logged; the set keeps its new content.
rt::Task<void> synchronise(SharedState state) {
    std::vector<store::SourceSpec> specs;
    specs.reserve(state->previews.size());
    for (const auto& [id, entry] : state->previews) specs.push_back(entry.spec);
    // By id: the same set is always stated the same way.
    std::ranges::sort(specs, {}, &store::SourceSpec::source);
    base::Status done;
    if (specs.empty()) {
        auto stopping = state->local_capture.stop_preview();
        done = co_await std::move(stopping);
    } else {
        auto starting = state->local_capture.start_preview(std::move(specs));
        done = co_await std::move(starting);
    }
    if (!done) QLOG_ERROR(kLogTarget, "Failed to handle source preview actor request: {}", done.error().message());
}

rt::Task<void> handle_request(SharedState state, SourcePreviewActorRequest request) {
    if (auto* registering = std::get_if<requests::Register>(&request))
        add(state->previews, std::move(*registering));
    else if (const auto* unregistering = std::get_if<requests::Unregister>(&request))
        remove(state->previews, unregistering->key, unregistering->source_ids);
    auto syncing = synchronise(state);
    co_await std::move(syncing);
}

// Once per key: a window registered under two tags gets each level twice. The first failure
// ends the deliveries of this level.
rt::Task<void> deliver_level(SharedState state, std::string source, float peak) {
    const auto found = state->previews.find(source);
    if (found == state->previews.end()) co_return;
    std::vector<std::uint32_t> windows;
    for (const SourcePreviewKey& key : found->second.keys) windows.push_back(key.window_id);
    for (const std::uint32_t window_id : windows) {
        auto sending = state->window.send_audio_stats(window_id, source, peak);
        auto sent = co_await std::move(sending);
        if (!sent) {
            QLOG_ERROR(kLogTarget, "Failed to handle local capture preview actor packet: {}", sent.error().message());
            co_return;
        }
    }
}

// The frame goes to the framebuffer named by its source, whoever registered it; the pixels
// are not copied.
void route_frame(const ActorState& state, local_capture::events::PreviewVideoSample frame) {
    if (!state.previews.contains(frame.source)) return;
    std::vector<SamplePacket> packets;
    packets.emplace_back(std::move(frame.source), std::move(frame.sample));
    state.framebuffer.push_packet(std::move(packets));
}

rt::Task<void> handle_capture_event(SharedState state, local_capture::LocalCaptureEvent event) {
    if (auto* frame = std::get_if<local_capture::events::PreviewVideoSample>(&event)) {
        route_frame(*state, std::move(*frame));
    } else if (auto* level = std::get_if<local_capture::events::AudioLevel>(&event)) {
        auto delivering = deliver_level(state, std::move(level->source), level->current_peak);
        co_await std::move(delivering);
    }
}

// A closed window's registrations are dropped here and now rather than queued back into the
// actor's own queue (which only this loop reads, so a full one would never drain): for each
// of its keys, once per source it covered, an unregister of every source holding the key,
// then a synchronisation, as queued requests would have been handled.
rt::Task<void> forget_window(SharedState state, std::uint32_t window_id) {
    std::vector<SourcePreviewKey> keys;
    for (const auto& [id, entry] : state->previews)
        for (const SourcePreviewKey& key : entry.keys)
            if (key.window_id == window_id) keys.push_back(key);
    for (const SourcePreviewKey& key : keys) {
        std::vector<std::string> source_ids;
        for (const auto& [id, entry] : state->previews)
            if (entry.keys.contains(key)) source_ids.push_back(id);
        remove(state->previews, key, source_ids);
        auto syncing = synchronise(state);
        co_await std::move(syncing);
    }
}

struct LoopSources {
    rt::mpsc::Receiver<SourcePreviewActorRequest> requests;
    rt::broadcast::Receiver<local_capture::LocalCaptureEvent> capture_events;
    rt::broadcast::Receiver<window::WindowActorEvent> window_events;
};

rt::Task<void> source_preview_loop(SharedState state, LoopSources sources) {
    for (;;) {
        auto request = sources.requests.recv();
        auto capture_event = sources.capture_events.recv();
        auto window_event = sources.window_events.recv();
        auto either = rt::select(request, capture_event, window_event);
        auto ready = co_await either;
        if (ready.index() == 0) {
            auto& next = std::get<0>(ready);
            if (!next) {
                QLOG_DEBUG(kLogTarget, "Source preview actor request channel closed");
                break;
            }
            auto handling = handle_request(state, std::move(*next));
            co_await std::move(handling);
        } else if (ready.index() == 1) {
            auto& next = std::get<1>(ready);
            if (!next) {
                // The actor's own local capture handle keeps that broadcast open: a close
                // cannot come while it runs.
                if (next.error().is_lagged())
                    QLOG_WARN(kLogTarget, "Local capture preview actor packet channel lagged by {} packets",
                              next.error().skipped);
                else
                    QLOG_WARN(kLogTarget, "Local capture preview actor packet channel closed");
                continue;
            }
            auto handling = handle_capture_event(state, std::move(*next));
            co_await std::move(handling);
        } else {
            auto& next = std::get<2>(ready);
            if (!next) {
                if (next.error().is_closed()) break;
                QLOG_WARN(kLogTarget, "Window event channel lagged");
                continue;
            }
            if (const auto* closed = std::get_if<window::events::WindowClosed>(&*next)) {
                auto forgetting = forget_window(state, closed->window_id);
                co_await std::move(forgetting);
            }
        }
    }
}

base::Status offer(const rt::mpsc::Sender<SourcePreviewActorRequest>& requests, SourcePreviewActorRequest request,
                   std::string_view operation) {
    auto sent = requests.try_send(std::move(request));
    if (sent) return {};
    return base::fail(fmt::format("Failed to {} source preview actor, channel is {}", operation,
                                  sent.error().is_full() ? "full" : "closed"));
}

}  // namespace

base::Status SourcePreviewActorHandle::register_sources(std::vector<store::SourceSpec> sources,
                                                        SourcePreviewKey key) const {
    return offer(requests, requests::Register{std::move(sources), std::move(key)}, "register");
}

base::Status SourcePreviewActorHandle::unregister_sources(std::vector<std::string> source_ids,
                                                          SourcePreviewKey key) const {
    return offer(requests, requests::Unregister{std::move(key), std::move(source_ids)}, "unregister");
}

SourcePreviewActorHandle init_source_preview_actor(FramebufferHandle framebuffer,
                                                   local_capture::LocalCaptureActorHandle local_capture,
                                                   window::WindowActorHandle window) {
    auto [tx, rx] = rt::mpsc::channel<SourcePreviewActorRequest>(kRequestCapacity);
    // Subscribed here, before the loop's task exists.
    LoopSources sources{std::move(rx), local_capture.subscribe(), window.subscribe()};
    auto state = std::make_shared<ActorState>(
        ActorState{{}, std::move(framebuffer), std::move(local_capture), std::move(window)});
    rt::spawn(source_preview_loop(std::move(state), std::move(sources)));
    return SourcePreviewActorHandle{std::move(tx)};
}

}  // namespace quenda::process::main::runtime::actors::source_preview
