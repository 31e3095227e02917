#pragma once

#include <string>

namespace quenda::process::dump_build_info {

// The document the role prints: {"Path": <search path>} pretty-printed, with a line feed.
std::string build_info_document();

void run_dump_build_info();

}  // namespace quenda::process::dump_build_info
