#pragma once

// Zoom proposals from cursor activity: the intervals in which a mouse button was held,
// placed on the project timeline under the first screen lane, widened, merged and filtered,
// optionally clipped to a range, and turned into hints.

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/timeline.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::heuristics::screen_zoom {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::heuristics::screen_zoom";

// Candidates shorter than this are dropped, and widening extends a candidate to it.
inline constexpr double kMinCandidateDuration = 3.0;

// One interval of media time, in seconds, in which a mouse button was held.
struct PressedSegment {
    double start = 0;
    double duration = 0;
    friend bool operator==(const PressedSegment&, const PressedSegment&) = default;
};

using PressedSegments = std::map<std::string, std::vector<PressedSegment>>;
using CursorPaths = std::map<std::string, std::filesystem::path>;

// An interval of project time, in seconds, proposed for a zoom.
struct ScreenZoomCandidate {
    double absolute_start_time = 0;
    double absolute_end_time = 0;
    friend bool operator==(const ScreenZoomCandidate&, const ScreenZoomCandidate&) = default;
};

// "ScreenZoomCandidate { absolute_start_time: 9.0, absolute_end_time: 12.0 }"
[[nodiscard]] std::string debug_text(const ScreenZoomCandidate& candidate);

// The cursor recording of every media a clip segment of the timeline shows.
[[nodiscard]] CursorPaths collect_cursor_paths(const store::Project& project);

// A cursor recording's bytes read in parts, each part a call about the file's folder: a part
// reads at most kCursorPart bytes, kCursorRead a read, and no more reads once it has read for
// kCursorPartReading (one read at least), so that the bound is on the read's progress and not on
// the take's length. A long take's file on a slow drive is read whole; one that gives nothing for
// the bound fails it.
inline constexpr std::size_t kCursorPart = std::size_t{1} << 20;
inline constexpr std::size_t kCursorRead = std::size_t{128} << 10;
inline constexpr std::chrono::seconds kCursorPartReading{2};

class CursorFileRead {
public:
    explicit CursorFileRead(std::filesystem::path path) : path_(std::move(path)) {}
    CursorFileRead(const CursorFileRead&) = delete;
    CursorFileRead& operator=(const CursorFileRead&) = delete;
    ~CursorFileRead();

    // The next part, the file opened first and closed once its end is read: blocks on the file's
    // drive. A failure ends the read.
    base::Status read_part(const rt::Clock& clock);
    [[nodiscard]] bool ended() const { return ended_; }
    // The bytes read so far.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool ended_ = false;
    std::vector<std::uint8_t> bytes_;
};

// The pressed intervals of one cursor recording's bytes, read whole, in the analysis's order;
// the analysis's error unchanged. Only parses: no call to any drive.
[[nodiscard]] base::Result<std::vector<PressedSegment>> pressed_segments_of(std::span<const std::uint8_t> bytes);

// The pressed intervals of the media shown on lane 0 of the screen layer, in project seconds,
// sorted by start, with gaps under 0.1 s bridged.
[[nodiscard]] std::vector<ScreenZoomCandidate> collect_screen_zoom_candidates(const store::Project& project,
                                                                            const store::ResolvedTimeline& timeline,
                                                                            const PressedSegments& pressed);

// Drops, with a warning each, inverted candidates and those shorter than the minimum; a
// candidate with a NaN time stays.
void filter_screen_zoom_candidates(std::vector<ScreenZoomCandidate>& candidates);

// Each candidate widened to start a second earlier (not below 0) and last at least the
// minimum, merged into the first kept candidate within a second of it, then filtered.
[[nodiscard]] std::vector<ScreenZoomCandidate> widen_and_merge_candidates(std::vector<ScreenZoomCandidate> candidates);

// The candidates that overlap [start, end), cut to it.
[[nodiscard]] std::vector<ScreenZoomCandidate> clip_candidates_to_range(std::vector<ScreenZoomCandidate> candidates,
                                                                      double start, double end);

[[nodiscard]] std::vector<store::ScreenZoomHint> candidates_to_hints(std::vector<ScreenZoomCandidate> candidates);

}  // namespace quenda::process::main::runtime::heuristics::screen_zoom
