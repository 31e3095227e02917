/*
 * Feeds queued media samples to an encoder and cursor events to a file, blocking its own thread
 * between requests. Both loops follow one protocol: the first answer tells whether the encoder or
 * file could be made, samples and events get no answer, and a Finalize request gets one before the
 * thread returns. Failures after a good start are split in two: a sample or event that is refused
 * is fatal, while a failed finish is reported as an answer. A request queue that closes early ends
 * the loop without an answer.
 */
#include "service/services/local_capture/record/encode_worker.hpp"

#include <utility>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/log/log.hpp>

namespace quenda::service::services::local_capture {
namespace {

using Response = EncodeWorkerResponse;

// Blocks while the answer queue is full. A send fails when the session has dropped its receiver;
// nobody is left to take the outcome then, so the thread ends as fatal.
void answer(const rt::mpsc::Sender<Response>& answers, Response response) {
    // Worked out first, because the response is moved away by the send below.
    const bool is_error =
        response.kind == Response::Kind::InitializationError || response.kind == Response::Kind::FinalizationError;
    if (!answers.blocking_send(std::move(response))) {
        base::fatal(is_error ? "Failed to send error response" : "Failed to send success response");
    }
}

Response failure(Response::Kind kind, base::Error error) { return Response{kind, std::move(error)}; }

}  // namespace

std::string EncodeWorkerResponse::debug_text() const {
    switch (kind) {
        case Kind::InitializationSuccess:
            return "InitializationSuccess";
        case Kind::InitializationError:
            return "InitializationError(" + error.detailed() + ")";
        case Kind::FinalizationSuccess:
            return "FinalizationSuccess";
        case Kind::FinalizationError:
            return "FinalizationError(" + error.detailed() + ")";
    }
    // The four kinds return above; this only gives the function a value for a number outside the
    // enum.
    return {};
}

void encode_worker(EncoderConfig config, std::string source_id, rt::mpsc::Sender<EncodeWorkerResponse> answers,
                   rt::mpsc::Receiver<EncodeWorkerRequest> requests) {
    auto created = encode::create_encoder(std::move(config));
    if (!created) {
        answer(answers, failure(Response::Kind::InitializationError, std::move(created.error())));
        return;
    }
    auto encoder = std::move(*created);
    answer(answers, Response{Response::Kind::InitializationSuccess, {}});
    for (;;) {
        auto request = requests.blocking_recv();
        if (!request) {
            // The session dropped its sender, so the outcome goes to the log instead of an answer,
            // which would be fatal if the receiver is gone too.
            QLOG_WARN(kEncoderTarget,
                      "Recording session terminated before asking encoder '{}' to finalize, attempting forced "
                      "finalization",
                      source_id);
            if (auto finished = encoder->finish(); finished) {
                QLOG_INFO(kEncoderTarget, "Encoder '{}' forced-finalized successfully", source_id);
            } else {
                QLOG_ERROR(kEncoderTarget, "Encoder '{}' forced-finalization failed: {}", source_id,
                           finished.error().message());
            }
            return;
        }
        if (auto* video = std::get_if<EncodeVideo>(&*request)) {
            auto sent = encoder->send_video_sample(std::move(video->sample));
            // No answer is sent for this; RecordingSession::finalize learns of it from the closed
            // queues and the failed join.
            if (!sent) base::fatal("Failed to encode video sample: " + sent.error().detailed());
        } else if (auto* audio = std::get_if<EncodeAudio>(&*request)) {
            auto sent = encoder->send_audio_sample(std::move(audio->sample));
            if (!sent) base::fatal("Failed to encode audio sample: " + sent.error().detailed());
        } else {
            // Finalize is the last alternative. Samples were taken in queue order, so those queued
            // before it are already in the encoder, and anything queued after it is never read.
            auto finished = encoder->finish();
            answer(answers, finished ? Response{Response::Kind::FinalizationSuccess, {}}
                                     : failure(Response::Kind::FinalizationError, std::move(finished.error())));
            return;
        }
    }
}

void cursor_encode_worker(std::filesystem::path path, std::string source_id,
                          rt::mpsc::Sender<EncodeWorkerResponse> answers,
                          rt::mpsc::Receiver<CursorEncodeWorkerRequest> requests) {
    auto file = cursor_records::create_cursor_file(path);
    if (!file) {
        answer(answers, failure(Response::Kind::InitializationError, std::move(file.error())));
        return;
    }
    answer(answers, Response{Response::Kind::InitializationSuccess, {}});
    for (;;) {
        auto request = requests.blocking_recv();
        if (!request) {
            QLOG_WARN(kCursorEncoderTarget,
                      "Recording session terminated before asking cursor encoder '{}' to finalize, attempting forced "
                      "finalization",
                      source_id);
            // Events were written as they arrived, so there is no finishing step to run or to fail
            // here.
            QLOG_INFO(kCursorEncoderTarget, "Cursor encoder '{}' forced-finalized successfully", source_id);
            return;
        }
        if (auto* event = std::get_if<CursorEventRequest>(&*request)) {
            auto written = cursor_records::write_cursor_event(*file, event->event);
            if (!written) base::fatal("Failed to write cursor event: " + written.error().detailed());
        } else {
            // Answered before the file closes, as the file is already complete.
            answer(answers, Response{Response::Kind::FinalizationSuccess, {}});
            return;
        }
    }
}

}  // namespace quenda::service::services::local_capture
