#pragma once

#include <cstdint>

namespace quenda::interval_utils {

// A half-open stretch of time [start, end), in whatever unit the caller counts (ticks).
// Two spans that only touch do not overlap.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;

    [[nodiscard]] Span with_range(std::int64_t s, std::int64_t e) const { return {s, e}; }

    friend bool operator==(const Span&, const Span&) = default;
};

inline std::int64_t interval_start(const Span& s) { return s.start; }
inline std::int64_t interval_end(const Span& s) { return s.end; }

}  // namespace quenda::interval_utils
