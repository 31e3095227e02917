// The model through the JSON engine: round trips of every node and patch, the patch wire
// form, scopes, expected-type texts, and the debug text of state records.

#include "node_list.hpp"
#include "random_model.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
namespace json = quenda::json;
using model_test::Random;

// Sends a value through both readers, the text parser and the value tree, since either could fail
// where the other succeeds. A failed ASSERT returns from this helper alone, so the caller's loops
// carry on with the next value.
template <class T>
void round_trip(const T& value) {
    const std::string text = json::to_text(value);
    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text) << from_text.error().message() << "\n" << text;
    ASSERT_EQ(*from_text, value) << text;
    auto from_value = json::from_value<T>(json::to_value(value));
    ASSERT_TRUE(from_value) << from_value.error().message() << "\n" << text;
    ASSERT_EQ(*from_value, value) << text;
}

TEST(Json, EveryNodeAndPatchRoundTripsThroughTextAndValue) {
    Random r(7);
    // The second argument is there for its type: it names a node and the patch that belongs to it,
    // so one body covers each pair in the list.
    model_test::for_each_node([&](auto, auto types) {
        using T = decltype(types);
        // The helper does not know which node it was called for, so the name is added to the
        // failure output here.
        SCOPED_TRACE(std::string(json::detail::desc_of<typename T::Node>()->name));
        for (int i = 0; i < 40; ++i) {
            round_trip(r.value<typename T::Node>());
            round_trip(r.value<typename T::Patch>());
        }
    });
    // These are not node and patch pairs of the list, so they get a loop of their own.
    for (int i = 0; i < 100; ++i) {
        round_trip(r.value<GenericPatch>());
        round_trip(r.value<Scope>());
        round_trip(r.value<RichText>());
    }
}

// Goes through the value tree before writing text, so the expectations below cover the conversion
// to a value as well as the writer.
std::string value_text(const auto& v) { return json::to_text(json::to_value(v)); }

TEST(Json, PatchWireForm) {
    TakePatch take;
    // Fills the outer optional with an empty inner one, which means "set the name to null".
    // Assigning std::nullopt would reset the outer optional instead, and the patch would leave the
    // name alone.
    take.name.emplace(std::nullopt);
    take.clips_mremove = {"c1"};
    // Only what carries something, the tag first, a cleared field as null.
    EXPECT_EQ(value_text(PatchKind{take}), R"({"__patch_kind":"Take","clips_mremove":["c1"],"name":null})");
    EXPECT_EQ(value_text(PatchKind{ClipPatch{}}), R"({"__patch_kind":"Clip"})");

    ProjectPatch whole_empty;
    // Replacing the map with an empty one is a real change, so the key is written as {}. The
    // untouched patch below writes the tag alone, and the two must stay distinguishable on the
    // wire.
    whole_empty.scenes = quenda::store_core::Map<Scene>{};
    EXPECT_EQ(value_text(PatchKind{whole_empty}), R"({"__patch_kind":"Project","scenes":{}})");
    EXPECT_EQ(value_text(PatchKind{ProjectPatch{}}), R"({"__patch_kind":"Project"})");

    CapturePatch insert;
    // An insertion is a pair of index and value, written as a two-element array: "a1" goes in at
    // index 0.
    insert.ready_sources_linsert = {{0, "a1"}};
    EXPECT_EQ(value_text(PatchKind{insert}), R"({"__patch_kind":"Capture","ready_sources_linsert":[[0,"a1"]]})");

    struct ReadCase {
        const char* text;
        bool ok;
        // Compared just when ok is true; for a refused text it stays at its default.
        ClipPatch expected;
    };
    ClipPatch cleared;
    cleared.duration.emplace(std::nullopt);
    // The same null means two things here: for the nullable duration it is a command to clear the
    // field, and for the plain media it is the same as leaving the key out. The tag may stand
    // anywhere in the object, and an unknown key is passed over whatever its value, while a known
    // key with the wrong type is refused.
    const std::vector<ReadCase> reads = {
        {R"({"__patch_kind":"Clip","duration":null})", true, cleared},
        {R"({"__patch_kind":"Clip"})", true, {}},
        {R"({"__patch_kind":"Clip","media":null})", true, {}},  // a plain member given null is unset
        {R"({"duration":null,"__patch_kind":"Clip"})", true, cleared},
        {R"({"__patch_kind":"Clip","media":[1,2],"unknown":{}})", false, {}},  // "media" is a string member
        {R"({"__patch_kind":"Clip","other":[1,2]})", true, {}},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.text);
        auto read = json::from_text<PatchKind>(c.text);
        ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message());
        if (c.ok) {
            EXPECT_EQ(*read, PatchKind{c.expected});
        }
    }
    // The store as a whole has no patch kind of its own, so this tag is rejected by name.
    auto store = json::from_text<PatchKind>(R"({"__patch_kind":"Store"})");
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().message().find("unknown variant `Store`"), std::string::npos) << store.error().message();
    // The list operations are plain lists and not optionals, so null is an error for them, unlike
    // for the media field above.
    auto null_ops = json::from_text<PatchKind>(R"({"__patch_kind":"Take","clips_mremove":null})");
    EXPECT_FALSE(null_ops);
}

