#pragma once

// The source_detect service: reports every capture source once at start, then each change
// the source manager publishes, until the main side says Exit.

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/services.hpp>

#include "service/kinds.hpp"
#include "service/types.hpp"

namespace quenda::service::services {

inline constexpr const char* kSourceDetectTarget = "quenda::service::services::source_detect";

class SourceDetectService {
public:
    rt::Task<base::Status> run(store::SourceDetectArgs args, ServiceConnection<SourceDetectKind> connection,
                               rt::CancellationToken termination);
};

}  // namespace quenda::service::services
