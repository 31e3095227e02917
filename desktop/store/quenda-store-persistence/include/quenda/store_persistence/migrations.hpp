#pragma once

// The migration lists of the four kinds of database. A list only grows at its end: every
// database records the exact text of each entry it applied and compares it at each opening.

#include <string>
#include <vector>

namespace quenda::store_persistence {

[[nodiscard]] std::vector<std::string> project_migrations();
[[nodiscard]] std::vector<std::string> settings_migrations();
[[nodiscard]] std::vector<std::string> activity_migrations();
[[nodiscard]] std::vector<std::string> account_migrations();

}  // namespace quenda::store_persistence
