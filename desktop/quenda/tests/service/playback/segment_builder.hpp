#pragma once

// A scene timeline segment of the given kind for the tests' small projects.

#include <string>
#include <utility>

#include <quenda/store/model/model.hpp>

namespace playback_tests {

inline quenda::store::SceneTimelineSegment segment(std::string id, double start, double duration,
                                                   quenda::store::SceneTimelineSegmentKind kind) {
    quenda::store::SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = start;
    s.duration = duration;
    s.kind = std::move(kind);
    s.created_at = 1000.0;
    return s;
}

}  // namespace playback_tests
