#pragma once

#include "mod.hpp"

namespace quenda::store::project {

// The timeline edits: adding a take to a scene, trims, cuts, splits, deletes and moves of
// segments, transcript text changes, and layout and screen-zoom segments.
CaseResult reduce_timeline_edit(const ProjectCommand& c);

}  // namespace quenda::store::project
