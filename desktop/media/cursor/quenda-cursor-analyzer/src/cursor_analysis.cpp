#include <quenda/cursor_analyzer/cursor_analysis.hpp>

#include <cmath>
#include <deque>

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

struct TimedPoint {
    double time;
    Point position;
};

bool within(Point a, Point b, float radius) {
    return std::fabs(a.x - b.x) <= radius && std::fabs(a.y - b.y) <= radius;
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

class Analyser {
public:
    void add(const CursorEvent& event) {
        const double t = static_cast<double>(event.time.value) / static_cast<double>(event.time.timescale);
        const Point p{event.x / event.width, event.y / event.height};
        switch (event.kind) {
            case cursor_records::kCursorPress: pending_press_ = TimedPoint{t, p}; break;
            case cursor_records::kCursorRelease:
                if (pending_press_) {
                    const Point mid{(pending_press_->position.x + p.x) * 0.5f, (pending_press_->position.y + p.y) * 0.5f};
                    out_.focus_points.push_back({(pending_press_->time + t) * 0.5, mid, kClickWeight});
                } else {
                    out_.focus_points.push_back({t, p, kClickWeight});
                }
                break;
            default: add_rest_point(t); break;
        }
        recent_.push_back({t, p});
        while (recent_.size() > 1 && t - recent_.front().time >= kRecentWindowSeconds) recent_.pop_front();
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
        merge_focus_points();
        filter_short_shapes();
        if (pending_press_ && last_time_) {
            out_.pressed_segments.push_back({pending_press_->time, *last_time_ - pending_press_->time});
        }
        return std::move(out_);
    }

private:
    // A move after a stretch in which the cursor stayed near one spot marks that spot.
    void add_rest_point(double t) {
        if (recent_.empty()) return;
        float sum_x = 0;
        float sum_y = 0;
        for (const auto& entry : recent_) {
            sum_x += entry.position.x;
            sum_y += entry.position.y;
        }
        const auto count = static_cast<float>(recent_.size());
        const Point mean{sum_x / count, sum_y / count};
        for (const auto& entry : recent_) {
            if (!within(entry.position, mean, kRestRadius)) return;
        }
        out_.focus_points.push_back({t, mean, kRestWeight});
    }

    void merge_focus_points() {
        std::vector<FocusPoint> merged;
        merged.reserve(out_.focus_points.size());
        for (const auto& point : out_.focus_points) {
            if (merged.empty() || !within(point.position, merged.back().position, kRestRadius)) {
                merged.push_back(point);
            } else {
                merged.back().position = point.position;
                merged.back().weight = point.weight;
            }
        }
        out_.focus_points = std::move(merged);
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
    std::deque<TimedPoint> recent_;
    std::optional<std::uint8_t> last_cursor_;
    std::optional<bool> last_pressed_;
    std::optional<double> last_time_;
};

}  // namespace

base::Result<CursorAnalysis> analyze(const std::filesystem::path& path) {
    auto file = cursor_records::File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto reader = cursor_records::CursorFileReader::open(std::move(*file));
    if (!reader) return std::unexpected(std::move(reader.error()));
    Analyser analyser;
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
