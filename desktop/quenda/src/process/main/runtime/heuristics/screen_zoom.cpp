/*
 * Turns the times a mouse button was held in cursor recordings into zoom hints on the project
 * timeline. Recordings are found by media id and loaded by CursorFileRead, whose calls share a
 * descriptor and a growing buffer; pressed_segments_of parses that buffer once it is complete. The
 * presses, keyed by the same media id, are then moved from media time to project time, and the
 * later steps pass plain vectors of candidates along by value. Widening relies on the candidates'
 * order, since each one joins the first kept entry it reaches.
 */
#include "process/main/runtime/heuristics/screen_zoom.hpp"

#include <quenda/base/number_format.hpp>
#include <quenda/cursor_analyzer/cursor_analysis.hpp>
#include <quenda/cursor_records/buffered_file.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/time/ticks.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <optional>

namespace quenda::process::main::runtime::heuristics::screen_zoom {

namespace {

using store::SceneTimelineSegmentKind;

constexpr double kBridgeGap = 0.1;
constexpr double kWidenBefore = 1.0;
constexpr double kMergeDistance = 1.0;
constexpr double kZoomFactor = 1.5;

// Borrows its strings from the segment it was made from, so it must not outlive the project or
// timeline that holds that segment.
struct ClipRef {
    const std::string* scene_id;
    const std::string* take_id;
    const std::string* clip_id;
    double clip_start;
};

// The clip a video or audio segment shows; nothing for layouts and zooms.
std::optional<ClipRef> clip_ref(const SceneTimelineSegmentKind& kind) {
    if (const auto* v = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
        return ClipRef{&v->scene_id, &v->take_id, &v->clip_id, v->clip_start};
    }
    if (const auto* a = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
        return ClipRef{&a->scene_id, &a->take_id, &a->clip_id, a->clip_start};
    }
    return std::nullopt;
}

const store::Clip* find_clip(const store::Project& project, const ClipRef& ref) {
    return store::get_clip(project, *ref.scene_id, *ref.take_id, *ref.clip_id);
}

}  // namespace

std::string debug_text(const ScreenZoomCandidate& candidate) {
    return "ScreenZoomCandidate { absolute_start_time: " + base::format_debug_float(candidate.absolute_start_time) +
           ", absolute_end_time: " + base::format_debug_float(candidate.absolute_end_time) + " }";
}

CursorPaths collect_cursor_paths(const store::Project& project) {
    CursorPaths paths;
    for (const store::Scene* scene : project.sorted_scenes()) {
        for (const auto& [id, segment] : scene->timeline.segments) {
            const auto ref = clip_ref(segment.kind);
            if (!ref) continue;
            const store::Clip* clip = find_clip(project, *ref);
            if (clip == nullptr) continue;
            const store::Media* media = store::get_media(project, clip->media);
            if (media == nullptr || !media->cursor_tracking_location) continue;
            // Several segments can show the same media; they collapse into one entry, so its
            // recording is listed once.
            paths.insert_or_assign(media->id, std::filesystem::path(*media->cursor_tracking_location));
        }
    }
    return paths;
}

// Covers a read given up before its end; after the end or a failed read the descriptor is already
// closed and fd_ is -1.
CursorFileRead::~CursorFileRead() {
    if (fd_ >= 0) ::close(fd_);
}

// Callers loop until ended() is true and must stop there: fd_ is -1 again by then, so one more
// call would reopen the file and append its bytes a second time. A successful return alone does
// not mean the end. A file of exactly kCursorPart bytes is taken whole by the first call, but only
// the second call, which reads 0 bytes, sets ended_.
base::Status CursorFileRead::read_part(const rt::Clock& clock) {
    if (fd_ < 0) {
        auto file = cursor_records::File::open_read(path_);
        if (!file) {
            ended_ = true;
            return std::unexpected(std::move(file.error()));
        }
        fd_ = file->release();
    }
    const rt::Instant until = clock.now() + kCursorPartReading;
    // The time limit counts only once something has been read, so each part makes progress however
    // slow the drive is. With full reads of 128 KiB a part takes 8 of them to reach 1 MiB.
    for (std::size_t got = 0; got < kCursorPart && (got == 0 || clock.now() < until);) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + std::min(kCursorPart - got, kCursorRead));
        const ssize_t read = ::read(fd_, bytes_.data() + at, bytes_.size() - at);
        // Cuts the buffer back to what really arrived, so bytes() never shows the zero-filled rest
        // of a short, failed or interrupted read.
        bytes_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(read, 0)));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) {
            // errno is saved before the close, which may overwrite it. A read of 0 bytes is the
            // plain end of the file and leaves no error.
            const int error = read < 0 ? errno : 0;
            ::close(std::exchange(fd_, -1));
            ended_ = true;
            if (error != 0)
                return std::unexpected(base::os_error(error).context("Failed to read " + path_.string()));
            return {};
        }
        got += static_cast<std::size_t>(read);
    }
    return {};
}

