/*
 * Builds one capture from its microphone, camera, screen and cursor groups, and owns them together
 * with the broadcast channels their packets leave by. create makes the channels first, because
 * each group receives its sender when it is made. start and stop then walk the groups in the order
 * microphones, cameras, screens, cursor, while the subscribe methods hand out receivers from the
 * same senders. Destroying the handle drops the sessions before those senders.
 */
#include <quenda/capture/capture_handle.hpp>

#include <string>

#include <quenda/execution_scope/execution_scope.hpp>

#include "registry.hpp"

namespace quenda::capture {

namespace {

// Gives back a bare unexpected, not a full result, so the same call can be returned from create,
// whose value is a handle, and from start and stop, which have none.
std::unexpected<CaptureSessionError> other(base::Error error) {
    return std::unexpected(CaptureSessionError::other(std::move(error)));
}

// Destroys the sessions one by one in list order (a vector's own order is not promised).
template <class Session>
void drop_in_order(SessionList<Session>& sessions) {
    // One session's destructor has finished before the next begins. The clear then finds only
    // empty pointers, and a second call on the same list does nothing.
    for (auto& session : sessions) session.reset();
    sessions.clear();
}

}  // namespace

bool send_session_error(const ErrorSender& errors, const SourceRef& source, base::Error error) {
    // Behind a shared pointer to const, the copies of the packet refer to one error object.
    auto shared = std::make_shared<const CaptureSessionError>(CaptureSessionError::other(std::move(error)));
    return errors.send(CaptureErrorPacket{std::move(shared), source}).has_value();
}

struct CaptureHandle::Parts {
    SessionList<MicrophoneSession> microphone_sessions;
    SessionList<CameraCaptureSession> camera_sessions;
    SessionList<ScreenCaptureSession> screen_sessions;
    std::unique_ptr<CursorCapture> cursor_capture;
    // Optional so that Parts can begin empty and the destructor can choose when each sender goes.
    // create fills all five before it returns a handle, which is why the subscribe methods
    // dereference them unchecked.
    std::optional<SampleSender> microphone_sender;
    std::optional<SampleSender> camera_sender;
    std::optional<SampleSender> screen_sender;
    std::optional<CursorSender> cursor_sender;
    std::optional<ErrorSender> error_sender;

    // Members go in reverse order by themselves; the sessions must go first, in this order.
    ~Parts() {
        drop_in_order(microphone_sessions);
        drop_in_order(camera_sessions);
        drop_in_order(screen_sessions);
        cursor_capture.reset();
        // The handle's senders go after the sessions, yet a channel may stay open a little longer:
        // a Pulse microphone thread has copies of its own until it ends.
        microphone_sender.reset();
        camera_sender.reset();
        screen_sender.reset();
        cursor_sender.reset();
        error_sender.reset();
    }
};

CaptureHandle::CaptureHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, where Parts is a complete type, as its deletion requires. A moved-from handle
// has no Parts: it may only be destroyed or assigned to, since the other methods dereference
// parts_ unchecked.
CaptureHandle::CaptureHandle(CaptureHandle&&) noexcept = default;
// Assigning over a live handle destroys its old Parts, and with them that capture's sessions.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&&) noexcept = default;
CaptureHandle::~CaptureHandle() = default;

std::expected<CaptureHandle, CaptureSessionError> CaptureHandle::create(CaptureConfiguration configuration) {
    // The channels end the process on a capacity of 0, so it is refused here first.
    for (std::size_t capacity : {configuration.microphone_channel_capacity, configuration.camera_channel_capacity,
                                 configuration.screen_channel_capacity}) {
        // The cursor and error channels take their capacities from constants, so only the three
        // configured ones are checked.
        if (capacity == 0) return other(base::Error("broadcast channel capacity cannot be zero"));
    }
    // Each channel starts without a receiver: what is sent before a subscription is lost.
    auto parts = std::make_unique<Parts>();
    // Only the sender is kept; the receiver made with it goes with the temporary pair at the end
    // of the statement.
    parts->microphone_sender.emplace(rt::broadcast::channel<CaptureSamplePacket>(configuration.microphone_channel_capacity).first);
    parts->camera_sender.emplace(rt::broadcast::channel<CaptureSamplePacket>(configuration.camera_channel_capacity).first);
    parts->screen_sender.emplace(rt::broadcast::channel<CaptureSamplePacket>(configuration.screen_channel_capacity).first);
    parts->cursor_sender.emplace(rt::broadcast::channel<CursorCaptureEvent>(kCursorChannelCapacity).first);
    parts->error_sender.emplace(rt::broadcast::channel<CaptureErrorPacket>(kErrorChannelCapacity).first);

    // Each handle lends from sections of its own; the family lets a later one clean up what a
    // killed one left.
    const std::string scope = shared_pool::own_scope(
        "capture-" + std::string(execution_scope::to_text(execution_scope::execution_scope())));
    // One pool serves the microphone, camera and screen groups; the cursor capture is given none.
    PoolShare pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = configuration.shared_pool_delayed_drop_ms, .scope = scope, .delay_drop = false});

    // A failure drops what was made so far, newest group first.
    auto fail = [&parts](base::Error error) {
        // If the cameras fail, for example, the screen and camera lists are still empty and only
        // the microphones are dropped. The destructor of Parts runs afterwards and finds the lists
        // empty.
        drop_in_order(parts->screen_sessions);
        drop_in_order(parts->camera_sessions);
        drop_in_order(parts->microphone_sessions);
        return other(std::move(error));
    };
    const SessionGroups groups = detail::session_groups();
    auto microphones = groups.create_microphone_sessions(configuration, *parts->microphone_sender, *parts->error_sender, pool);
    if (!microphones) return fail(std::move(microphones.error()));
    // Stored before the next group is tried, because fail reaches only what is already in parts.
    parts->microphone_sessions = std::move(*microphones);

    auto cameras = groups.start_camera_sessions(configuration, *parts->camera_sender, *parts->error_sender, pool);
    if (!cameras) return fail(std::move(cameras.error()));
    parts->camera_sessions = std::move(*cameras);

    auto screens = groups.start_screen_sessions(configuration, *parts->screen_sender, *parts->error_sender, pool);
    if (!screens) return fail(std::move(screens.error()));
    parts->screen_sessions = std::move(*screens);

    auto cursor = groups.create_cursor_capture(configuration, *parts->cursor_sender);
    if (!cursor) return fail(std::move(cursor.error()));
    parts->cursor_capture = std::move(*cursor);
    return CaptureHandle(std::move(parts));
}

