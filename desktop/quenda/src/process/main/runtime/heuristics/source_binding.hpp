#pragma once

// Which capture source each unbound source slot of every project should use: slots score
// the connected sources by remembered affinities and kind, and the best pairs are taken
// greedily, one source per slot and one slot per source.

#include <quenda/store/model/model.hpp>

#include <map>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::heuristics::source_binding {

// The strings of a source compared with a slot's affinities: id and name for cameras and
// microphones, the name alone for screens and windows (their ids do not survive a restart).
[[nodiscard]] std::vector<std::string> binding_keys(const store::Source& source);

// Project id to (project source id to source id); every project of the root has an entry.
using AutoSourceBindings = std::map<std::string, std::map<std::string, std::string>>;

[[nodiscard]] AutoSourceBindings compute_auto_source_bindings(const store::Root& root);

}  // namespace quenda::process::main::runtime::heuristics::source_binding
