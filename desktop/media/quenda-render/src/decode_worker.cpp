/*
 * Runs a decoder on a thread of its own and answers requests that arrive over a bounded channel.
 * Between requests the loop decodes a few samples ahead, one at a time, so a waiting request is
 * delayed by at most one such read. The loop ends quietly when the requesters are gone and with an
 * error when the decoder fails.
 */
#include <quenda/log/log.hpp>
#include <quenda/render/decode_worker.hpp>

#include <deque>

namespace quenda::render {

namespace {

constexpr std::string_view kTarget = "quenda_render::video::pipeline::source::video";

// What the loop does after handling a request.
enum class Next { Continue, Stop };

// The decoder's position runs ahead of the reader by the queued samples, so the queue and the end
// flag must change together with a seek.
class WorkerState {
public:
    explicit WorkerState(std::unique_ptr<decode::Decoder> decoder) : decoder_(std::move(decoder)) {}

    [[nodiscard]] bool wants_more() const { return queue_.size() < kDecodeReadAhead && !end_reached_; }

    base::Status read_ahead() {
        auto item = decoder_->read_sample();
        if (!item) return std::unexpected(std::move(item.error()));
        if (*item) {
            queue_.push_back(std::move(**item));
        } else {
            // An empty item marks the end of the media; it stops further reading ahead until a
            // seek.
            end_reached_ = true;
        }
        return {};
    }

    base::Result<Next> handle(DecodeRequest request) {
        if (auto* seek = std::get_if<DecodeRequest::Seek>(&request.value)) {
            if (auto sought = decoder_->seek(seek->time); !sought) return std::unexpected(std::move(sought.error()));
            // Samples queued before the seek belong to the old position. They are dropped only
            // once the decoder has moved, and the end flag is cleared so that reading can resume.
            queue_.clear();
            end_reached_ = false;
            return Next::Continue;
        }
        if (std::holds_alternative<DecodeRequest::DumpDiagnostics>(request.value)) {
            decoder_->log_diagnostics();
            return Next::Continue;
        }
        auto& read = std::get<DecodeRequest::ReadSample>(request.value);
        DecodeReply reply;
        // Queued samples go out first, which keeps decode order. With the queue empty and the end
        // reached, the reply stays empty and the decoder is not asked again.
        if (!queue_.empty()) {
            reply = std::move(queue_.front());
            queue_.pop_front();
        } else if (!end_reached_) {
            // An error drops the reply sender unanswered along with the request.
            auto item = decoder_->read_sample();
            if (!item) return std::unexpected(std::move(item.error()));
            reply = std::move(*item);
        }
        const bool at_end = !reply.has_value();
        // A requester that gave up ends the worker quietly.
        if (!std::move(read.reply).send(std::move(reply))) return Next::Stop;
        if (at_end) end_reached_ = true;
        return Next::Continue;
    }

private:
    std::unique_ptr<decode::Decoder> decoder_;
    // Samples decoded but not yet asked for, oldest first; wants_more keeps them to
    // kDecodeReadAhead.
    std::deque<decode::DecodedSample> queue_;
    bool end_reached_ = false;
};

}  // namespace

// Opens the decoder on the calling thread, through `open` when one is given, and then serves
// requests until the channel closes, a requester gives up or an error occurs.
base::Status run_decode_worker(decode::DecoderOptions options, rt::mpsc::Receiver<DecodeRequest> requests,
                               DecoderOpener open) {
    auto decoder = open ? open(std::move(options)) : decode::open_decoder(std::move(options));
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    WorkerState state(std::move(*decoder));
    for (;;) {
        std::optional<DecodeRequest> request;
        if (auto taken = requests.try_recv()) {
            request = std::move(*taken);
        } else if (taken.error() == rt::mpsc::TryRecvError::Disconnected) {
            return {};
        } else if (state.wants_more()) {
            if (auto read = state.read_ahead(); !read) return read;
            continue;
        } else {
            // Nothing is left to read ahead, so the thread sleeps here instead of spinning; an
            // empty result means the channel has closed.
            request = requests.blocking_recv();
            if (!request) return {};
        }
        auto next = state.handle(std::move(*request));
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next == Next::Stop) return {};
    }
}

// Success means only that the thread started: the decoder is opened on it, so a failure to open is
// logged and reaches `failed`, which is called on the worker thread.
base::Result<DecodeWorker> DecodeWorker::start(decode::DecoderOptions options, DecoderOpener open,
                                               DecodeFailure failed) {
    auto [sender, receiver] = rt::mpsc::channel<DecodeRequest>(kDecodeRequestCapacity);
    // Built before the lambda below moves the options away.
    std::string name = "decode-worker-" + options.path.filename().string();
    auto thread = rt::spawn_thread(
        rt::ThreadOptions{.name = std::move(name)},
        [options = std::move(options), receiver = std::move(receiver), open = std::move(open),
         failed = std::move(failed)]() mutable {
            auto result = run_decode_worker(std::move(options), std::move(receiver), std::move(open));
            if (!result) {
                QLOG_ERROR(kTarget, "Decode worker error: {}", result.error().detailed());
                if (failed) failed(result.error());
            }
        });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return DecodeWorker{std::move(*thread), std::move(sender)};
}

}  // namespace quenda::render