// Returns at the first failure. Whatever was started before it keeps running until stop is called
// or the handle is destroyed.
CaptureResult CaptureHandle::start() const {
    for (const auto& session : parts_->microphone_sessions) {
        // For a Pulse microphone this only queues a request to its thread. It fails when that
        // thread has already ended, say because its source was gone, and the cause itself went to
        // the error channel.
        if (auto started = session->start(); !started) return other(std::move(started.error()));
    }
    for (const auto& session : parts_->camera_sessions) {
        if (auto started = session->send_start_signal(); !started) return other(std::move(started.error()));
    }
    for (const auto& session : parts_->screen_sessions) {
        if (auto started = session->post_start_capture(); !started) return other(std::move(started.error()));
    }
    if (auto started = parts_->cursor_capture->start(); !started) return other(std::move(started.error()));
    return {};
}

CaptureResult CaptureHandle::stop() const {
    // A Pulse microphone thread looks for this request after each 10 ms sleep, so packets can
    // still arrive once stop has returned.
    for (const auto& session : parts_->microphone_sessions) session->stop();
    for (const auto& session : parts_->camera_sessions) session->send_stop_signal();
    for (const auto& session : parts_->screen_sessions) {
        if (auto stopped = session->post_stop_capture(); !stopped) return other(std::move(stopped.error()));
    }
    if (auto stopped = parts_->cursor_capture->stop(); !stopped) return other(std::move(stopped.error()));
    return {};
}

rt::broadcast::Receiver<CaptureSamplePacket> CaptureHandle::subscribe_microphone() const {
    return parts_->microphone_sender->subscribe();
}
rt::broadcast::Receiver<CaptureSamplePacket> CaptureHandle::subscribe_camera() const {
    return parts_->camera_sender->subscribe();
}
rt::broadcast::Receiver<CaptureSamplePacket> CaptureHandle::subscribe_screen() const {
    return parts_->screen_sender->subscribe();
}
rt::broadcast::Receiver<CursorCaptureEvent> CaptureHandle::subscribe_cursor() const {
    return parts_->cursor_sender->subscribe();
}
// A Pulse microphone thread runs from create on and can report a failure before start, so a
// receiver taken only after start may miss it.
rt::broadcast::Receiver<CaptureErrorPacket> CaptureHandle::subscribe_errors() const {
    return parts_->error_sender->subscribe();
}

}  // namespace quenda::capture
