#pragma once

// The small project the runtime tests fill: project "p" with one scene "s" holding one take
// "t", and a clip "c-<media>" of a media "<media>" added on demand.

#include <quenda/store/defaults.hpp>
#include <quenda/store/model/model.hpp>

#include <optional>
#include <string>

namespace quenda::runtime_testing {

inline store::Project scene_project() {
    store::Project p = store::default_project();
    p.id = "p";
    store::Scene s;
    s.id = "s";
    s.seq = store::LSeq{"O"};
    store::Take t;
    t.id = "t";
    s.takes.insert_or_assign("t", t);
    p.scenes.insert_or_assign("s", s);
    return p;
}

// Adds media `media` and the clip "c-<media>" showing it from `offset`.
inline store::Media& add_clip(store::Project& p, const std::string& media, double offset = 0.0) {
    store::Media m;
    m.id = media;
    p.medias.insert_or_assign(media, m);
    p.scenes.at("s").takes.at("t").clips.insert_or_assign(
        "c-" + media, store::Clip{"c-" + media, media, std::nullopt, offset, std::nullopt});
    return p.medias.at(media);
}

}  // namespace quenda::runtime_testing
