#pragma once

// The request loop the video and audio decoder workers share.

#include "decoder_request.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>

namespace quenda::service::player {

// Hands each request to `worker` until the channel closes or the worker says it has ended; a
// `NewMedia` with a start offset that cannot be used fails the run.
template <class Worker>
base::Status run_worker_loop(Worker& worker, bool offset_usable, std::string_view kind) {
    for (;;) {
        auto request = worker.context.requests.blocking_recv();
        if (!request) {
            QLOG_DEBUG(kPlayerSessionTarget, "Decoder request channel closed, terminating {} decoder (media_id={})", kind,
                       worker.context.media_id);
            return {};
        }
        if (!offset_usable && std::holds_alternative<request::NewMedia>(*request)) {
            return base::fail("Invalid start offset: " + base::format_shortest(worker.context.start_offset));
        }
        auto next = worker.handle(std::move(*request));
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next == Worker::Next::End) return {};
    }
}

}  // namespace quenda::service::player
