#include <quenda/cursor_analyzer/cursor_analysis.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include <quenda/cursor_records/cursor_file.hpp>

namespace quenda::cursor_analyzer {

namespace {

using cursor_records::CursorEvent;

constexpr double kRecentWindowSeconds = 0.6;
constexpr float kRestRadius = 0.1f;
constexpr float kClickWeight = 1.0f;
constexpr float kRestWeight = 0.1f;
constexpr double kShortShapeSeconds = 0.3;
constexpr double kFocusLookAheadSeconds = 0.5;
constexpr double kReleaseHoldSeconds = 0.05;
constexpr std::size_t kCompactAfter = 256;

struct TimedPoint {
    double time;
    Point position;
};

bool within(Point a, Point b, float radius) {
    return std::fabs(a.x - b.x) <= radius && std::fabs(a.y - b.y) <= radius;
}

// Not the negation of `within`: a position without a value (0 ÷ 0) is farther from nothing.
bool farther_than(Point a, Point b, float radius) {
    return std::fabs(a.x - b.x) > radius || std::fabs(a.y - b.y) > radius;
}

// The number of entries at or before `t` in a list ordered by time.
template <class T>
std::size_t count_at_or_before(const std::vector<T>& list, double t) {
    std::size_t base = 0;
    std::size_t size = list.size();
    if (size == 0) return 0;
    while (size > 1) {
        const std::size_t half = size / 2;
        if (list[base + half].time <= t) base += half;
        size -= half;
    }
    return list[base].time <= t ? base + 1 : base;
}

// The events of the last 0.6 s, as separate columns kept contiguous so that the per-move pass
// over them is cheap.
class RecentList {
public:
    void push(double t, Point p) {
        times_.push_back(t);
        xs_.push_back(p.x);
        ys_.push_back(p.y);
    }
    // Forgets entries 0.6 s or more older than `t`; the newest always stays.
    void forget_before(double t) {
        while (times_.size() - head_ > 1 && t - times_[head_] >= kRecentWindowSeconds) ++head_;
        if (head_ >= kCompactAfter && head_ * 2 >= times_.size()) {
            const auto cut = static_cast<std::ptrdiff_t>(head_);
            times_.erase(times_.begin(), times_.begin() + cut);
            xs_.erase(xs_.begin(), xs_.begin() + cut);
            ys_.erase(ys_.begin(), ys_.begin() + cut);
            head_ = 0;
        }
    }

    // The mean position when every entry lies within 0.1 of it in x and in y.
    [[nodiscard]] std::optional<Point> rest_mean() const {
        const std::size_t n = xs_.size() - head_;
        if (n == 0) return std::nullopt;
        const float* xs = xs_.data() + head_;
        const float* ys = ys_.data() + head_;
        const auto [low_x, high_x] = extremes(xs, n);
        const auto [low_y, high_y] = extremes(ys, n);
        const Point low{low_x, low_y};
        const Point high{high_x, high_y};
        // Entries spread wider than the two radii (with room for rounding) cannot all be
        // near any mean, so the mean is not worth computing.
        if (too_wide(low.x, high.x) || too_wide(low.y, high.y)) return std::nullopt;
        float sum_x = 0;
        float sum_y = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum_x += xs[i];
            sum_y += ys[i];
        }
        const auto count = static_cast<float>(n);
        const Point mean{sum_x / count, sum_y / count};
        // Rounded subtraction keeps order, so the extremes are the farthest entries. A NaN
        // makes the mean NaN, which no entry is within, whatever the extremes say.
        if (!within(low, mean, kRestRadius) || !within(high, mean, kRestRadius)) return std::nullopt;
        return mean;
    }

private:
    // The least and the greatest of n > 0 values, four lanes at a time (the last four overlap
    // the ones before when n is no multiple of four). Where a NaN is among them the two may be
    // anything: the mean is NaN then, which no entry is within.
    static std::pair<float, float> extremes(const float* values, std::size_t n) {
        using Lanes = float __attribute__((vector_size(16)));
        constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
        if (n < kLanes) {
            float low = values[0];
            float high = values[0];
            for (std::size_t i = 1; i < n; ++i) {
                low = std::min(low, values[i]);
                high = std::max(high, values[i]);
            }
            return {low, high};
        }
        const auto load = [values](std::size_t at) {
            Lanes v;
            std::memcpy(&v, values + at, sizeof(Lanes));
            return v;
        };
        Lanes lows = load(n - kLanes);
        Lanes highs = lows;
        for (std::size_t i = 0; i + kLanes < n; i += kLanes) {
            const Lanes v = load(i);
            lows = v < lows ? v : lows;
            highs = v > highs ? v : highs;
        }
        // Lanes folded pairwise: two steps instead of a chain of four.
        using Order = std::int32_t __attribute__((vector_size(16)));
        const Lanes halves_low = __builtin_shuffle(lows, Order{2, 3, 0, 1});
        const Lanes halves_high = __builtin_shuffle(highs, Order{2, 3, 0, 1});
        lows = halves_low < lows ? halves_low : lows;
        highs = halves_high > highs ? halves_high : highs;
        const Lanes pairs_low = __builtin_shuffle(lows, Order{1, 0, 3, 2});
        const Lanes pairs_high = __builtin_shuffle(highs, Order{1, 0, 3, 2});
        lows = pairs_low < lows ? pairs_low : lows;
        highs = pairs_high > highs ? pairs_high : highs;
        return {lows[0], highs[0]};
    }

    static bool too_wide(float low, float high) {
        const double magnitude = std::max({1.0, std::fabs(static_cast<double>(low)), std::fabs(static_cast<double>(high))});
        return static_cast<double>(high) - static_cast<double>(low) > 2.0 * kRestRadius + 1e-6 * magnitude;
    }

