#pragma once

// From a source detection report to the store's "sources.update": each reported source as a
// store record, and the windows that went away split off as removals unless a project binds
// them.

#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::helpers {

// The store's record of a reported source; a disconnected source is never the default, and
// frame rates keep the exact value of the reported 32-bit number.
[[nodiscard]] store::Source source_from_metadata(store::SourceMetadata metadata);

// (sources to keep, ids to remove), both in input order: a disconnected window that no
// project source binds is removed; everything else is kept whole.
[[nodiscard]] std::pair<std::vector<store::Source>, std::vector<std::string>> split_source_removals(
    std::vector<store::Source> sources, std::set<std::string> bound);

}  // namespace quenda::process::main::runtime::helpers
