#pragma once

#include <string>

namespace quenda::base {

// A random version-4 UUID in lower-case hyphenated text (36 characters).
std::string new_uuid_v4();

}  // namespace quenda::base
