#pragma once

#include <quenda/base/fx_hash.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenda::task {

// The scope of a request: its kind mapped to "true" or a path, "project" to a project id.
using Labels = std::unordered_map<std::string, std::string, base::FxHash>;

// In list order; a later pair with the same key replaces the earlier value.
Labels labels_from_pairs(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// Every pair of the query is in the task's map with an equal value.
bool labels_match(const Labels& task, const Labels& query);

}  // namespace quenda::task
