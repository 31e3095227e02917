#pragma once

// Positions and ranges of the page's timeline commands as ticks of a resolved timeline.

#include <quenda/base/error.hpp>
#include <quenda/store/timeline.hpp>

#include <cstdint>
#include <utility>

namespace quenda::store::project {

// Project ticks of a position, limited to the timeline's length; a relative position whose
// scene is not on the timeline fails with "Scene not found " and the id.
[[nodiscard]] base::Result<std::int64_t> resolve_position(const ResolvedTimeline& resolved,
                                                          const TimelinePosition& position);
[[nodiscard]] base::Result<std::pair<std::int64_t, std::int64_t>> resolve_range(const ResolvedTimeline& resolved,
                                                                                const TimelineRange& range);

}  // namespace quenda::store::project