base::Result<std::vector<PressedSegment>> pressed_segments_of(std::span<const std::uint8_t> bytes) {
    auto analysis = cursor_analyzer::analyze(bytes);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    std::vector<PressedSegment> segments;
    segments.reserve(analysis->pressed_segments.size());
    for (const auto& pressed : analysis->pressed_segments) segments.push_back({pressed.start, pressed.duration});
    return segments;
}

std::vector<ScreenZoomCandidate> collect_screen_zoom_candidates(const store::Project& project,
                                                                const store::ResolvedTimeline& timeline,
                                                                const PressedSegments& pressed) {
    const auto layer = timeline.video_lanes.find(std::optional(store::VideoContentKind::Screen));
    if (layer == timeline.video_lanes.end()) {
        QLOG_WARN(kLogTarget, "No screen layers found, skipping cursor segments");
        return {};
    }
    if (layer->second.empty()) {
        QLOG_WARN(kLogTarget, "No screen layer found, skipping cursor segments");
        return {};
    }
    std::vector<ScreenZoomCandidate> found;
    for (const store::ClipPlacement& placed : layer->second.front()) {
        const auto ref = clip_ref(placed.segment->kind);
        if (!ref) continue;
        const store::Clip* clip = find_clip(project, *ref);
        if (clip == nullptr) continue;
        const auto presses = pressed.find(clip->media);
        if (presses == pressed.end()) continue;
        // The segment shows the media from here for its own duration. With start_offset 2,
        // clip_start 3 and duration 10 it shows media seconds 5 to 15; placed at project second
        // 20, a press from 4 to 6 is cut to 5 to 6 and becomes the candidate 20 to 21.
        const double media_start = clip->start_offset + ref->clip_start;
        const double media_end = media_start + placed.segment->duration;
        const double placed_start = time::ticks_to_seconds(placed.start);
        for (const PressedSegment& press : presses->second) {
            // Presses that merely touch either edge of the shown range are left out.
            if (press.start >= media_end || press.start + press.duration <= media_start) continue;
            const double overlap_start = std::max(press.start, media_start);
            const double overlap_length = std::min(press.start + press.duration, media_end) - overlap_start;
            const double start = placed_start + (overlap_start - media_start);
            found.push_back({start, start + overlap_length});
        }
    }
    // strong_order is a total order even over NaN, which a plain < is not, and the sort needs a
    // consistent order. Equal starts keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(), [](const ScreenZoomCandidate& a, const ScreenZoomCandidate& b) {
        return std::strong_order(a.absolute_start_time, b.absolute_start_time) < 0;
    });
    // A bridged entry reaches its successor's end; the merge step joins the two.
    std::vector<ScreenZoomCandidate> bridged;
    bridged.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        ScreenZoomCandidate entry = found[i];
        // The distance is absolute, so a small overlap counts as well as a small gap. The entries
        // 2.0 to 3.0 and 3.05 to 4.0 become 2.0 to 4.0 and 3.05 to 4.0. The end is taken from
        // found, not from bridged, so an extension reaches one successor and is not carried down a
        // chain.
        if (i + 1 < found.size() && std::abs(found[i + 1].absolute_start_time - entry.absolute_end_time) < kBridgeGap) {
            entry.absolute_end_time = found[i + 1].absolute_end_time;
        }
        bridged.push_back(entry);
    }
    return bridged;
}

