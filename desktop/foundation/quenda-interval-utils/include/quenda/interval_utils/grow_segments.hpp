#pragma once

#include <quenda/interval_utils/span.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace quenda::interval_utils {

// Widens every interval by `pad` on both sides (starts stop at 0), then merges those that
// overlap or touch. The result is sorted by start, pairwise disjoint and never touching.
// Arithmetic saturates at the 64-bit bounds instead of wrapping.
std::vector<Span> grow_segments(std::span<const Span> intervals, std::int64_t pad);

}  // namespace quenda::interval_utils