TEST(Json, ScopeForm) {
    // The keys are shuffled and the tag is in the middle, to show that reading does not depend on
    // order. Writing puts the tag first and then the fields as declared.
    auto clip = json::from_text<Scope>(R"({"clip_id":"c","project_id":"p","kind":"Clip","take_id":"t","scene_id":"s"})");
    ASSERT_TRUE(clip) << clip.error().message();
    // The inner parentheses are needed because the preprocessor does not treat braces as grouping:
    // without them the commas between the ids would split the macro's arguments.
    EXPECT_EQ(*clip, Scope{(ClipScope{"s", "t", "p", "c"})});
    EXPECT_EQ(json::to_text(*clip), R"({"kind":"Clip","scene_id":"s","take_id":"t","project_id":"p","clip_id":"c"})");
    EXPECT_EQ(json::to_text(Scope{RootScope{}}), R"({"kind":"Root"})");
    // The app scope has no fields, so the extra project id is ignored and lost.
    auto app = json::from_text<Scope>(R"({"kind":"App","project_id":"p"})");
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, Scope{AppScope{}});
    // A scope can also be read from an array, with the tag first and then the fields by position,
    // here the project and then the scene.
    auto scene = json::from_text<Scope>(R"(["Scene","p","s"])");
    ASSERT_TRUE(scene) << scene.error().message();
    EXPECT_EQ(*scene, Scope{(SceneScope{"p", "s"})});
    auto missing = json::from_text<Scope>(R"({"kind":"Take","project_id":"p"})");
    ASSERT_FALSE(missing);
    // Both the scene and the take id are absent; the error names the scene, which is declared
    // first.
    EXPECT_NE(missing.error().message().find("missing field `scene_id`"), std::string::npos)
        << missing.error().message();
}

