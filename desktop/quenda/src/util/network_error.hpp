#pragma once

#include <quenda/base/error.hpp>

// Whether a failure is worth another try: its own message (not its causes) names a network
// condition, in any letter case.
namespace quenda::util {

[[nodiscard]] bool is_network_error(const base::Error& error);

}  // namespace quenda::util
