#pragma once

// The thread that decodes one clip's video for its source: it answers the source's requests
// in order and, between them, reads up to six samples ahead.

#include <quenda/base/error.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/thread.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace quenda::render {

// A decoded sample, or nothing at the end of the stream.
using DecodeReply = std::optional<decode::DecodedSample>;

struct DecodeRequest {
    // Moves the decoder (the time is never negative) and forgets what was read ahead.
    struct Seek {
        double time = 0;
    };
    // The next sample in decode order; the reply sender is dropped unanswered when the
    // worker stops.
    struct ReadSample {
        rt::oneshot::Sender<DecodeReply> reply;
    };
    // The decoder logs its diagnostics.
    struct DumpDiagnostics {};

    std::variant<Seek, ReadSample, DumpDiagnostics> value;
};

inline constexpr std::size_t kDecodeRequestCapacity = 10;
inline constexpr std::size_t kDecodeReadAhead = 6;

// How the worker opens its decoder: decode::open_decoder, or a stand-in in tests.
using DecoderOpener = std::function<base::Result<std::unique_ptr<decode::Decoder>>(decode::DecoderOptions)>;

// Told a worker's error after its error line, on the worker's thread: the owner decides where
// the error goes (the program reports it).
using DecodeFailure = std::function<void(const base::Error&)>;

struct DecodeWorker {
    // Nobody joins the thread: it ends once every sender is gone.
    rt::ThreadJoinHandle<void> thread;
    rt::mpsc::Sender<DecodeRequest> requests;

    // Spawns "decode-worker-<file name>"; the decoder is opened on the new thread, so an
    // opening failure shows only as failing requests, the worker's error line and `failed`.
    static base::Result<DecodeWorker> start(decode::DecoderOptions options, DecoderOpener open = {},
                                            DecodeFailure failed = {});
};

// The thread body: success once every sender is gone or a requester gave up.
base::Status run_decode_worker(decode::DecoderOptions options, rt::mpsc::Receiver<DecodeRequest> requests,
                               DecoderOpener open);

}  // namespace quenda::render
