/*
 * Carries commands from a stream's handle to its render thread and makes the data callback for one
 * period. A sender queues under the mutex and then signals the eventfd; the loop watching it
 * clears the event and takes commands until none is left.
 */
#include "render_thread.hpp"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <quenda/base/fatal.hpp>

namespace quenda::audio_output::detail {

// Non-blocking, so clear_event() returns at once even when nothing was signalled.
CommandQueue::CommandQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) base::fatal("Failed to create the audio output command event: " + base::last_os_error().message());
}

CommandQueue::~CommandQueue() { ::close(fd_); }

bool CommandQueue::send(StreamCommand command) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(command);
    }
    // The signal follows the push, so a woken loop finds the command already queued.
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        base::fatal("Failed to signal the audio output command event: " + base::last_os_error().message());
    }
    return true;
}

std::optional<StreamCommand> CommandQueue::try_recv() {
    const std::lock_guard lock(mutex_);
    if (closed_ || queue_.empty()) return std::nullopt;
    const auto command = queue_.front();
    queue_.pop_front();
    return command;
}

// Commands still waiting are dropped, and the loop is not woken.
void CommandQueue::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

bool CommandQueue::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

void CommandQueue::clear_event() const {
    std::uint64_t count = 0;
    // One read resets the counter, so three sends before a wake-up are cleared together.
    [[maybe_unused]] const auto got = ::read(fd_, &count, sizeof(count));
}

StreamInstant monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

void render_period(DataCallback& callback, void* data, std::size_t frames, std::size_t bytes_per_frame,
                   SampleFormat format, SampleRate rate, StreamInstant callback_instant) {
    SampleBuffer buffer{data, buffer_samples(frames, bytes_per_frame, format), format};
    // 480 frames at 48 kHz put playback 10 ms after the callback instant.
    const auto playback = callback_instant.add(frames_duration(frames, rate));
    if (!playback) base::fatal("`playback` occurs beyond representation supported by `StreamInstant`");
    callback(buffer, OutputTimestamp{callback_instant, *playback});
}

std::expected<void, PlayStreamError> send_command(CommandQueue& queue, StreamCommand command) {
    if (!queue.send(command)) return std::unexpected(PlayStreamError::device_not_available());
    return {};
}

}  // namespace quenda::audio_output::detail