void filter_screen_zoom_candidates(std::vector<ScreenZoomCandidate>& candidates) {
    std::erase_if(candidates, [](const ScreenZoomCandidate& c) {
        if (c.absolute_start_time > c.absolute_end_time) {
            QLOG_WARN(kLogTarget, "Discarding screen zoom candidate with end time before start: {}", debug_text(c));
            return true;
        }
        if (c.absolute_end_time - c.absolute_start_time < kMinCandidateDuration) {
            QLOG_WARN(kLogTarget, "Discarding screen zoom candidate with too short duration: {}", debug_text(c));
            return true;
        }
        return false;
    });
}

// For example, 10 to 10.5 starts at 9 and, being only 1.5 long, is stretched to 12. Then 14 to 15
// becomes 13 to 16; its start lies within a second of 12, so the two merge into 9 to 16.
std::vector<ScreenZoomCandidate> widen_and_merge_candidates(std::vector<ScreenZoomCandidate> candidates) {
    std::vector<ScreenZoomCandidate> merged;
    for (const ScreenZoomCandidate& c : candidates) {
        const double start = std::max(c.absolute_start_time - kWidenBefore, 0.0);
        const double end = c.absolute_end_time - start < kMinCandidateDuration ? start + kMinCandidateDuration
                                                                                : c.absolute_end_time;
        const auto into = std::find_if(merged.begin(), merged.end(), [&](const ScreenZoomCandidate& m) {
            return m.absolute_end_time + kMergeDistance >= start && end + kMergeDistance >= m.absolute_start_time;
        });
        if (into == merged.end()) {
            merged.push_back({start, end});
        } else {
            into->absolute_start_time = std::min(into->absolute_start_time, start);
            into->absolute_end_time = std::max(into->absolute_end_time, end);
        }
    }
    filter_screen_zoom_candidates(merged);
    return merged;
}

std::vector<ScreenZoomCandidate> clip_candidates_to_range(std::vector<ScreenZoomCandidate> candidates, double start,
                                                          double end) {
    std::vector<ScreenZoomCandidate> kept;
    for (const ScreenZoomCandidate& c : candidates) {
        // A candidate that only touches an edge is dropped. The length is not checked again after
        // the cut, so 9 to 12 cut to a range ending at 10 stays as 9 to 10, below
        // kMinCandidateDuration.
        if (c.absolute_start_time < end && c.absolute_end_time > start) {
            kept.push_back({std::max(start, c.absolute_start_time), std::min(end, c.absolute_end_time)});
        }
    }
    return kept;
}

std::vector<store::ScreenZoomHint> candidates_to_hints(std::vector<ScreenZoomCandidate> candidates) {
    std::vector<store::ScreenZoomHint> hints;
    hints.reserve(candidates.size());
    for (const ScreenZoomCandidate& c : candidates) {
        store::ScreenZoomHint hint;
        // Each hint gets the same factor; whatever is not set here keeps its default-constructed
        // value.
        hint.screen_zoom.zoom_factor = kZoomFactor;
        hint.range.start = store::TimelinePosition::Absolute{c.absolute_start_time};
        hint.range.end = store::TimelinePosition::Absolute{c.absolute_end_time};
        hints.push_back(std::move(hint));
    }
    return hints;
}

}  // namespace quenda::process::main::runtime::heuristics::screen_zoom
