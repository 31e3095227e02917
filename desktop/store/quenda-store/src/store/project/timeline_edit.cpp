#include "timeline_edit.hpp"

namespace quenda::store::project {

CaseResult reduce_timeline_edit(const ProjectCommand&) { return base::fail("not available"); }

}  // namespace quenda::store::project
