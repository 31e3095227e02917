/*
 * Builds the inputs that pipeline tests feed to the renderer: tracks of video, layout, background
 * and zoom segments, and cursor recordings on disk. A clip goes into a segment and segments go
 * into a track, which comes back wrapped in json::Shared, ready to be placed in a Timeline. A
 * recording is written to a path first, and that path can then be given to a clip. The functions
 * share no state.
 */
#pragma once

// Small render timelines and cursor recordings for the pipeline tests.

#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/render/frame_state.hpp>
#include <quenda/render/timeline.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quenda::render::test {

// Each of x, y, width and height within 1e-3.
inline void expect_box(const Box& actual, const Box& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-3F);
    EXPECT_NEAR(actual.y, expected.y, 1e-3F);
    EXPECT_NEAR(actual.width, expected.width, 1e-3F);
    EXPECT_NEAR(actual.height, expected.height, 1e-3F);
}

// With no second argument the clip has no cursor recording at all, which differs from naming a
// file that can't be read.
inline VideoSegmentKind clip(std::filesystem::path path, std::optional<std::filesystem::path> cursor = std::nullopt,
                             bool synthetic = false) {
    return {VideoSegmentKindVideo{std::move(path), std::move(cursor), synthetic}};
}

inline json::Shared<VideoTrack> video_track(std::string id, std::optional<ContentKind> kind,
                                            std::vector<VideoSegment> segments) {
    VideoTrack track{std::move(id), {}, kind};
    // The vector is taken by value, so its segments can be moved one by one into the track's own
    // list without touching the caller's.
    for (auto& s : segments) track.segments.emplace_back(std::move(s));
    return json::Shared<VideoTrack>(std::move(track));
}

// The arguments are not in the struct's order: media_start comes last here so that it can default
// to 0, but goes in before start and end.
inline VideoSegment segment(VideoSegmentKind kind, double start, double end, double media_start = 0.0) {
    return {std::move(kind), media_start, start, end, false};
}

inline json::Shared<LayoutTrack> layouts(std::vector<LayoutSegment> segments) {
    LayoutTrack track;
    for (auto& s : segments) track.segments.emplace_back(std::move(s));
    return json::Shared<LayoutTrack>(std::move(track));
}

inline json::Shared<BackgroundTrack> backgrounds(std::vector<BackgroundSegment> segments) {
    BackgroundTrack track;
    for (auto& s : segments) track.segments.emplace_back(std::move(s));
    return json::Shared<BackgroundTrack>(std::move(track));
}

inline json::Shared<ScreenZoomTrack> zooms(std::vector<ScreenZoomSegment> segments) {
    ScreenZoomTrack track;
    for (auto& s : segments) track.segments.emplace_back(std::move(s));
    return json::Shared<ScreenZoomTrack>(std::move(track));
}

struct CursorSample {
    double time = 0.0;
    float x = 0.0F;  // pixels of a `width` × `height` capture
    float y = 0.0F;
    std::uint8_t kind = cursor_records::kCursorMove;
    std::uint8_t shape = cursor_records::shape::kArrow;
};

// A cursor recording of a width × height capture.
inline void write_cursor_file(const std::filesystem::path& path, float width, float height,
                              const std::vector<CursorSample>& samples) {
    auto file = cursor_records::create_cursor_file(path);
    // A failed ASSERT returns from this helper only. The calling test carries on with a missing or
    // partial recording.
    ASSERT_TRUE(file.has_value());
    for (const auto& s : samples) {
        cursor_records::CursorEvent event;
        // Seconds become a count of billionths, with the fraction cut off: 0.5 gives 500000000
        // over 1000000000.
        event.time = {static_cast<std::int64_t>(s.time * 1e9), 1'000'000'000};
        event.width = width;
        event.height = height;
        event.x = s.x;
        event.y = s.y;
        event.kind = s.kind;
        event.cursor = s.shape;
        ASSERT_TRUE(cursor_records::write_cursor_event(*file, event).has_value());
    }
}

}  // namespace quenda::render::test
