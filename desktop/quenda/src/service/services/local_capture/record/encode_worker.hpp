#pragma once

// The recording's worker threads: an encode worker owns one source's encoder, a cursor
// encode worker one source's cursor file. Each takes requests from a bounded queue and answers
// on another of 20, in queue order; when its request queue closes without a Finalize it
// finishes its file by itself.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include <quenda/base/error.hpp>
#include <quenda/cursor_records/cursor_event.hpp>
#include <quenda/encode/encoder.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::service::services::local_capture {

inline constexpr const char* kEncoderTarget = "quenda::service::services::local_capture::record::encoder";
inline constexpr const char* kCursorEncoderTarget =
    "quenda::service::services::local_capture::record::cursor_encoder";
// Video requests hold whole frames, so a video worker's queue stays short, as do cursor
// queues and every answer queue.
inline constexpr std::size_t kWorkerQueueCapacity = 20;
// A microphone hands over everything it gathered since its last poll at once: about 20
// packets of 10 ms every 200 ms, up to its whole one-second buffer after a late poll. An audio
// worker's queue holds a second of such packets on top of that, so a worker held up for a few
// polls loses no sound; the packets are small.
inline constexpr std::size_t kAudioWorkerQueueCapacity = 200;

struct EncodeVideo {
    sample::VideoSampleRef sample;
};
struct EncodeAudio {
    sample::AudioSampleRef sample;
};
struct Finalize {};
using EncodeWorkerRequest = std::variant<EncodeVideo, EncodeAudio, Finalize>;

struct CursorEventRequest {
    cursor_records::CursorEvent event;
};
using CursorEncodeWorkerRequest = std::variant<CursorEventRequest, Finalize>;

struct EncodeWorkerResponse {
    enum class Kind : std::uint8_t { InitializationSuccess, InitializationError, FinalizationSuccess, FinalizationError };
    Kind kind = Kind::InitializationSuccess;
    base::Error error;  // of the two error answers

    // The variant's name, the error answers followed by the error's detailed form in parentheses.
    [[nodiscard]] std::string debug_text() const;
};

// What an encode worker makes its encoder from.
using EncoderConfig = encode::EncoderOptions;

// The body of "encode-worker-<id>"; a sample the encoder refuses ends the thread as failed.
void encode_worker(EncoderConfig config, std::string source_id, rt::mpsc::Sender<EncodeWorkerResponse> answers,
                   rt::mpsc::Receiver<EncodeWorkerRequest> requests);

// The body of "cursor-encode-worker-<id>"; an event that cannot be written ends the thread as
// failed.
void cursor_encode_worker(std::filesystem::path path, std::string source_id,
                          rt::mpsc::Sender<EncodeWorkerResponse> answers,
                          rt::mpsc::Receiver<CursorEncodeWorkerRequest> requests);

}  // namespace quenda::service::services::local_capture
