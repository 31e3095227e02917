/*
 * Builds short event lists, writes them to real cursor files and checks the lists that `analyze`
 * reads back from them. Hand-worked cases cover the rules one by one, within a small tolerance. A
 * long pseudo-random run is compared exactly with a second, slower computation of the focus points
 * that keeps no running sums and merges only at the end. The time queries are tested apart from
 * any file, on lists filled in by hand, and the last test covers files that cannot be opened or
 * parsed.
 */
#include <quenda/cursor_analyzer/cursor_analysis.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::cursor_analyzer;
using quenda::cursor_records::CursorEvent;
namespace shape = quenda::cursor_records::shape;

// The values are stored straight into the event's kind, so they have to match the codes the
// analyser switches on. Any code that is neither press nor release takes its default branch, the
// one that looks for a rest.
enum Kind : std::uint8_t { Press = 0, Release = 1, Move = 2 };

// An event on a 1000 × 500 area at ratio (rx, ry).
CursorEvent event(Kind kind, double seconds, float rx, float ry, std::uint8_t cursor = shape::kArrow,
                  float width = 1000) {
    // `width` changes only the divisor: x is scaled by 1000 whatever the width. With width 0, a
    // ratio of 0 therefore reads back as 0 ÷ 0 (NaN) and a positive ratio as infinity.
    CursorEvent e;
    // The time is a whole number of nanoseconds with its scale beside it. Rounding rather than
    // truncating keeps 1.2 s at 1,200,000,000 even if the product falls a little short of it.
    e.time = {static_cast<std::int64_t>(std::llround(seconds * 1e9)), 1'000'000'000};
    e.width = width;
    e.height = 500;
    e.x = rx * 1000;
    e.y = ry * 500;
    e.cursor = cursor;
    e.kind = kind;
    return e;
}

CursorAnalysis analyse(const std::vector<CursorEvent>& events) {
    quenda::testing::TempDir dir;
    const auto path = dir / "c.cursor";
    {
        // The inner block ends the writer's life before `analyze` opens the same path.
        auto file = quenda::cursor_records::create_cursor_file(path);
        EXPECT_TRUE(file);
        for (const auto& e : events) EXPECT_TRUE(quenda::cursor_records::write_cursor_event(*file, e));
    }
    auto analysis = analyze(path);
    // The streamed part runs only when the check fails, so `error()` is not called on a good
    // result. A failure is recorded and an empty analysis returned, which lets the calling test go
    // on.
    EXPECT_TRUE(analysis) << analysis.error().message();
    return analysis ? *analysis : CursorAnalysis{};
}

// Ratios are floats computed by a multiplication and a division, so they may miss the literal by a
// rounding step, about 6e-8 just below 1. The tolerance leaves room for that and is far smaller
// than the differences the cases look for.
constexpr double kEps = 1e-6;

// Each size is asserted before its loop, so no index runs past the shorter list. A failed assert
// leaves only this function; the caller continues. NaN never passes `EXPECT_NEAR`, so lists
// holding one cannot be compared here.
void expect_near(const CursorAnalysis& got, const CursorAnalysis& want) {
    ASSERT_EQ(got.focus_points.size(), want.focus_points.size());
    for (std::size_t i = 0; i < got.focus_points.size(); ++i) {
        EXPECT_NEAR(got.focus_points[i].time, want.focus_points[i].time, kEps) << "focus " << i;
        EXPECT_NEAR(got.focus_points[i].position.x, want.focus_points[i].position.x, kEps) << "focus " << i;
        EXPECT_NEAR(got.focus_points[i].position.y, want.focus_points[i].position.y, kEps) << "focus " << i;
        EXPECT_FLOAT_EQ(got.focus_points[i].weight, want.focus_points[i].weight) << "focus " << i;
    }
    ASSERT_EQ(got.positions.size(), want.positions.size());
    for (std::size_t i = 0; i < got.positions.size(); ++i) {
        EXPECT_NEAR(got.positions[i].time, want.positions[i].time, kEps);
        EXPECT_NEAR(got.positions[i].position.x, want.positions[i].position.x, kEps);
        EXPECT_NEAR(got.positions[i].position.y, want.positions[i].position.y, kEps);
    }
    ASSERT_EQ(got.cursor_changes.size(), want.cursor_changes.size());
    for (std::size_t i = 0; i < got.cursor_changes.size(); ++i) {
        EXPECT_NEAR(got.cursor_changes[i].time, want.cursor_changes[i].time, kEps);
        EXPECT_EQ(got.cursor_changes[i].cursor, want.cursor_changes[i].cursor);
    }
    ASSERT_EQ(got.pressed_changes.size(), want.pressed_changes.size());
    for (std::size_t i = 0; i < got.pressed_changes.size(); ++i) {
        EXPECT_NEAR(got.pressed_changes[i].time, want.pressed_changes[i].time, kEps);
        EXPECT_EQ(got.pressed_changes[i].pressed, want.pressed_changes[i].pressed);
    }
    ASSERT_EQ(got.pressed_segments.size(), want.pressed_segments.size());
    for (std::size_t i = 0; i < got.pressed_segments.size(); ++i) {
        EXPECT_NEAR(got.pressed_segments[i].start, want.pressed_segments[i].start, kEps);
        EXPECT_NEAR(got.pressed_segments[i].duration, want.pressed_segments[i].duration, kEps);
    }
}

TEST(CursorAnalysis, RecordedEventsGiveTheirLists) {
    struct Case {
        std::string name;
        std::vector<CursorEvent> events;
        // Filled by position in member order: focus points, positions, shape changes, pressed
        // changes, pressed segments. An inner {} is an empty list at that place, so reordering the
        // members of `CursorAnalysis` would shift the meaning of the table.
        CursorAnalysis want;
    };
    // A move is judged against the events before it, not its own position. In the fold case the
    // move at 0.0 finds nothing recent, the one at 0.1 finds a mean x of 0.50 and the one at 0.2 a
    // mean of (0.50 + 0.52) ÷ 2 = 0.51; the last two merge into time 0.1, x 0.51. In the dropped
    // shape case the I-beam lasts 1.2 − 1.0 = 0.2 s between two arrows, and its removal leaves two
    // arrow entries in a row.
    const std::vector<Case> cases{
        {"empty file", {}, {}},
        {"press and release make one click",
         {event(Press, 1.0, 0.2f, 0.2f), event(Release, 1.2, 0.4f, 0.4f)},
         {{{1.1, {0.3f, 0.3f}, 1.0f}},
          {{1.0, {0.2f, 0.2f}}, {1.2, {0.4f, 0.4f}}},
          {{1.0, shape::kArrow}},
          {{1.0, true}, {1.2, false}},
          {{1.0, 0.2}}}},
        {"a release without a press clicks where it is, with no segment",
         {event(Release, 2.0, 0.7f, 0.1f)},
         {{{2.0, {0.7f, 0.1f}, 1.0f}}, {{2.0, {0.7f, 0.1f}}}, {{2.0, shape::kArrow}}, {{2.0, false}}, {}}},
        {"two presses and one release use the second press",
         {event(Press, 1.0, 0.1f, 0.1f), event(Press, 2.0, 0.5f, 0.5f), event(Release, 2.4, 0.7f, 0.5f)},
         {{{2.2, {0.6f, 0.5f}, 1.0f}},
          {{1.0, {0.1f, 0.1f}}, {2.0, {0.5f, 0.5f}}, {2.4, {0.7f, 0.5f}}},
          {{1.0, shape::kArrow}},
          {{1.0, true}, {2.4, false}},
          {{2.0, 0.4}}}},
        {"a press never released ends at the last event",
         {event(Press, 1.0, 0.5f, 0.5f), event(Move, 3.0, 0.9f, 0.9f)},
         // The move still sees the press in the recent list, so it marks a rest there.
         {{{3.0, {0.5f, 0.5f}, 0.1f}},
          {{1.0, {0.5f, 0.5f}}, {3.0, {0.9f, 0.9f}}},
          {{1.0, shape::kArrow}},
          {{1.0, true}},
          {{1.0, 2.0}}}},
        {"a press as the last event gives a segment of length 0",
         {event(Move, 0.5, 0.9f, 0.9f), event(Press, 1.0, 0.5f, 0.5f)},
         {{}, {{0.5, {0.9f, 0.9f}}, {1.0, {0.5f, 0.5f}}}, {{0.5, shape::kArrow}}, {{1.0, true}}, {{1.0, 0.0}}}},
        {"moves at rest fold into one point: first time, last position",
         {event(Move, 0.0, 0.50f, 0.50f), event(Move, 0.1, 0.52f, 0.50f), event(Move, 0.2, 0.54f, 0.50f)},
         {{{0.1, {0.51f, 0.5f}, 0.1f}},
          {{0.0, {0.50f, 0.50f}}, {0.1, {0.52f, 0.50f}}, {0.2, {0.54f, 0.50f}}},
          {{0.0, shape::kArrow}},
          {},
          {}}},
        {"a jump away is a new rest point after the recent list forgets",
         {event(Move, 0.0, 0.1f, 0.1f), event(Move, 0.1, 0.9f, 0.9f), event(Move, 0.8, 0.9f, 0.9f),
          event(Move, 0.9, 0.9f, 0.9f)},
         {{{0.1, {0.1f, 0.1f}, 0.1f}, {0.9, {0.9f, 0.9f}, 0.1f}},
          {{0.0, {0.1f, 0.1f}}, {0.1, {0.9f, 0.9f}}, {0.8, {0.9f, 0.9f}}, {0.9, {0.9f, 0.9f}}},
          {{0.0, shape::kArrow}},
          {},
          {}}},
        {"an event of width 0 is left out of positions only",
         {event(Press, 1.0, 0.0f, 0.2f, shape::kHand, 0), event(Release, 1.2, 0.0f, 0.2f, shape::kHand, 0)},
         {{{1.1, {NAN, 0.2f}, 1.0f}}, {}, {{1.0, shape::kHand}}, {{1.0, true}, {1.2, false}}, {{1.0, 0.2}}}},
        {"a shape shown under 0.3 s between equal shapes is dropped",
         {event(Move, 0.0, 0.1f, 0.1f, shape::kArrow), event(Move, 1.0, 0.9f, 0.9f, shape::kIBeam),
          event(Move, 1.2, 0.1f, 0.9f, shape::kArrow), event(Move, 3.0, 0.9f, 0.1f, shape::kIBeam)},
         {{{1.0, {0.1f, 0.1f}, 0.1f}, {1.2, {0.9f, 0.9f}, 0.1f}},
          {{0.0, {0.1f, 0.1f}}, {1.0, {0.9f, 0.9f}}, {1.2, {0.1f, 0.9f}}, {3.0, {0.9f, 0.1f}}},
          {{0.0, shape::kArrow}, {1.2, shape::kArrow}, {3.0, shape::kIBeam}},
          {},
          {}}},
        {"with only two changes nothing is filtered",
         {event(Move, 0.0, 0.1f, 0.1f, shape::kArrow), event(Move, 0.1, 0.9f, 0.9f, shape::kIBeam)},
         {{{0.1, {0.1f, 0.1f}, 0.1f}},
          {{0.0, {0.1f, 0.1f}}, {0.1, {0.9f, 0.9f}}},
          {{0.0, shape::kArrow}, {0.1, shape::kIBeam}},
          {},
          {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = analyse(c.events);
        // The case is recognised by the start of its name, so renaming the table entry would send
        // its NaN to `expect_near`, which would fail.
        if (c.name.starts_with("an event of width 0")) {
            // 0 ÷ 0 has no value to compare; the point's time and weight still show it.
            ASSERT_EQ(got.focus_points.size(), 1u);
            EXPECT_TRUE(std::isnan(got.focus_points[0].position.x));
            // Clearing the focus points on both sides lets the other four lists go through the
            // usual comparison. They show that a zero width drops the positions but keeps the
            // shape, the presses and the segment.
            CursorAnalysis rest = got;
            rest.focus_points.clear();
            CursorAnalysis want = c.want;
            want.focus_points.clear();
            expect_near(rest, want);
            continue;
        }
        expect_near(got, c.want);
    }
}

TEST(CursorAnalysis, AnEmptyFileAnswersNothing) {
    // No events, but still a file made by `create_cursor_file`, which the reader accepts. A file
    // of zero bytes is an error instead, as the last test shows.
    const auto empty = analyse({});
    EXPECT_EQ(empty, CursorAnalysis{});
    for (double t : {-1.0, 0.0, 5.0}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(empty.focus_at(t), std::nullopt);
        EXPECT_EQ(empty.position_at(t), std::nullopt);
        EXPECT_EQ(empty.cursor_at(t), kNoCursor);
        EXPECT_FALSE(empty.is_pressed_at(t));
    }
}

TEST(CursorAnalysis, AClickWithoutAPositionFoldsIntoThePointBefore) {
    // A release on an area of width 0 at x 0 has no x ratio (0 ÷ 0); no distance to it is more
    // than 0.1, so it hands the click before it its position and weight.
    const auto got = analyse({event(Release, 2.0, 0.7f, 0.1f), event(Release, 3.0, 0.0f, 0.1f, shape::kArrow, 0)});
    // One point proves the merge asks whether the new point is farther away, not whether it fails
    // to be near. Every comparison with NaN is false, so the negated near test would have kept two
    // points.
    ASSERT_EQ(got.focus_points.size(), 1u);
    EXPECT_EQ(got.focus_points[0].time, 2.0);
    EXPECT_TRUE(std::isnan(got.focus_points[0].position.x));
    EXPECT_FLOAT_EQ(got.focus_points[0].position.y, 0.1f);
    EXPECT_FLOAT_EQ(got.focus_points[0].weight, 1.0f);
}

// The focus points as the plain reading of the rules gives them: the mean and the distance of
// every recent entry recomputed at each move, the merge done at the end.
std::vector<FocusPoint> reference_focus_points(const std::vector<CursorEvent>& events) {
    struct Recent {
        double t;
        Point p;
    };
    std::vector<Recent> recent;
    // Holds the latest press: a second press replaces the first, and a release uses it up. A
    // release that finds none counts as a click at its own time and place.
    std::optional<Recent> press;
    std::vector<FocusPoint> points;
    for (const auto& e : events) {
        const double t = e.time.as_seconds();
        const Point p{e.x / e.width, e.y / e.height};
        if (e.kind == Press) press = Recent{t, p};
        if (e.kind == Release) {
            points.push_back(press ? FocusPoint{(press->t + t) * 0.5, {(press->p.x + p.x) * 0.5f, (press->p.y + p.y) * 0.5f}, 1.0f}
                                   : FocusPoint{t, p, 1.0f});
            press.reset();
        }
        if (e.kind == Move && !recent.empty()) {
            // Floats are added from the oldest entry to the newest, starting at 0, just as the
            // analyser's running sums are. Another order could round differently and break the
            // exact comparison of the results.
            float sx = 0;
            float sy = 0;
            for (const auto& r : recent) {
                sx += r.p.x;
                sy += r.p.y;
            }
            const Point m{sx / static_cast<float>(recent.size()), sy / static_cast<float>(recent.size())};
            bool near = true;
            for (const auto& r : recent) near = near && std::fabs(r.p.x - m.x) <= 0.1f && std::fabs(r.p.y - m.y) <= 0.1f;
            if (near) points.push_back({t, m, 0.1f});
        }
        // The event joins the list only after its own rest check, and old entries go after that.
        // So a move following a long pause still sees what was recent at the event before it.
        recent.push_back({t, p});
        while (recent.size() > 1 && t - recent.front().t >= 0.6) recent.erase(recent.begin());
    }
    std::vector<FocusPoint> merged;
    for (const auto& point : points) {
        // Written as "farther than" so that NaN folds into the last point, as in the analyser. The
        // kept point takes the new position and weight but keeps its first time.
        if (merged.empty() || std::fabs(point.position.x - merged.back().position.x) > 0.1f ||
            std::fabs(point.position.y - merged.back().position.y) > 0.1f) {
            merged.push_back(point);
        } else {
            merged.back().position = point.position;
            merged.back().weight = point.weight;
        }
    }
    return merged;
}

// Equal, a NaN ratio equal to a NaN ratio.
bool same_ratio(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(CursorAnalysis, FocusPointsMatchThePlainReadingOnAWanderingCursor) {
    // Steps of every size around the 0.1 radius, bursts of events, clicks and long pauses, and
    // now and then an event on an area of width 0, whose x ratio is infinite or NaN.
    std::uint32_t seed = 7;
    // A fixed seed gives the same events on every run. The low 8 bits are dropped because in a
    // generator that wraps at 2^32 they repeat after short periods. Adding, removing or reordering
    // calls changes everything drawn afterwards.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<CursorEvent> events;
    double t = 0;
    float x = 0.5f;
    float y = 0.5f;
    // With 3000 events the recent list has room to pass the 256 forgotten entries at which it
    // compacts, so sums and extremes are also compared after entries are erased from the front.
    for (int i = 0; i < 3000; ++i) {
        // Stretches of 200 events alternate between steps of up to 0.02, which tend to stay within
        // the 0.1 radius, and steps of up to 0.2, which can leave it at once.
        const float step = (i / 200) % 2 == 0 ? 0.02f : 0.2f;
        x = std::clamp(x + step * (static_cast<float>(next() % 2001) / 1000.0f - 1.0f), 0.0f, 1.0f);
        y = std::clamp(y + step * (static_cast<float>(next() % 2001) / 1000.0f - 1.0f), 0.0f, 1.0f);
        // About one event in ten follows a pause of 0.7 s, longer than the 0.6 s window, so only
        // the newest entry survives it. The others come 0 to 0.05 s apart, and several may share
        // one time.
        t += (next() % 10 == 0) ? 0.7 : 0.01 * static_cast<double>(next() % 6);
        const auto roll = next() % 20;
        const float width = next() % 97 == 0 ? 0.0f : 1000.0f;
        events.push_back(event(roll == 0 ? Press : roll == 1 ? Release : Move, t, x, y, shape::kArrow, width));
    }
    const auto got = analyse(events).focus_points;
    // The reference works from the events in memory while the analyser reads them from the file,
    // so the exact checks below also need times and coordinates to come back unchanged.
    const auto want = reference_focus_points(events);
    EXPECT_GT(want.size(), 100u);  // both rests and clicks, not a trivial list
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].time, want[i].time) << i;
        EXPECT_TRUE(same_ratio(got[i].position.x, want[i].position.x)) << i;
        EXPECT_TRUE(same_ratio(got[i].position.y, want[i].position.y)) << i;
        EXPECT_EQ(got[i].weight, want[i].weight) << i;
    }
}

TEST(CursorAnalysis, QueriesFollowTheLists) {
    // The queries search by halving, so lists filled by hand must be in time order, as these are.
    CursorAnalysis a;
    a.focus_points = {{1.0, {0.1f, 0.1f}, 0.1f}, {2.0, {0.9f, 0.9f}, 1.0f}, {4.0, {0.5f, 0.5f}, 1.0f},
                      {4.2, {0.6f, 0.6f}, 1.0f}};
    a.positions = {{1.0, {0.1f, 0.2f}}, {2.0, {0.3f, 0.4f}}};
    a.cursor_changes = {{1.0, shape::kIBeam}, {2.0, shape::kHand}};
    a.pressed_changes = {{1.0, true}, {1.2, false}};
    struct Case {
        double t;
        std::optional<Point> focus;
        std::optional<Point> position;
        std::uint8_t cursor;
        bool pressed;
    };
    // At 4.0 the point at 4.0 is already the previous one and the one at 4.2 is 0.2 s ahead with
    // equal weight, so the next wins. At 2.0 the next is 2 s ahead, so the previous stays. The
    // release hold is a strict "less than": 1.25 − 1.2 comes out just above 0.05 in doubles, so
    // the press has ended.
    const std::vector<Case> cases{
        {0.4, std::nullopt, std::nullopt, kNoCursor, false},
        {0.6, Point{0.1f, 0.1f}, std::nullopt, kNoCursor, false},  // next 0.4 s ahead, no prev
        {1.0, Point{0.1f, 0.1f}, Point{0.1f, 0.2f}, shape::kIBeam, true},
        {1.1, Point{0.1f, 0.1f}, Point{0.1f, 0.2f}, shape::kIBeam, true},
        {1.24, Point{0.1f, 0.1f}, Point{0.1f, 0.2f}, shape::kIBeam, true},   // 0.04 s after the release
        {1.25, Point{0.1f, 0.1f}, Point{0.1f, 0.2f}, shape::kIBeam, false},  // 0.05 s after
        {1.4, Point{0.1f, 0.1f}, Point{0.1f, 0.2f}, shape::kIBeam, false},   // click 0.6 s ahead: prev
        {1.6, Point{0.9f, 0.9f}, Point{0.1f, 0.2f}, shape::kIBeam, false},   // click 0.4 s ahead: next
        {2.0, Point{0.9f, 0.9f}, Point{0.3f, 0.4f}, shape::kHand, false},
        {4.0, Point{0.6f, 0.6f}, Point{0.3f, 0.4f}, shape::kHand, false},    // equal weights: next
        {9.0, Point{0.6f, 0.6f}, Point{0.3f, 0.4f}, shape::kHand, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(a.focus_at(c.t), c.focus);
        EXPECT_EQ(a.position_at(c.t), c.position);
        EXPECT_EQ(a.cursor_at(c.t), c.cursor);
        EXPECT_EQ(a.is_pressed_at(c.t), c.pressed);
    }
}

TEST(CursorAnalysis, ReaderFailuresFailTheAnalysis) {
    quenda::testing::TempDir dir;
    EXPECT_FALSE(analyze(dir / "missing.cursor"));
    {
        auto file = quenda::cursor_records::create_cursor_file(dir / "bad.cursor");
        ASSERT_TRUE(file);
        // The bad event comes second, after a good one, to show that a late error fails the whole
        // analysis instead of returning the events read so far.
        CursorEvent bad = event(Move, 1.0, 0.1f, 0.1f);
        bad.cursor = 40;  // written as id 41, which the reader refuses
        ASSERT_TRUE(quenda::cursor_records::write_cursor_event(*file, event(Move, 0.5, 0.1f, 0.1f)));
        ASSERT_TRUE(quenda::cursor_records::write_cursor_event(*file, bad));
    }
    const auto failed = analyze(dir / "bad.cursor");
    // Has to stop the test here, since the error may be read only from a failed result. The full
    // text is compared below, so a change to the reader's wording must be made there too.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Failed to parse serialized event: Parse error: Could not match enum variant id = 41 on enum "
              "`SerializedCursor`");
    // Cutting the file to zero bytes removes even the version at its start, so this fails before
    // any event is looked at.
    std::filesystem::resize_file(dir / "bad.cursor", 0);
    EXPECT_EQ(analyze(dir / "bad.cursor").error().message(), "Failed to read version: failed to fill whole buffer");
}

}  // namespace
