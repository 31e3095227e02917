#include "service/types.hpp"

namespace quenda::service::detail {

rt::Task<base::Status> finish_send(std::optional<ipc::EnvelopeSendFuture<ipc::ServiceToMainEnvelope>> send,
                                   base::Status early) {
    if (!send) co_return early;
    co_return co_await std::move(*send);
}

}  // namespace quenda::service::detail
