// Automatic binding of project source slots to the machine's capture sources.

#include "process/main/runtime/heuristics/source_binding.hpp"

#include <gtest/gtest.h>

#include <quenda/store/defaults.hpp>

namespace {

using namespace quenda::process::main::runtime::heuristics::source_binding;
namespace store = quenda::store;
using Bound = std::map<std::string, std::string>;

const store::SourceKind kCamera = store::SourceKind::Camera{};
const store::SourceKind kMic = store::SourceKind::Microphone{};
// The flag in Screen tells a window (true) from a display (false).
const store::SourceKind kDisplay = store::SourceKind::Screen{false};
const store::SourceKind kWindow = store::SourceKind::Screen{true};

// Without a name, one is made from the id but differs from it, so an affinity that holds the id
// cannot match by name by accident.
store::Source source(std::string id, store::SourceKind kind, bool is_default = false, bool connected = true,
                     std::string name = "") {
    store::Source s;
    s.id = id;
    s.name = name.empty() ? "name of " + id : name;
    s.kind = std::move(kind);
    s.status = connected ? store::SourceStatus::Connected : store::SourceStatus::Disconnected;
    s.is_default = is_default;
    return s;
}

// `seq` gives the slot's place among the project's slots, whatever order they are passed in.
// `bound` is a source the slot already has before the bindings are computed.
store::ProjectSource slot(std::string id, std::string seq, store::SourceKind kind,
                          std::vector<std::string> affinities = {}, std::optional<std::string> bound = {}) {
    store::ProjectSource s;
    s.id = std::move(id);
    s.seq = store::LSeq{std::move(seq)};
    s.kind = std::move(kind);
    s.preferred_source_affinities = std::move(affinities);
    s.binded_source = std::move(bound);
    return s;
}

struct World {
    store::Root root = store::default_root();