// Buffered content may name a variant by its position, and the unknown-variant error lists
// the names in declaration order: both show the order on the wire.
TEST(Json, VariantPositionsOnTheWire) {
    // EXPECT is used because the lambda returns a value, and a failing ASSERT can return only from
    // a void function.
    auto read = [](const char* text) {
        auto content = json::parse_content(text);
        EXPECT_TRUE(content);
        return json::from_content<SourceKind>(std::move(*content));
    };
    // Positions count from zero in the order Camera, Microphone, Screen, so 1 is the microphone
    // and 2 below is the screen. Reordering the variants would change what such input means.
    auto microphone = read("[1]");
    ASSERT_TRUE(microphone) << microphone.error().message();
    EXPECT_EQ(*microphone, SourceKind{SourceKind::Microphone{}});
    // The number may also stand as the tag of an object, with the fields still given by name.
    auto screen = read(R"({"kind":2,"is_window":true})");
    ASSERT_TRUE(screen) << screen.error().message();
    EXPECT_EQ(*screen, SourceKind{SourceKind::Screen{true}});
    auto unknown = json::from_text<SourceKind>(R"({"kind":"Window"})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("expected one of `Camera`, `Microphone`, `Screen`"), std::string::npos)
        << unknown.error().message();

    // Position 0 picks the variant, and the empty list is the value of its field.
    auto custom = json::parse_content(R"([0,[]])");
    ASSERT_TRUE(custom);
    auto layout = json::from_content<LayoutKind>(std::move(*custom));
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_TRUE(layout->is<LayoutKind::Custom>());
}

TEST(Json, RecordsWriteEveryKeyInDeclarationOrder) {
    // State records write an absent optional as null, unlike patches, which leave unset fields
    // out.
    EXPECT_EQ(json::to_text(CaptureError{CaptureErrorCategory::Other{"m"}, std::nullopt}),
              R"({"category":{"kind":"Other","message":"m"},"source_id":null})");
    EXPECT_EQ(json::to_text(SourceKind{SourceKind::Screen{true}}), R"({"kind":"Screen","is_window":true})");
    EXPECT_EQ(json::to_text(ExportVideoDialog{}), "{}");
    EXPECT_EQ(json::to_text(LSeq{"O!x"}), R"("O!x")");
    // JSON has no form for infinity, so the number is written as null.
    EXPECT_EQ(json::to_text(MediaStatus{MediaStatus::Recovering{std::numeric_limits<double>::infinity()}}),
              R"({"kind":"Recovering","progress":null})");
    // The unset marks of a text node are written too, as null next to the true one.
    EXPECT_EQ(json::to_text(BlockNode{HeadingNode{2, {InlineNode{TextNode{.text = "T", .bold = true}}}}}),
              R"({"type":"heading","level":2,"content":[{"type":"text","text":"T","bold":true,"italic":null,"code":null,"strike":null}]})");
    EXPECT_EQ(json::to_text(RichText{}), R"({"selection":null,"content":[]})");
}

TEST(Json, ExpectedTypeTexts) {
    struct Case {
        std::string error;
        const char* expected;
    };
    // An unexpected success becomes a text of its own, so it fails the search below with a
    // readable message and no error is read from a good result.
    auto error_of = [](auto result) { return result ? std::string("(no error)") : result.error().message(); };
    // Each input is wrong in type or too short, and the error must name what was expected. The
    // element count is that of the declared fields and leaves out the tag of a variant: the
    // gradient got one colour after its tag, and the text asks for 2 elements.
    const std::vector<Case> cases = {
        {error_of(json::from_text<Windows>("[]")), "struct Windows with 1 element"},
        {error_of(json::from_text<ProjectLoadingSession>(R"(["x"])")), "struct ProjectLoadingSession with 2 elements"},
        {error_of(json::from_text<Wallpaper>("1")), "struct Wallpaper"},
        {error_of(json::from_text<SettingsPatch>("true")), "struct SettingsPatch"},
        {error_of(json::from_text<LayoutKind>("1")), "internally tagged enum LayoutKind"},
        {error_of(json::from_text<Scope>("1")), "internally tagged enum Scope"},
        {error_of(json::from_text<MediaStatus>(R"({"kind":"Recovering","progress":"x"})")), "f64"},
        {error_of(json::from_text<LSeq>("1")), "expected a string"},
        {error_of(json::from_text<MediaStatus>(R"(["Recovering"])")), "struct variant MediaStatus::Recovering with 1 element"},
        {error_of(json::from_text<BackgroundKind>(R"(["Gradient",{"r":1,"g":2,"b":3}])")),
         "struct variant BackgroundKind::Gradient with 2 elements"},
        {error_of(json::from_text<ClipScope>(R"(["s","t"])")), "struct ClipScope with 4 elements"},
    };
    for (const auto& c : cases) {
        // The expected text is searched for inside the message, so the wording around it may vary.
        EXPECT_NE(c.error.find(c.expected), std::string::npos) << c.error << " / " << c.expected;
    }
}

TEST(DebugText, StateRecordsAndValues) {
    struct Case {
        std::string text;
        const char* expected;
    };
    Recorder recorder;
    recorder.status = RecorderStatus::Paused{10.0};
    RecorderPatch clear_take;
    // Sets the field to null, which prints as Some(None). The fields this patch does not touch
    // print as None, so the debug text keeps the two apart.
    clear_take.active_take.emplace(std::nullopt);
    SceneTimelinePatch remove_segment;
    remove_segment.segments_mremove = {"g1"};
    CapturePatch insert;
    insert.ready_sources_linsert = {{0, "a1"}};
    Take with_clips{.id = "t"};
    // "c2" goes in before "c1" on purpose: the expected text lists them in that order, so printing
    // sorted by id would fail.
    with_clips.clips.insert("c2", Clip{.id = "c2", .media = "m"});
    with_clips.clips.insert("c1", Clip{.id = "c1", .media = "m", .media_track = MediaTrack::Audio});
    // A variant without fields prints as its bare name, one with fields as a braced list, and a
    // scope as its variant name around the scope's struct. Whole floats keep their ".0", while
    // 1e-5 and 1e16 print with an exponent. In strings the double quote, the backslash, the line
    // break and the control character 0x7f are escaped, but the apostrophe and the accented letter
    // are not. Unlike the patch's JSON form, its debug text lists all fields, set or not.
    const std::vector<Case> cases = {
        {json::debug_text(MediaStatus{MediaStatus::Ready{}}), "Ready"},
        {json::debug_text(MediaStatus{MediaStatus::Recovering{0.5}}), "Recovering { progress: 0.5 }"},
        {json::debug_text(SourceKind{SourceKind::Screen{false}}), "Screen { is_window: false }"},
        {json::debug_text(SourceKind{}), "Camera"},
        {json::debug_text(RecentProjectsStatus{RecentProjectsStatus::Error{"disk"}}), R"(Error { error: "disk" })"},
        {json::debug_text(ActiveScreen{ActiveScreen::Settings{SettingsTab::General, std::nullopt}}),
         "Settings { tab: General, focused_setting_id: None }"},
        {json::debug_text(CaptureErrorCategory{CaptureErrorCategory::SCKTimeout{}}), "SCKTimeout"},
        {json::debug_text(ExportTimelineFormat::DaVinciXML), "DaVinciXML"},
        {json::debug_text(VideoEncoderKind::HardwareLegacy), "HardwareLegacy"},
        {json::debug_text(Scope{RootScope{}}), "Root(RootScope)"},
        {json::debug_text(Scope{AccountScope{}}), "Account(AccountScope)"},
        {json::debug_text(Scope{ProjectScope{"p1"}}), R"(Project(ProjectScope { project_id: "p1" }))"},
        {json::debug_text(Scope{ClipScope{"s1", "t1", "p1", "c1"}}),
         R"(Clip(ClipScope { scene_id: "s1", take_id: "t1", project_id: "p1", clip_id: "c1" }))"},
        {json::debug_text(TeleprompterPatch{}), "TeleprompterPatch { font_size: None }"},
        {json::debug_text(PatchKind{TeleprompterPatch{}}), "Teleprompter(TeleprompterPatch { font_size: None })"},
        {json::debug_text(clear_take),
         "RecorderPatch { status: None, active_target: None, active_take: Some(None), main_preview_source: None, "
         "countdown: None }"},
        {json::debug_text(remove_segment), R"(SceneTimelinePatch { segments: None, segments_minsert: {}, segments_mremove: ["g1"] })"},
        {json::debug_text(insert),
         R"(CapturePatch { ready_sources_linsert: [(0, "a1")], ready_sources_lremove: [], ready_sources_lappend: [], ready_sources: None, errors_linsert: [], errors_lremove: [], errors_lappend: [], errors: None, sync_adjustments_linsert: [], sync_adjustments_lremove: [], sync_adjustments_lappend: [], sync_adjustments: None })"},
        {json::debug_text(Teleprompter{32.0}), "Teleprompter { font_size: 32.0 }"},
        {json::debug_text(Windows{}), "Windows { teleprompter_window: None }"},
        {json::debug_text(Take{.id = "t"}), R"(Take { id: "t", name: None, started_at: 0.0, ended_at: None, clips: {} })"},
        // A map prints in its own order, the id quoted.
        {json::debug_text(with_clips),
         R"(Take { id: "t", name: None, started_at: 0.0, ended_at: None, clips: {"c2": Clip { id: "c2", media: "m", )"
         R"(media_track: None, start_offset: 0.0, duration: None }, "c1": Clip { id: "c1", media: "m", )"
         R"(media_track: Some(Audio), start_offset: 0.0, duration: None }} })"},
        {json::debug_text(recorder),
         "Recorder { status: Paused { time: 10.0 }, active_target: None, active_take: None, main_preview_source: None, "
         "countdown: None }"},
        {json::debug_text(LSeq{"a"}), R"(LSeq("a"))"},
        {json::debug_text(WizardDialog{}), "WizardDialog"},
        {json::debug_text(TimelineRange{TimelinePosition::Absolute{1e-5}, TimelinePosition::Relative{"s", 1e16},
                                        "it's"}),
         R"(TimelineRange { start: Absolute { project_time: 1e-5 }, end: Relative { scene_id: "s", scene_time: 1e16 }, source: Some("it's") })"},
        {json::debug_text(TextNode{.text = "q\"b\\n\nd\x7f é"}),
         R"(TextNode { text: Some("q\"b\\n\nd\u{7f} é"), bold: None, italic: None, code: None, strike: None })"},
        {json::debug_text(GenericCommand{.kind = CommandKind::RequestUndo{}, .transaction = 3u, .source_window = 1u}),
         "GenericCommand { kind: RequestUndo, scope: None, transaction: Some(3), interaction: None, source_window: "
         "Some(1) }"},
    };
    // The cases carry no names, since a failure prints both texts and the type name in them tells
    // which case it was.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// In the pretty style each nested level adds four spaces and each item ends with a comma,
// including the last.
TEST(DebugText, MultiLineLayout) {
    EXPECT_EQ(json::debug_text(MediaStatus{MediaStatus::Recovering{0.5}}, json::DebugStyle::Pretty),
              "Recovering {\n    progress: 0.5,\n}");
    EXPECT_EQ(json::debug_text(Scope{ProjectScope{"p"}}, json::DebugStyle::Pretty),
              "Project(\n    ProjectScope {\n        project_id: \"p\",\n    },\n)");
    EXPECT_EQ(json::debug_text(RecoveryDialog{{"a", "b"}}, json::DebugStyle::Pretty),
              "RecoveryDialog {\n    medias: [\n        \"a\",\n        \"b\",\n    ],\n}");
    // An empty list stays on one line as [], and the empty map further down as {}, with no break
    // between the brackets.
    EXPECT_EQ(json::debug_text(RecoveryDialog{}, json::DebugStyle::Pretty), "RecoveryDialog {\n    medias: [],\n}");
    // Some() is laid out like any other wrapper, with its content on a line of its own, one level
    // deeper.
    EXPECT_EQ(json::debug_text(LogsDialog{"s"}, json::DebugStyle::Pretty),
              "LogsDialog {\n    session_id: Some(\n        \"s\",\n    ),\n}");
    SceneTimeline timeline;
    // Nothing but the id is given, so the text below also pins the segment's defaults, among them
    // a video clip kind with empty ids. A changed default or a new field will show up here.
    timeline.segments.insert("g", SceneTimelineSegment{.id = "g"});
    EXPECT_EQ(json::debug_text(SceneTimeline{}, json::DebugStyle::Pretty), "SceneTimeline {\n    segments: {},\n}");
    EXPECT_EQ(json::debug_text(timeline, json::DebugStyle::Pretty),
              "SceneTimeline {\n"
              "    segments: {\n"
              "        \"g\": SceneTimelineSegment {\n"
              "            id: \"g\",\n"
              "            start: 0.0,\n"
              "            duration: 0.0,\n"
              "            kind: VideoClip {\n"
              "                scene_id: \"\",\n"
              "                take_id: \"\",\n"
              "                clip_id: \"\",\n"
              "                clip_start: 0.0,\n"
              "                collapse_group_id: None,\n"
              "                content_kind: None,\n"
              "                mirrored: None,\n"
              "            },\n"
              "            edited: false,\n"
              "            group: None,\n"
              "            order: 0,\n"
              "            created_at: 0.0,\n"
              "        },\n"
              "    },\n"
              "}");
}

}  // namespace
