#pragma once

#include <string>
#include <string_view>

namespace quenda::util {

// A command-line target (a project path) as a log line may show it. A text that is a deep
// link in all but case or slashes ("QUENDA://account/...", "quenda:account/...") is a project
// path to the program, yet it may carry an account link's login token after its first path
// segment: from its scheme on it is cut after that segment, as links are. The scheme counts
// at the start of the text or of any of its path components. Any other text comes whole.
[[nodiscard]] std::string loggable_target(std::string_view target);

}  // namespace quenda::util