    World& with(store::Source s) {
        // The id is copied out first, so the map's key does not depend on a source that is being
        // moved from in the same call.
        std::string id = s.id;
        root.app.sources.insert_or_assign(std::move(id), std::move(s));
        return *this;
    }
    World& project(const std::string& id, std::vector<store::ProjectSource> slots) {
        store::Project p = store::default_project();
        p.id = id;
        // The default project's own slots are removed, so only those the case names can take a
        // source.
        p.sources = {};
        for (auto& s : slots) {
            std::string key = s.id;
            p.sources.insert_or_assign(std::move(key), std::move(s));
        }
        root.projects.insert_or_assign(id, std::move(p));
        return *this;
    }
    World& remember(store::SourceKind kind, std::vector<std::string> affinities) {
        // Entries are kept in the order of the calls, which matters: the slots of a kind are
        // matched to that kind's entries by position.
        root.app.activity.latest_project_sources_configs.push_back({std::move(kind), std::move(affinities)});
        return *this;
    }
    // at() throws for a project without an entry, so a missing project cannot pass for one with no
    // bindings.
    Bound bindings(const std::string& project = "p") const { return compute_auto_source_bindings(root).at(project); }
};

TEST(SourceBinding, BindingKeys) {
    EXPECT_EQ(binding_keys(source("cam", kCamera)), (std::vector<std::string>{"cam", "name of cam"}));
    EXPECT_EQ(binding_keys(source("mic", kMic)), (std::vector<std::string>{"mic", "name of mic"}));
    // A window has no id among its keys, only its name, whereas cameras and microphones give the
    // id first and then the name.
    EXPECT_EQ(binding_keys(source("win", kWindow)), (std::vector<std::string>{"name of win"}));
}

TEST(SourceBinding, Cases) {
    struct Case {
        const char* name;
        World world;
        Bound expected;
    };
    std::vector<Case> cases;
    cases.push_back({"the default camera wins 200 to 100",
                     World().with(source("other", kCamera)).with(source("def", kCamera, true)).project("p", {slot("g", "A", kCamera)}),
                     {{"g", "def"}}});
    // Being the default and being named in the slot's affinities would both speak for this source,
    // yet the slot stays empty: connection is a condition, not part of the score.
    cases.push_back({"a disconnected source is never bound, even named in the affinities",
                     World().with(source("gone", kCamera, true, false)).project("p", {slot("g", "A", kCamera, {"gone"})}),
                     {}});
    cases.push_back({"a display slot takes a display before a window",
                     World().with(source("win", kWindow)).with(source("disp", kDisplay)).project("p", {slot("g", "A", kDisplay)}),
                     {{"g", "disp"}}});
    cases.push_back({"a window when it is the only screen",
                     World().with(source("win", kWindow)).project("p", {slot("g", "A", kDisplay)}),
                     {{"g", "win"}}});
    // The slots are passed in reverse, so the result has to come from the sequence, "A" before
    // "B". The camera is used up by the first slot and the second gets nothing.
    cases.push_back({"two camera slots and one camera: the first by sequence",
                     World().with(source("cam", kCamera)).project("p", {slot("second", "B", kCamera), slot("first", "A", kCamera)}),
                     {{"first", "cam"}}});
    cases.push_back({"bound slot A fills taken before slot B",
                     World().with(source("c1", kCamera)).with(source("c2", kCamera))
                         .project("p", {slot("a", "A", kCamera, {}, "c1"), slot("b", "B", kCamera)}),
                     {}});
    // The camera is connected and the default, but there is no fallback to another kind, so the
    // slot stays empty.
    cases.push_back({"a microphone is never bound to a camera or a screen",
                     World().with(source("cam", kCamera, true)).with(source("disp", kDisplay)).project("p", {slot("m", "A", kMic)}),
                     {}});
    // Each key found in the affinities adds 1000 to the base of 100, or 200 for a default device:
    // "mine" has 2000 + 100 against 200.
    cases.push_back({"id plus name scores 2000 and beats the default device",
                     World().with(source("def", kCamera, true)).with(source("mine", kCamera, false, true, "My Cam"))
                         .project("p", {slot("g", "A", kCamera, {"mine", "My Cam"})}),
                     {{"g", "mine"}}});
    // 2000 + 100 against 1000 + 200: both keys count, not only the first one found.
    cases.push_back({"id plus name beats the default device matched by id alone",
                     World().with(source("def", kCamera, true)).with(source("mine", kCamera, false, true, "My Cam"))
                         .project("p", {slot("g", "A", kCamera, {"def", "mine", "My Cam"})}),
                     {{"g", "mine"}}});
    // The affinities hold the id of one display and the name of the other. If ids counted for
    // screens, both would match once; since they do not, only "Left" matches, and "d1" wins.
    cases.push_back({"a screen matches by name only",
                     World().with(source("d1", kDisplay, false, true, "Left")).with(source("d2", kDisplay, false, true, "Right"))
                         .project("p", {slot("g", "A", kDisplay, {"d2", "Left"})}),
                     {{"g", "d1"}}});
    // Positions are counted within a kind, so the microphone entry and the microphone slot do not
    // shift the cameras: "cam1" takes the first camera entry, "c2", and "cam2" the second, "c1".
    // The microphone slot gets no binding because the world has no microphone.
    cases.push_back({"the second camera slot inherits the second remembered camera entry",
                     World().with(source("c1", kCamera)).with(source("c2", kCamera))
                         .remember(kMic, {"mic"}).remember(kCamera, {"c2"}).remember(kCamera, {"c1"})
                         .project("p", {slot("mic", "A", kMic), slot("cam1", "B", kCamera), slot("cam2", "C", kCamera)}),
                     {{"cam1", "c2"}, {"cam2", "c1"}}});
    // The remembered entry names "c1", but it is not used for a slot that has a list of its own.
    cases.push_back({"own affinities hold over remembered ones",
                     World().with(source("c1", kCamera)).with(source("c2", kCamera)).remember(kCamera, {"c1"})
                         .project("p", {slot("g", "A", kCamera, {"c2"})}),
                     {{"g", "c2"}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.world.bindings(), c.expected);
    }
}

TEST(SourceBinding, EveryProjectHasAnEntry) {
    World w;
    // "q" has no slots, and "r" has a microphone slot but no microphone to fill it. Both must
    // still appear, each with an empty map. That "p" uses the camera does not matter to them.
    w.with(source("cam", kCamera)).project("p", {slot("g", "A", kCamera)}).project("q", {}).project("r", {slot("m", "A", kMic)});
    const AutoSourceBindings got = compute_auto_source_bindings(w.root);
    EXPECT_EQ(got, (AutoSourceBindings{{"p", {{"g", "cam"}}}, {"q", {}}, {"r", {}}}));
}

}  // namespace
