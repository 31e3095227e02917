#include <quenda/cursor_analyzer/cursor_analysis.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/row_workers/simd_clones.hpp>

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

// The positions of a window that gains entries at the back and loses them at the front, with
// what a window starting at any entry holds.
//
// Four pairs of floats at a time: one AVX2 register, or two SSE2 ones.
using PairLanes = float __attribute__((vector_size(32)));
constexpr std::size_t kFloatsPerVector = sizeof(PairLanes) / sizeof(float);

// Adds p to each of `count` (x, y) pairs, and to the pairs after them up to a whole vector,
// which the caller keeps as room. Built twice, the processor choosing at load time.
QUENDA_AVX2_CLONES void add_to_pairs(float* pairs, std::size_t count, Point p) {
    // The pair as one 64-bit word in every quarter: a broadcast, with no trip through memory.
    using Words = std::uint64_t __attribute__((vector_size(32)));
    std::uint64_t word;
    std::memcpy(&word, &p, sizeof(word));
    const auto v = reinterpret_cast<PairLanes>(Words{} + word);
    for (std::size_t i = 0; i < 2 * count; i += kFloatsPerVector) {
        PairLanes sum;
        std::memcpy(&sum, pairs + i, sizeof(PairLanes));
        sum += v;
        std::memcpy(pairs + i, &sum, sizeof(PairLanes));
    }
}

// Sums are kept per entry, for the window that starts there: a new position is added to each
// of them, four entries (x and y) to a vector, in the order a loop over the window would add it.
// The least and the greatest coordinates come from two parts: entries before the split keep
// those of the entries from them up to the split (refreshed once the window starts past it),
// the entries after it share a running pair.
class PositionWindow {
public:
    // Appends `p` after adding it to the sums of the entries from `first` on.
    void push(Point p, std::size_t first) {
        const std::size_t n = values_.size();
        // Room for the new entry and for the last vector reaching past it.
        if (sums_.size() < 2 * n + kFloatsPerVector) sums_.resize(2 * (2 * n + kFloatsPerVector));
        float* sums = sums_.data();
        add_to_pairs(sums + 2 * first, n - first, p);
        // A sum starts at 0, as a sum of the window's values in a loop would.
        sums[2 * n] = 0.0f + p.x;
        sums[2 * n + 1] = 0.0f + p.y;
        values_.push_back(p);
        back_low_ = {std::min(back_low_.x, p.x), std::min(back_low_.y, p.y)};
        back_high_ = {std::max(back_high_.x, p.x), std::max(back_high_.y, p.y)};
    }

    // The entries from `first` to the newest become the front part.
    void split_at_end(std::size_t first) {
        front_lows_.resize(values_.size());
        front_highs_.resize(values_.size());
        Point low = kNoLow;
        Point high = kNoHigh;
        for (std::size_t i = values_.size(); i-- > first;) {
            low = {std::min(low.x, values_[i].x), std::min(low.y, values_[i].y)};
            high = {std::max(high.x, values_[i].x), std::max(high.y, values_[i].y)};
            front_lows_[i] = low;
            front_highs_[i] = high;
        }
        back_low_ = kNoLow;
        back_high_ = kNoHigh;
    }

    void erase_front(std::size_t count) {
        const auto cut = static_cast<std::ptrdiff_t>(count);
        sums_.erase(sums_.begin(), sums_.begin() + 2 * cut);
        for (auto* column : {&values_, &front_lows_, &front_highs_}) {
            column->erase(column->begin(), column->begin() + std::min(cut, std::ssize(*column)));
        }
    }

    // The sums of the positions from `first` to the newest, added in order, and the least and
    // the greatest coordinates among them; `first` lies before the split.
    [[nodiscard]] Point sum(std::size_t first) const { return {sums_[2 * first], sums_[2 * first + 1]}; }
    [[nodiscard]] Point low(std::size_t first) const {
        return {std::min(front_lows_[first].x, back_low_.x), std::min(front_lows_[first].y, back_low_.y)};
    }
    [[nodiscard]] Point high(std::size_t first) const {
        return {std::max(front_highs_[first].x, back_high_.x), std::max(front_highs_[first].y, back_high_.y)};
    }

private:
    static constexpr float kInfinity = std::numeric_limits<float>::infinity();
    static constexpr Point kNoLow{kInfinity, kInfinity};
    static constexpr Point kNoHigh{-kInfinity, -kInfinity};

    std::vector<float> sums_;  // x and y of each entry, then room for a vector more
    std::vector<Point> values_;
    std::vector<Point> front_lows_;
    std::vector<Point> front_highs_;
    Point back_low_ = kNoLow;
    Point back_high_ = kNoHigh;
};

// The events of the last 0.6 s and what their positions add up to.
class RecentList {
public:
    void push(double t, Point p) {
        times_.push_back(t);
        positions_.push(p, head_);
    }
    // Forgets entries 0.6 s or more older than `t`; the newest always stays.
    void forget_before(double t) {
        while (times_.size() - head_ > 1 && t - times_[head_] >= kRecentWindowSeconds) ++head_;
        if (head_ >= split_) {
            positions_.split_at_end(head_);
            split_ = times_.size();
        }
        if (head_ >= kCompactAfter && head_ * 2 >= times_.size()) {
            times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
            positions_.erase_front(head_);
            split_ -= head_;
            head_ = 0;
        }
    }

    // The mean position when every entry lies within 0.1 of it in x and in y.
    [[nodiscard]] std::optional<Point> rest_mean() const {
        const std::size_t n = times_.size() - head_;
        if (n == 0) return std::nullopt;
        const auto count = static_cast<float>(n);
        const Point sum = positions_.sum(head_);
        const Point mean{sum.x / count, sum.y / count};
        // Rounded subtraction keeps order, so the extremes are the farthest entries. A NaN
        // makes the mean NaN, which no entry is within, whatever the extremes say.
        if (!within(positions_.low(head_), mean, kRestRadius) || !within(positions_.high(head_), mean, kRestRadius)) {
            return std::nullopt;
        }
        return mean;
    }

private:
    std::vector<double> times_;
    PositionWindow positions_;
    std::size_t head_ = 0;
    std::size_t split_ = 0;  // entries before it are the front part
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

namespace {

// The events of the open file, its size (when known) told first.
base::Result<CursorAnalysis> analyze_file(cursor_records::File file, std::uint64_t size) {
    Analyser analyser;
    if (size > 0) analyser.expect_file_of(size);
    auto reader = cursor_records::CursorFileReader::open(std::move(file));
    if (!reader) return std::unexpected(std::move(reader.error()));
    for (;;) {
        auto next = reader->next_event();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        analyser.add(**next);
    }
    return std::move(analyser).finish();
}

}  // namespace

base::Result<CursorAnalysis> analyze(const std::filesystem::path& path) {
    auto file = cursor_records::File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat st{};
    const bool sized = ::fstat(file->fd(), &st) == 0 && st.st_size > 0;
    return analyze_file(std::move(*file), sized ? static_cast<std::uint64_t>(st.st_size) : 0);
}

base::Result<CursorAnalysis> analyze(std::span<const std::uint8_t> bytes) {
    // The reader reads a descriptor: the bytes become an in-memory file, read from its start.
    const int fd = ::memfd_create("cursor-file", MFD_CLOEXEC);
    if (fd < 0) return base::fail(base::last_os_error());
    cursor_records::File file(fd);
    if (auto written = cursor_records::write_all(file.fd(), bytes); !written) return std::unexpected(std::move(written.error()));
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) return base::fail(base::last_os_error());
    return analyze_file(std::move(file), bytes.size());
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