    std::vector<double> times_;
    std::vector<float> xs_;
    std::vector<float> ys_;
    std::size_t head_ = 0;
};

class Analyser {
public:
    // Room for the positions of a file of `bytes`, so that the list does not grow by copies.
    void expect_file_of(std::uint64_t bytes) {
        out_.positions.reserve(static_cast<std::size_t>(bytes / (4 + cursor_records::kSerializedEventSize)));
    }

    void add(const CursorEvent& event) {
        const double t = event.time.as_seconds();
        const Point p{event.x / event.width, event.y / event.height};
        switch (event.kind) {
            case cursor_records::kCursorPress: pending_press_ = TimedPoint{t, p}; break;
            case cursor_records::kCursorRelease:
                if (pending_press_) {
                    const Point mid{(pending_press_->position.x + p.x) * 0.5f, (pending_press_->position.y + p.y) * 0.5f};
                    add_focus_point({(pending_press_->time + t) * 0.5, mid, kClickWeight});
                } else {
                    add_focus_point({t, p, kClickWeight});
                }
                break;
            default: add_rest_point(t); break;
        }
        recent_.push(t, p);
        recent_.forget_before(t);
        if (event.width != 0 && event.height != 0) out_.positions.push_back({t, p});
        if (!last_cursor_ || *last_cursor_ != event.cursor) {
            out_.cursor_changes.push_back({t, event.cursor});
            last_cursor_ = event.cursor;
        }
        if (event.kind == cursor_records::kCursorPress || event.kind == cursor_records::kCursorRelease) {
            const bool pressed = event.kind == cursor_records::kCursorPress;
            if (!last_pressed_ || *last_pressed_ != pressed) {
                out_.pressed_changes.push_back({t, pressed});
                last_pressed_ = pressed;
            }
            last_time_ = t;
            if (!pressed && pending_press_) {
                out_.pressed_segments.push_back({pending_press_->time, t - pending_press_->time});
                pending_press_.reset();
            }
        } else {
            last_time_ = t;
        }
    }

    CursorAnalysis finish() && {
        filter_short_shapes();
        if (pending_press_ && last_time_) {
            out_.pressed_segments.push_back({pending_press_->time, *last_time_ - pending_press_->time});
        }
        return std::move(out_);
    }

private:
    // A move after a stretch in which the cursor stayed near one spot marks that spot.
    void add_rest_point(double t) {
        if (auto mean = recent_.rest_mean()) add_focus_point({t, *mean, kRestWeight});
    }

    // Merging is a fold over the points in order, so it is done as they come: a point near
    // the last kept one hands it its position and weight, and the kept point its time.
    void add_focus_point(const FocusPoint& point) {
        auto& merged = out_.focus_points;
        if (merged.empty() || farther_than(point.position, merged.back().position, kRestRadius)) {
            merged.push_back(point);
        } else {
            merged.back().position = point.position;
            merged.back().weight = point.weight;
        }
    }

    // Drops a shape shown for under 0.3 s between two equal shapes.
    void filter_short_shapes() {
        const auto& all = out_.cursor_changes;
        if (all.size() <= 2) return;
        std::vector<CursorChange> kept{all.front()};
        for (std::size_t i = 1; i + 1 < all.size(); ++i) {
            const bool brief = all[i + 1].time - all[i].time < kShortShapeSeconds;
            if (!(brief && all[i - 1].cursor == all[i + 1].cursor)) kept.push_back(all[i]);
        }
        kept.push_back(all.back());
        out_.cursor_changes = std::move(kept);
    }

    CursorAnalysis out_;
    std::optional<TimedPoint> pending_press_;
    RecentList recent_;
    std::optional<std::uint8_t> last_cursor_;
    std::optional<bool> last_pressed_;
    std::optional<double> last_time_;
};

}  // namespace

base::Result<CursorAnalysis> analyze(const std::filesystem::path& path) {
    auto file = cursor_records::File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    Analyser analyser;
    struct stat st{};
    if (::fstat(file->fd(), &st) == 0 && st.st_size > 0) analyser.expect_file_of(static_cast<std::uint64_t>(st.st_size));
    auto reader = cursor_records::CursorFileReader::open(std::move(*file));
    if (!reader) return std::unexpected(std::move(reader.error()));
    for (;;) {
        auto next = reader->next_event();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        analyser.add(**next);
    }
    return std::move(analyser).finish();
}

std::optional<Point> CursorAnalysis::focus_at(double t) const {
    const std::size_t b = count_at_or_before(focus_points, t);
    const FocusPoint* prev = b > 0 ? &focus_points[b - 1] : nullptr;
    const FocusPoint* next = b < focus_points.size() ? &focus_points[b] : nullptr;
    if (next == nullptr || next->time - t > kFocusLookAheadSeconds) {
        if (prev == nullptr) return std::nullopt;
        return prev->position;
    }
    if (prev != nullptr && prev->weight > next->weight) return prev->position;
    return next->position;
}

std::optional<Point> CursorAnalysis::position_at(double t) const {
    const std::size_t b = count_at_or_before(positions, t);
    if (b == 0) return std::nullopt;
    return positions[b - 1].position;
}

std::uint8_t CursorAnalysis::cursor_at(double t) const {
    const std::size_t b = count_at_or_before(cursor_changes, t);
    return b == 0 ? kNoCursor : cursor_changes[b - 1].cursor;
}

bool CursorAnalysis::is_pressed_at(double t) const {
    const std::size_t b = count_at_or_before(pressed_changes, t);
    if (b == 0) return false;
    const auto& last = pressed_changes[b - 1];
    return last.pressed || t - last.time < kReleaseHoldSeconds;
}

}  // namespace quenda::cursor_analyzer
