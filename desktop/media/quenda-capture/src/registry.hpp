#pragma once

// What the capture component creates its parts with: the platform's backends unless a test
// installed replacements (quenda/capture/testing.hpp).

#include <memory>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/permission.hpp>
#include <quenda/capture/source_manager.hpp>
#include <quenda/rt/clock.hpp>

namespace quenda::capture::detail {

SourceBackends source_backends();
std::shared_ptr<const PermissionProvider> permission_provider();
rt::Clock source_manager_clock();
SessionGroups session_groups();

}  // namespace quenda::capture::detail
