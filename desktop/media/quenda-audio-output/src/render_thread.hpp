#pragma once

// What both backends' render threads share: the command queue with its wake-up event, and
// the call of the data callback for one period.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <quenda/audio_output/host.hpp>

namespace quenda::audio_output::detail {

enum class StreamCommand : std::uint8_t { Play = 0, Pause = 1, Terminate = 2 };

// Unbounded and in order. The render thread closes it when it ends, after which sends fail.
// An eventfd wakes the thread's loop at once, even while the device is idle.
class CommandQueue {
public:
    CommandQueue();
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // False once closed.
    bool send(StreamCommand command);
    // The next queued command, none when empty or closed.
    std::optional<StreamCommand> try_recv();
    void close();
    [[nodiscard]] bool closed() const;
    [[nodiscard]] int event_fd() const { return fd_; }
    // Clears the wake-up event.
    void clear_event() const;

private:
    mutable std::mutex mutex_;
    std::deque<StreamCommand> queue_;
    bool closed_ = false;
    int fd_;
};

// The monotonic clock now, as a stream instant.
StreamInstant monotonic_now();

// Calls the data callback for `frames` frames at `data`, with the callback instant and the
// playback instant that follows it by the frames' duration.
void render_period(DataCallback& callback, void* data, std::size_t frames, std::size_t bytes_per_frame,
                   SampleFormat format, SampleRate rate, StreamInstant callback_instant);

// Play and Pause for a stream handle over a command queue.
std::expected<void, PlayStreamError> send_command(CommandQueue& queue, StreamCommand command);

}  // namespace quenda::audio_output::detail
