// The task values on their routes: tagged text and Values, the registries, digests
// against b3sum, labels, the kinds table and the checked conversions.

#include "bench_project.hpp"
#include "tasks/import_media/import_media.hpp"
#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"
#include "util/directory.hpp"

#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/task/digest.hpp>
#include <quenda/task/worker_messages.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/tasks_describe.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenda::tasks {
namespace {

using namespace quenda::store;
using task::TaskArgs;
using task::TaskResult;
using task::TaskUpdate;

// Registers the task types once, before the first test of the suite reads or writes a tagged
// value. What the tests share is that registry and the static tables of kinds, which they look up
// but do not change; requests, folders and runtimes are built inside each test, so the tests can
// run in any order. The text tests go through the registry's `type` tags, the digest and label
// tests go through a kind found by name, and the last ones call the kind's own functions for held
// runs and leftovers.
class TaskValues : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_task_types(); }
};

// Gives the digest an independent tool computes, so the expected values below do not come from the
// code under test. The unnamed stream dies at the end of its statement, which flushes and closes
// the file before the child reads it. With no names the output is the digest and a newline; 64 hex
// digits are the 32 bytes of a BLAKE3 digest. A failed child is recorded by the check but does not
// stop here: the text returned is then too short to match.
std::string b3sum(const std::string& bytes) {
    testing::TempDir dir;
    std::ofstream(dir / "in", std::ios::binary) << bytes;
    const auto out = testing::run_child({"/usr/bin/b3sum", "--no-names", (dir / "in").string()});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out.substr(0, 64);
}

// The id `p1` is the project label the Labels test expects for an export, and the name `Demo`
// differs from it, so a label taken from the name would show.
Project small_project() { return bench::with_bench_scenes(Project{.id = "p1", .name = "Demo"}, 2); }

ImportMediaTaskArgs import_args() { return {"p1", "/in/a.mp4", "/data/a.mp4"}; }

TEST_F(TaskValues, RegistriesHoldTheFortyNames) {
    // The tag is passed only for its type: each family is an empty argument that picks the
    // registry whose names are listed, each name between backticks as in the error messages.
    auto names_of = [](auto family_tag) {
        using F = decltype(family_tag);
        return json::detail::family_names<F>();
    };
    const std::string args = names_of(task::TaskArgsFamily{});
    const std::string results = names_of(task::TaskResultFamily{});
    const std::string updates = names_of(task::TaskUpdateFamily{});
    // The backticks are part of what is searched for, so a name that is merely the start or end of
    // a longer one does not count as found.
    for (const TaskKind& k : task_kinds()) {
        EXPECT_NE(args.find("`" + std::string(k.args_type) + "`"), std::string::npos) << k.name;
        EXPECT_NE(results.find("`" + std::string(k.result_type) + "`"), std::string::npos) << k.name;
        EXPECT_NE(updates.find("`" + std::string(k.update_type) + "`"), std::string::npos) << k.name;
    }
    EXPECT_NE(updates.find("`VoidTaskUpdate`"), std::string::npos);
    // Two backticks a name: 13 argument types and 13 result types give 26 each, and the update
    // types give 28, for the 13 of the kinds and `VoidTaskUpdate`. That makes the forty names. The
    // searches above prove that the expected names are there; these counts prove that nothing else
    // is.
    EXPECT_EQ(std::count(args.begin(), args.end(), '`'), 26);
    EXPECT_EQ(std::count(results.begin(), results.end(), '`'), 26);
    EXPECT_EQ(std::count(updates.begin(), updates.end(), '`'), 28);

    // A kind's name is not a tag: the tag is the type's name. The refusal must carry the same list
    // that the registry gives, so the message cannot drift from what is registered.
    auto kind_name = json::from_text<TaskArgs>(R"({"type": "export_video"})");
    ASSERT_FALSE(kind_name.has_value());
    EXPECT_THAT(kind_name.error().message(), ::testing::HasSubstr("unknown variant `export_video`, expected one of"));
    EXPECT_THAT(kind_name.error().message(), ::testing::HasSubstr(args));

    // The three families keep registries apart. `DiskStats` is a result's tag, so the same text
    // that reads as a result is unknown among the arguments and the updates.
    EXPECT_TRUE(json::from_text<TaskResult>(R"({"type": "DiskStats", "entries": []})").has_value());
    EXPECT_FALSE(json::from_text<TaskArgs>(R"({"type": "DiskStats", "entries": []})").has_value());
    EXPECT_FALSE(json::from_text<TaskUpdate>(R"({"type": "DiskStats", "entries": []})").has_value());
}

// A kind that reports no progress still has its update type registered, but no value of that type
// exists, so its tag is known and yet nothing can be read under it. Seven kinds are left after the
// skips, `dev_export_render_timeline` among them since its name starts with `dev_`; three texts
// for each on two routes make 42 refusals.
TEST_F(TaskValues, VariantlessUpdatesRefuseEveryValue) {
    for (const TaskKind& k : task_kinds()) {
        const std::string t = std::string(k.update_type);
        if (k.name == "import_media" || k.name == "recover_media" || k.name == "transcribe_media" ||
            k.name.starts_with("export_"))
            continue;
        // The tag alone, then the two shapes that progress takes in the kinds that do have it: a
        // bare number, as a recovery's, and a record, as an import's. With the second one the text
        // is the type's tag followed by `"Progress": 1.0`.
        for (const char* rest : {"", R"(, "Progress": 1.0)", R"(, "Progress": {"percentage": 1.0})"}) {
            const std::string text = R"({"type": ")" + t + "\"" + rest + "}";
            EXPECT_FALSE(json::from_text<TaskUpdate>(text).has_value()) << text;
            EXPECT_FALSE(json::from_value<TaskUpdate>(json::parse(text).value()).has_value()) << text;
        }
    }
    // The contrast to the loop: `VoidTaskUpdate` has one value, and its tag is all that is needed
    // to write it.
    EXPECT_TRUE(json::from_text<TaskUpdate>(R"({"type": "VoidTaskUpdate"})").has_value());
}

// Takes a value through text and through a Value and compares what comes back. The type is deduced
// from the argument, so callers that mean the tagged form must pass the family type
// (`TaskArgs(...)`), not the concrete one, which is written without a tag. With no expected text
// the written form is not checked, only that it reads back. A failed ASSERT leaves this helper
// alone; the calling test goes on to its next value.
template <class T>
void expect_round_trip(const T& value, const std::string& expected_text = {}) {
    const std::string text = json::to_text(value);
    if (!expected_text.empty()) {
        EXPECT_EQ(text, expected_text);
    }
    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error().message();
    EXPECT_EQ(*from_text, value) << text;
    // The second route does not go through text: a Value orders its members by name, so here the
    // tag can come after members that it decides how to read.
    auto from_value = json::from_value<T>(json::to_value(value));
    ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, value) << text;
}

// One value for each of the 13 argument and 13 result types, and seven updates. The other seven
// update types have no value to send round; the test above covers them.
TEST_F(TaskValues, EveryRegisteredTypeRoundTrips) {
    const Project project = small_project();
    const TaskArgs args[] = {
        CheckPermissionsTaskArgs{},
        RequestPermissionsTaskArgs::Camera,
        ReadDiskStatsTaskArgs{{"/a", "/b"}},
        import_args(),
        RecoverMediaTaskArgs{"p1", "/r.mp4"},
        TranscribeMediaTaskArgs{"p1", "/m.mp4", "/w.bin", "/v.onnx"},
        ComputeThumbnailTaskArgs{"p1", "/t.mp4", 1.5},
        ComputeWaveformTaskArgs{"p1", "/t.mp4", 25.0F},
        SourceThumbnailTaskArgs{"screen:1"},
        ExportVideoTaskArgs{project, "/o.mp4", VideoEncoderKind::HardwareLegacy, 1.5, 30},
        ExportTimelineTaskArgs{project, "/out"},
        ExportRecordingsTaskArgs{project, "/out", ExportRecordingsOptions{true}, VideoEncoderKind::Hardware},
        DevExportRenderTimelineTaskArgs{project, "/o.mp4"},
    };
    for (const TaskArgs& a : args) expect_round_trip(a);
    // Numbers such as 0.9 have no exact binary form, so the equality after the text route also
    // asks that enough digits are written to read the same number again.
    const TaskResult results[] = {
        CheckPermissionsTaskResult{true, false, true, false},
        RequestPermissionsTaskResult{true},
        DiskStatsTaskResult{{DiskStatsTaskEntry{"/", 100, 40}}},
        ImportMediaTaskResult{"/a.mp4", {MediaTrack::Video, MediaTrack::Audio}, 2.5, MediaAudioStats{-14, 0.9, -10}},
        RecoverMediaTaskResult{3.25},
        TranscribeMediaTaskResult{Transcription{{TranscriptionSegment{{TranscriptionToken{"hi", 0, 0.5}}}}}},
        ComputeThumbnailTaskResult{Thumbnail{ThumbnailFormat::Jpeg, {0xFF, 0xD8, 0}, 4, 3}},
        ComputeWaveformTaskResult{{0, 128, 255}},
        SourceThumbnailTaskResult{{1, 2}},
        ExportVideoTaskResult{},
        ExportTimelineTaskResult{"/out/x"},
        ExportRecordingsTaskResult{"/out/y"},
        DevExportRenderTimelineTaskResult{},
    };
    for (const TaskResult& r : results) expect_round_trip(r);
    const TaskUpdate updates[] = {
        ImportMediaTaskUpdate{ImportMediaTaskUpdate::Progress{40.0F}},
        RecoverMediaTaskUpdate{0.5F},
        TranscribeMediaTaskUpdate{TranscribeMediaTaskUpdate::Progress{12.5F}},
        ExportVideoTaskUpdate{ExportVideoTaskUpdate::Progress{1.0, 4.0}},
        ExportTimelineTaskUpdate{ExportTimelineTaskUpdate::Progress{50.0}},
        ExportRecordingsTaskUpdate{ExportRecordingsTaskUpdate::Progress{75.0}},
        task::VoidTaskUpdate{},
    };
    for (const TaskUpdate& u : updates) expect_round_trip(u);
}

// Pins the exact text of each shape, which is what another process or a stored payload has to
// match, and then the readings that are looser or stricter than that text. A type without fields
// is its tag alone, and a struct's fields stand beside the tag in declaration order.
TEST_F(TaskValues, TaggedForms) {
    expect_round_trip(TaskArgs(CheckPermissionsTaskArgs{}), R"({"type":"CheckPermissionsTaskArgs"})");
    // A choice without data becomes a member named after it that holds null, because the tagged
    // form has to be an object; outside the family the same value is the plain string `"Camera"`,
    // as the digest test shows.
    expect_round_trip(TaskArgs(RequestPermissionsTaskArgs::Camera), R"({"type":"RequestPermissionsTaskArgs","Camera":null})");
    expect_round_trip(TaskArgs(import_args()),
                      R"({"type":"ImportMediaTaskArgs","project_id":"p1","file_path":"/in/a.mp4","target_path":"/data/a.mp4"})");
    // Two forms of progress that must not be mixed: an import's is a record with a named
    // percentage, a recovery's is the number itself.
    expect_round_trip(TaskUpdate(ImportMediaTaskUpdate{ImportMediaTaskUpdate::Progress{40.0F}}),
                      R"({"type":"ImportMediaTaskUpdate","Progress":{"percentage":40.0}})");
    expect_round_trip(TaskUpdate(RecoverMediaTaskUpdate{0.5F}), R"({"type":"RecoverMediaTaskUpdate","Progress":0.5})");
    // Absent optional values are written as null and not left out, so a picture's result still
    // shows `duration` and `audio_stats`.
    expect_round_trip(TaskResult(ImportMediaTaskResult{"/a.png", {MediaTrack::Image}, std::nullopt, std::nullopt}),
                      R"({"type":"ImportMediaTaskResult","imported_path":"/a.png","tracks":[{"kind":"Image"}],)"
                      R"("duration":null,"audio_stats":null})");

    // The tag need not come first: the reader has to keep the members it meets before it until the
    // tag tells which type they belong to.
    auto camera = json::from_text<TaskArgs>(R"({"Camera": null, "type": "RequestPermissionsTaskArgs"})");
    ASSERT_TRUE(camera.has_value()) << camera.error().message();
    EXPECT_EQ(*camera, TaskArgs(RequestPermissionsTaskArgs::Camera));

    // The same 12.5 is refused for an import and accepted for a recovery: a bare number does not
    // stand in for the record, although the record's array form does, as at the end of this test.
    EXPECT_FALSE(json::from_text<TaskUpdate>(R"({"type": "ImportMediaTaskUpdate", "Progress": 12.5})").has_value());
    auto recover = json::from_text<TaskUpdate>(R"({"type": "RecoverMediaTaskUpdate", "Progress": 12.5})");
    ASSERT_TRUE(recover.has_value());
    EXPECT_EQ(*recover, TaskUpdate(RecoverMediaTaskUpdate{12.5F}));
    // The fields of the progress record must lie under `Progress`; set directly beside the tag
    // they are refused.
    EXPECT_FALSE(json::from_text<TaskUpdate>(R"({"type": "ExportVideoTaskUpdate", "time": 1.0, "total_time": 2.0})"));
    const TaskUpdate progress = ExportVideoTaskUpdate{ExportVideoTaskUpdate::Progress{1.0, 2.0}};
    EXPECT_EQ(json::from_text<TaskUpdate>(
                  R"({"Progress": {"time": 1.0, "total_time": 2.0}, "type": "ExportVideoTaskUpdate"})")
                  .value(),
              progress);
    EXPECT_EQ(json::to_text(TaskResult(ExportVideoTaskResult{})), R"({"type":"ExportVideoTaskResult"})");
    // Tags are compared with their case, so a lower first letter makes an unknown one.
    EXPECT_FALSE(json::from_text<TaskResult>(R"({"type": "exportVideoTaskResult"})").has_value());
    auto untyped = json::from_text<TaskArgs>(R"({"source_id": "s"})");
    ASSERT_FALSE(untyped.has_value());
    EXPECT_THAT(untyped.error().message(), ::testing::HasSubstr("missing field `type`"));
    // Unknown members are skipped, even for a type that has no fields of its own.
    EXPECT_EQ(json::from_text<TaskArgs>(R"({"type": "CheckPermissionsTaskArgs", "skipped": [1]})").value(),
              TaskArgs(CheckPermissionsTaskArgs{}));
    // Read as the concrete type, the arguments may be an array without a tag. Project, path,
    // encoder and multiplier are four of its five elements; the frame rate is absent, and an array
    // gets no default for an element that is not there.
    auto four = json::from_text<ExportVideoTaskArgs>("[" + json::to_text(small_project()) +
                                                     R"(, "/o", {"kind": "Hardware"}, 1.0])");
    ASSERT_FALSE(four.has_value());
    EXPECT_THAT(four.error().message(), ::testing::HasSubstr("struct ExportVideoTaskArgs with 5 elements"));
    // A progress record may come as an array.
    auto array = json::from_text<TaskUpdate>(R"({"type": "ImportMediaTaskUpdate", "Progress": [12.5]})");
    ASSERT_TRUE(array.has_value()) << array.error().message();
}

// A whole request carries its arguments in tagged form as one member. Text, Value and the array
// form of a nested project each have to lead back to the same request or to an error that names
// the inner type.
TEST_F(TaskValues, RequestInAPayload) {
    const std::string text =
        R"({"id": 7, "kind": "compute_waveform", "args": {"type": "ComputeWaveformTaskArgs", "project_id": "p",)"
        R"( "path": "/a", "pps": 10.0}, "hash": "h", "priority": "Low", "profile": "CPUBound",)"
        R"( "poisonous": false, "max_concurrency": null})";
    auto r = json::from_text<task::TaskRequest>(text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->id, 7U);
    EXPECT_EQ(r->priority, task::TaskPriority::Low);
    // This one has to stop the test: the next line dereferences the pointer, which is null when
    // the arguments hold another type.
    ASSERT_NE(r->args.get_if<ComputeWaveformTaskArgs>(), nullptr);
    EXPECT_EQ(r->args.get_if<ComputeWaveformTaskArgs>()->pps, 10.0F);
    EXPECT_EQ(json::from_text<task::TaskRequest>(json::to_text(*r)).value(), *r);

    // Built as a Value (a service payload), members come in name order, the arguments' too.
    task::TaskRequest export_request;
    export_request.id = 3;
    export_request.kind = "export_video";
    export_request.args = ExportVideoTaskArgs{small_project(), "/o.mp4", VideoEncoderKind::Hardware, 1.0, 30};
    export_request.hash = "h";
    const json::Value payload = json::to_value(export_request);
    std::vector<std::string> keys;
    // `max_concurrency` is in the list although the test did not set it, so an optional member is
    // still part of the payload.
    for (const auto& [key, value] : payload.as_object()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("args", "hash", "id", "kind", "max_concurrency", "poisonous", "priority",
                                             "profile"));
    std::vector<std::string> arg_keys;
    // In name order the tag `type` falls behind the five fields, so reading this payload back,
    // below, only works because the reader can meet the project before it knows which arguments it
    // belongs to.
    for (const auto& [key, value] : payload.as_object().find("args")->as_object()) arg_keys.push_back(key);
    EXPECT_THAT(arg_keys, ::testing::ElementsAre("fps", "output_path", "preferred_video_encoder", "project",
                                                 "resolution_multiplier", "type"));
    EXPECT_EQ(json::from_value<task::TaskRequest>(payload).value(), export_request);

    // A project in the array form (declaration order), one element short.
    json::Content project = json::parse_content(json::to_text(small_project())).value();
    json::Content::Seq elements;
    // The values are moved out and their names dropped, which turns the object into an array in
    // the order of its members. `project` is hollow afterwards and must not be used again.
    // Dropping the last of 26 elements leaves 25, the number the error has to report.
    for (auto& [key, value] : project.as_map()) elements.push_back(std::move(value));
    elements.pop_back();
    ASSERT_EQ(elements.size(), 25U);
    json::Content::Map args;
    args.emplace_back("type", json::Content::string("ExportTimelineTaskArgs"));
    args.emplace_back("project", json::Content::seq(std::move(elements)));
    args.emplace_back("output_dir", json::Content::string("/o"));
    // The Value reorders the members by name, so the project stands before the tag and is buffered
    // first. The precise length error must survive that buffering and not turn into a general
    // mismatch.
    const std::string args_text = json::to_text(json::to_value(json::Content::map(std::move(args))));
    auto short_project = json::from_text<TaskArgs>(args_text);
    ASSERT_FALSE(short_project.has_value());
    EXPECT_THAT(short_project.error().message(),
                ::testing::HasSubstr("invalid length 25, expected struct Project with 26 elements"));
}

// The limits of what a request reads: its largest id, optional members left out, null or zero, the
// array form, and the fault that is reported when the text has more than one.
TEST_F(TaskValues, RequestEdges) {
    const std::string args = R"({"type": "SourceThumbnailTaskArgs", "source_id": "s"})";
    struct Case {
        std::string text;
        const char* error;  // a fragment of the error, or null when it reads
    };
    // The first two entries are read again by index after the loop, so new cases belong further
    // down. The array form needs all 8 elements, so a last element that may be null still may not
    // be left out, while the object form accepts its absence. Several refused texts also lack
    // later members: a bad value such as id -1 is reported when it is met, before absent members
    // are looked for.
    const Case cases[] = {
        {R"({"id": 1, "kind": "k", "args": )" + args + R"(, "hash": "h", "priority": "Background",)"
         R"( "profile": "IOBound", "poisonous": true})",
         nullptr},
        {R"({"id": 18446744073709551615, "kind": "k", "args": )" + args + R"(, "hash": "h", "priority": "Low",)"
         R"( "profile": "IOBound", "poisonous": true, "max_concurrency": 0})",
         nullptr},
        {R"([1, "k", )" + args + R"(, "h", "Low", "CPUBound", false, null])", nullptr},
        {R"([1, "k", )" + args + R"(, "h", "Low", "CPUBound", false])", "struct TaskRequest with 8 elements"},
        {R"({"id": 1, "kind": "k", "args": )" + args + R"(, "hash": "h", "priority": "Low", "profile": "IOBound"})",
         "missing field `poisonous`"},
        {R"({"kind": "k", "args": )" + args + R"(, "priority": "Low", "profile": "IOBound", "poisonous": true})",
         "missing field `id`"},
        {R"({"id": -1, "kind": "k", "args": )" + args + "}", "invalid value: integer `-1`"},
        {R"({"id": 1.0, "kind": "k", "args": )" + args + "}", "invalid type: floating point `1.0`"},
        {R"({"id": 1, "kind": 2, "args": )" + args + "}", "expected a string"},
        {R"({"id": 1, "kind": "k", "args": )" + args + R"(, "hash": "h", "priority": "background"})",
         "unknown variant `background`"},
        {R"({"id": 1, "kind": "k", "args": ["SourceThumbnailTaskArgs", "s"]})",
         "invalid type: sequence, expected internally tagged enum TaskArgs"},
        {R"({"id": 1, "kind": "k", "args": {"source_id": "s"}})", "missing field `type`"},
    };
    for (const Case& c : cases) {
        auto r = json::from_text<task::TaskRequest>(c.text);
        if (c.error == nullptr) {
            // The streamed part is evaluated only when the check fails, so `error()` is not called
            // on a request that was read.
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error)) << c.text;
    }
    // A limit of 0 must stay apart from no limit at all. The id is the largest 64-bit value, 2^64
    // - 1; read by way of a double it would round up to 2^64 and not fit, so it must be taken as
    // an integer throughout.
    const auto zero = json::from_text<task::TaskRequest>(cases[1].text).value();
    EXPECT_EQ(zero.max_concurrency, std::optional<std::uint64_t>(0));
    EXPECT_EQ(zero.id, 18446744073709551615ULL);
    EXPECT_EQ(json::from_text<task::TaskRequest>(cases[0].text).value().max_concurrency, std::nullopt);
    // The family itself has no array form: the tag has to be a member of an object, even for an
    // update that is nothing but its tag.
    auto update_array = json::from_text<TaskUpdate>(R"(["VoidTaskUpdate"])");
    ASSERT_FALSE(update_array.has_value());
    EXPECT_THAT(update_array.error().message(), ::testing::HasSubstr("expected internally tagged enum TaskUpdate"));
}

// The messages between a worker and its parent, each an object with one member that names the
// message. The accepted texts show how much freedom a sender has, the refused ones where it ends.
TEST_F(TaskValues, WorkerMessages) {
    using task::TaskWorkerMainMessage;
    using task::TaskWorkerServiceMessage;
    EXPECT_EQ(json::to_text(task::TaskWorkerArgs{}), "{}");
    // The id has a type of its own, which is how the message is told apart from one that holds a
    // request.
    EXPECT_EQ(json::to_text(TaskWorkerMainMessage{task::TaskRequestId{5}}), R"({"CancelTask":5})");

    task::TaskRequest request;
    request.id = 9;
    request.kind = "import_media";
    request.args = import_args();
    // The hash is computed the way the kind does it, from the arguments just set, so the arguments
    // must be assigned first. `value()` relies on their paths being valid UTF-8.
    request.hash = find_task_kind("import_media")->request_hash(request.args).value();
    request.priority = task::TaskPriority::High;
    const TaskWorkerMainMessage main{request};
    EXPECT_EQ(json::from_value<TaskWorkerMainMessage>(json::to_value(main)).value(), main);
    EXPECT_EQ(json::from_text<TaskWorkerMainMessage>(json::to_text(main)).value(), main);

    const std::string u = R"({"type": "ExportVideoTaskUpdate", "Progress": {"time": 1.0, "total_time": 2.0}})";
    const TaskWorkerServiceMessage update{TaskWorkerServiceMessage::TaskUpdate{
        3, ExportVideoTaskUpdate{ExportVideoTaskUpdate::Progress{1.0, 2.0}}}};
    // Wraps whichever error it is given as the result of request 3; the name does not limit it to
    // the `Other` error.
    const auto other = [](task::TaskError error) {
        return TaskWorkerServiceMessage{TaskWorkerServiceMessage::TaskResult{3, std::unexpected(std::move(error))}};
    };
    struct Case {
        std::string text;
        std::optional<TaskWorkerServiceMessage> read;  // none: refused
    };
    // An error without data may be a string or an object holding null, extra members are skipped,
    // and the order of members is free. Refused are wrong case, a result that is neither `Ok` nor
    // `Err`, `Ok` without its value, an id that is negative or written as 3.0, and an absent
    // member. An update's body as an array is refused too, unlike a request's, which reads from
    // one.
    const Case cases[] = {
        {R"({"TaskResult": {"request_id": 3, "result": {"Err": {"Other": "m"}}}})", other(task::TaskError::other("m"))},
        {R"({"TaskResult": {"request_id": 3, "result": {"Err": "Cancelled"}}})", other(task::TaskError::cancelled())},
        {R"({"TaskResult": {"request_id": 3, "result": {"Err": {"Busy": null}}}})", other(task::TaskError::busy())},
        {R"({"TaskResult": {"request_id": 3, "result": {"Err": "Crashed"}, "extra": 1}})",
         other(task::TaskError::crashed())},
        {R"({"TaskResult": {"request_id": 3, "result": {"Ok": {"type": "ExportVideoTaskResult"}}}})",
         TaskWorkerServiceMessage{TaskWorkerServiceMessage::TaskResult{3, TaskResult(ExportVideoTaskResult{})}}},
        {R"({"TaskUpdate": {"request_id": 3, "update": )" + u + "}}", update},
        {R"({"TaskUpdate": {"update": )" + u + R"(, "request_id": 3}})", update},
        {R"({"TaskResult": {"request_id": 3, "result": {"Err": "busy"}}})", std::nullopt},
        {R"({"TaskResult": {"request_id": 3, "result": {"Done": 1}}})", std::nullopt},
        {R"({"TaskResult": {"request_id": 3, "result": "Ok"}})", std::nullopt},
        {R"({"TaskResult": {"request_id": -1, "result": {"Err": "Busy"}}})", std::nullopt},
        {R"({"TaskResult": {"request_id": 3.0, "result": {"Err": "Busy"}}})", std::nullopt},
        {R"({"TaskUpdate": [3, )" + u + "]}", std::nullopt},
        {R"({"TaskUpdate": {"request_id": 3}})", std::nullopt},
        {R"({"TaskUpdate": {"update": )" + u + "}}", std::nullopt},
        {R"("TaskUpdate")", std::nullopt},
    };
    for (const Case& c : cases) {
        auto from_text = json::from_text<TaskWorkerServiceMessage>(c.text);
        // Each text, the refused ones included, is well-formed JSON, so a refusal on either route
        // is about the message's shape and not its syntax.
        auto from_value = json::from_value<TaskWorkerServiceMessage>(json::parse(c.text).value());
        if (!c.read) {
            EXPECT_FALSE(from_text.has_value()) << c.text;
            EXPECT_FALSE(from_value.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error().message();
        ASSERT_TRUE(from_value.has_value()) << c.text << ": " << from_value.error().message();
        EXPECT_EQ(*from_text, *c.read) << c.text;
        EXPECT_EQ(*from_value, *c.read) << c.text;
        // What is written may differ from the text that was read (a null after `Busy`, an extra
        // member), so this compares the message after a further trip through a Value and not the
        // texts.
        EXPECT_EQ(json::from_value<TaskWorkerServiceMessage>(json::to_value(*c.read)).value(), *c.read) << c.text;
    }
    auto missing = json::from_text<TaskWorkerServiceMessage>(R"({"TaskUpdate": {"request_id": 3}})");
    EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("missing field `update`"));
    EXPECT_EQ(json::to_text(other(task::TaskError::other("m"))),
              R"({"TaskResult":{"request_id":3,"result":{"Err":{"Other":"m"}}}})");
}

// A digest is made in two steps: the concrete arguments are written as JSON without the family's
// tag and hashed, then the kind's name, a colon and that hex digest are hashed again. For
// `check_permissions` the inner text is `{}` and the outer one `check_permissions:` followed by 64
// hex digits. Changing the written form of any arguments therefore changes their requests' hashes.
TEST_F(TaskValues, DigestsAgainstB3sum) {
    const TaskKind* check = find_task_kind("check_permissions");
    ASSERT_NE(check, nullptr);
    const std::string empty = b3sum("{}");
    EXPECT_EQ(task::compute_hash(CheckPermissionsTaskArgs{}).value(), empty);
    EXPECT_EQ(check->request_hash(CheckPermissionsTaskArgs{}).value(), b3sum("check_permissions:" + empty));
    // The hashed text includes the quotes, since it is the JSON string and not the bare name.
    EXPECT_EQ(task::compute_hash(RequestPermissionsTaskArgs::Camera).value(), b3sum("\"Camera\""));

    // Holds project and path fixed so that two requests differ in the time alone.
    const auto thumb = [](double time) { return TaskArgs(ComputeThumbnailTaskArgs{"p", "/a.mp4", time}); };
    const TaskKind* thumbnail = find_task_kind("compute_thumbnail");
    const TaskKind* waveform = find_task_kind("compute_waveform");
    EXPECT_NE(thumbnail->request_hash(thumb(1.0)).value(), thumbnail->request_hash(thumb(2.0)).value());
    EXPECT_EQ(thumbnail->request_hash(thumb(1.0)).value(), thumbnail->request_hash(thumb(1.0)).value());
    // Same project, same path and the number zero in both: requests of two kinds must still not
    // share a hash.
    EXPECT_NE(thumbnail->request_hash(thumb(0.0)).value(),
              waveform->request_hash(ComputeWaveformTaskArgs{"p", "/a.mp4", 0.0F}).value());

    const TaskKind* import = find_task_kind("import_media");
    const std::string base = import->request_hash(import_args()).value();
    // Each field is changed alone, starting from fresh arguments, so a field left out of the hash
    // is named by its index when the check fails.
    for (int field = 0; field < 3; ++field) {
        ImportMediaTaskArgs changed = import_args();
        if (field == 0) changed.project_id = "p2";
        if (field == 1) changed.file_path = "/in/b.mp4";
        if (field == 2) changed.target_path = "/data/b.mp4";
        EXPECT_NE(import->request_hash(changed).value(), base) << field;
    }
    const ImportMediaTaskArgs a = import_args();
    EXPECT_EQ(base, b3sum("import_media:" + b3sum(json::to_text(a))));

    // The byte 0xFF occurs nowhere in UTF-8, so the path cannot be written as JSON. The hash must
    // come back as an error and not as the digest of an altered path, which two different files
    // could then share.
    auto bad = import->request_hash(ImportMediaTaskArgs{"p", std::string("/in/\xff.mp4"), "/t"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

// A label must always be text that can be shown, so unlike the hash it accepts a path that is not
// UTF-8. The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids, and each of the three
// is replaced by U+FFFD (EF BF BD). The waveform's label holds the path, the other kinds here just
// `true`, and the project's label is its id, left out where the arguments name no project.
TEST_F(TaskValues, Labels) {
    const TaskKind* waveform = find_task_kind("compute_waveform");
    EXPECT_EQ(waveform->labels(ComputeWaveformTaskArgs{"p", std::string("/a\xed\xa0\x80.wav"), 1.0F}),
              (task::Labels{{"compute_waveform", "/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.wav"}, {"project", "p"}}));
    EXPECT_EQ(find_task_kind("read_disk_stats")->labels(ReadDiskStatsTaskArgs{}),
              (task::Labels{{"read_disk_stats", "true"}}));
    EXPECT_EQ(find_task_kind("import_media")->labels(import_args()),
              (task::Labels{{"import_media", "true"}, {"project", "p1"}}));
    EXPECT_EQ(find_task_kind("export_timeline")->labels(ExportTimelineTaskArgs{small_project(), "/o"}),
              (task::Labels{{"export_timeline", "true"}, {"project", "p1"}}));
}

// Pins both tables entry by entry: the kinds with their scheduling traits, and the worker's
// registry, which must lead to the same runners.
TEST_F(TaskValues, KindsTable) {
    const char* order[] = {"check_permissions", "request_permissions", "read_disk_stats",  "import_media",
                           "recover_media",     "transcribe_media",    "compute_thumbnail", "compute_waveform",
                           "source_thumbnail",  "export_video",        "export_timeline",  "export_recordings",
                           "dev_export_render_timeline"};
    // The sizes are asserted before the loops because both index up to 12; a shorter table would
    // otherwise be read past its end.
    ASSERT_EQ(task_kinds().size(), 13U);
    ASSERT_EQ(task_worker_registry().size(), 13U);
    for (std::size_t i = 0; i < 13; ++i) {
        const TaskKind& k = task_kinds()[i];
        EXPECT_EQ(k.name, order[i]);
        EXPECT_EQ(k.profile, task::TaskProfile::CPUBound);
        // The traits are exceptions to a common rule: one poisonous kind, one kind limited to a
        // single run at a time, and three whose results can be cached. A new kind has to be placed
        // in each of these checks.
        EXPECT_EQ(k.poisonous, k.name == "check_permissions") << k.name;
        EXPECT_EQ(k.max_concurrency, k.name == "transcribe_media" ? std::optional<std::uint64_t>(1) : std::nullopt);
        EXPECT_EQ(k.cacheable,
                  k.name == "compute_thumbnail" || k.name == "compute_waveform" || k.name == "transcribe_media")
            << k.name;
    }
    // The task-worker registry has an order of its own.
    const char* worker_order[] = {"export_video",     "check_permissions", "request_permissions",
                                  "compute_waveform", "compute_thumbnail", "recover_media",
                                  "export_timeline",  "export_recordings", "source_thumbnail",
                                  "transcribe_media", "dev_export_render_timeline", "read_disk_stats",
                                  "import_media"};
    for (std::size_t i = 0; i < 13; ++i) {
        const TaskWorkerRegistryEntry& w = task_worker_registry()[i];
        EXPECT_EQ(w.kind, worker_order[i]);
        EXPECT_TRUE(w.task_worker);
        EXPECT_EQ(w.dev_only, w.kind == "dev_export_render_timeline");
        // The lookup must return the entry in the table itself, not a copy, hence the comparison
        // of addresses.
        EXPECT_EQ(find_task_worker(worker_order[i]), &w);
        EXPECT_EQ(w.runner, find_task_kind(worker_order[i])->runner);
    }
    // The tag is `DiskStats`, not the name of the C++ type `DiskStatsTaskResult`; code that
    // derives tags from type names would get this one wrong.
    EXPECT_EQ(find_task_kind("read_disk_stats")->result_type, "DiskStats");
    EXPECT_EQ(find_task_worker("nope"), nullptr);
}

// Where a run that tells nothing for the bound is held: an import at its source's opening,
// through its measure and through its copy (a picture's measure alone is not bounded), a video
// export at any point of its writes, a recovery once it tells its copy's progress, a timeline's
// export from its last media's copy on (not while a media is copied whole); no other kind is
// bounded so. Every kind's stalled Cancel ends its worker but the developers' timeline dump's.
TEST_F(TaskValues, ARunHeldByADriveIsOneWhoseProgressStopsWhereItsFileIs) {
    const task::TaskArgs import(
        store::ImportMediaTaskArgs{"p", "/share/takes/clip.mp4", "/projects/Demo.qdprojbundle/medias/m.mp4"});
    // The extension is in capitals on purpose: a picture has to be recognised whatever the case of
    // its extension, or its measure would be treated as a video's.
    const task::TaskArgs picture(
        store::ImportMediaTaskArgs{"p", "/share/stills/Cover.PNG", "/projects/Demo.qdprojbundle/medias/m.png"});
    const task::TaskArgs video(store::ExportVideoTaskArgs{{}, "/share/exports/Demo.mp4", {}, 1.0, 30});
    // The path ends in a slash. The parent of `take.mp4/` is, for std::filesystem, `take.mp4`
    // itself, so the slash has to be dropped before the parent is taken to arrive at `medias`.
    const task::TaskArgs recovery(store::RecoverMediaTaskArgs{"p", "/share/Demo.qdprojbundle/medias/take.mp4/"});
    store::Project project;
    project.name = "Demo";
    const task::TaskArgs timeline(store::ExportTimelineTaskArgs{project, "/share/exports"});
    // Used only for the leftovers' folder below: this kind has no `held_by` to ask.
    const task::TaskArgs recordings(store::ExportRecordingsTaskArgs{project, "/share/exports", {}, {}});
    const auto at = [](float percentage) {
        return task::TaskUpdate(store::ImportMediaTaskUpdate{store::ImportMediaTaskUpdate::Progress{percentage}});
    };
    const auto timeline_at = [](double percentage) {
        return task::TaskUpdate(store::ExportTimelineTaskUpdate{store::ExportTimelineTaskUpdate::Progress{percentage}});
    };
    const task::TaskUpdate exported(store::ExportVideoTaskUpdate{store::ExportVideoTaskUpdate::Progress{3.0, 60.0}});
    const std::filesystem::path medias("/share/Demo.qdprojbundle/medias");
    // The arguments are pointers to the locals above, which outlive the table, so several cases
    // share one value and differ only in the last update. An empty `held_by` means that the kind
    // can be bounded but is not at this point.
    struct Case {
        const char* kind;
        const task::TaskArgs* args;
        task::TaskUpdate last;
        std::optional<std::filesystem::path> held_by;
    };
    // An import is held by its source's folder, not its target's. At 10 the clip gives
    // `/share/takes` while the picture gives nothing; at 20 both are held again. For the timeline
    // 0.25 gives nothing and 0.5 already gives the export folder, so the bound includes that
    // value.
    const std::vector<Case> cases{
        {"import_media", &import, at(0.0F), std::filesystem::path("/share/takes")},
        {"import_media", &import, at(10.0F), std::filesystem::path("/share/takes")},
        {"import_media", &import, at(quenda::tasks::import_media::measure_progress(3)), std::filesystem::path("/share/takes")},
        {"import_media", &import, at(20.0F), std::filesystem::path("/share/takes")},
        {"import_media", &picture, at(0.0F), std::filesystem::path("/share/stills")},
        {"import_media", &picture, at(10.0F), std::nullopt},
        {"import_media", &picture, at(20.0F), std::filesystem::path("/share/stills")},
        {"import_media", &import, at(73.5F), std::filesystem::path("/share/takes")},
        {"export_video", &video, exported, std::filesystem::path("/share/exports")},
        {"recover_media", &recovery, task::TaskUpdate(store::RecoverMediaTaskUpdate(0.0F)), medias},
        {"recover_media", &recovery, task::TaskUpdate(store::RecoverMediaTaskUpdate(0.9F)), medias},
        {"export_timeline", &timeline, timeline_at(0.25), std::nullopt},
        {"export_timeline", &timeline, timeline_at(0.5), std::filesystem::path("/share/exports")},
        {"export_timeline", &timeline, timeline_at(0.8), std::filesystem::path("/share/exports")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Kinds repeat in the table, so the index is what tells a failed case from its neighbours.
        SCOPED_TRACE(i);
        const task::TaskKindInfo* info = find_task_kind_info(c.kind);
        ASSERT_NE(info, nullptr) << c.kind;
        ASSERT_NE(info->held_by, nullptr) << c.kind;
        EXPECT_EQ(info->held_by(*c.args, c.last), c.held_by) << c.kind;
    }
    // Leftovers are looked for where a run writes. For an import that is the target's folder,
    // whereas `held_by` above named the source's; for the exports and the recovery it is the
    // folder of the output.
    EXPECT_EQ(find_task_kind_info("export_video")->leftovers_folder(video), std::filesystem::path("/share/exports"));
    EXPECT_EQ(find_task_kind_info("import_media")->leftovers_folder(import), std::filesystem::path("/projects/Demo.qdprojbundle/medias"));
    EXPECT_EQ(find_task_kind_info("recover_media")->leftovers_folder(recovery), medias);
    EXPECT_EQ(find_task_kind_info("export_timeline")->leftovers_folder(timeline), std::filesystem::path("/share/exports"));
    EXPECT_EQ(find_task_kind_info("export_recordings")->leftovers_folder(recordings), std::filesystem::path("/share/exports"));
    for (const TaskKind& k : task_kinds()) {
        const bool bounded = k.name == "import_media" || k.name == "export_video" || k.name == "recover_media" ||
                             k.name == "export_timeline";
        // Two more kinds leave files behind without being bounded by their progress. For the
        // remaining kinds the check asks only that the two functions are not both set; a kind that
        // clears needs both, one to find the folder and one to empty it.
        const bool leaves = bounded || k.name == "export_recordings" || k.name == "dev_export_render_timeline";
        EXPECT_EQ(k.held_by != nullptr, bounded) << k.name;
        EXPECT_EQ(k.after_ended_worker != nullptr && k.leftovers_folder != nullptr, leaves) << k.name;
        EXPECT_TRUE(k.worker_ended_when_cancel_stalls) << k.name;
    }
}

// What a killed worker of a kind that writes in a user's folder left there goes once it has
// gone: a recovery's repaired copy beside its recording, an export's folder built under its
// hidden name, the developers' timeline dump's hidden file; the recording, the user's other
// entries and what a live run of the kind holds (its building folder or hidden file, made as its
// run makes it) stay, and the clear says that something is still held.
TEST_F(TaskValues, WhatAKilledWorkerLeftInAUsersFolderIsClearedByItsKind) {
    namespace fs = std::filesystem;
    namespace directory = quenda::util::directory;
    struct Case {
        const char* kind;
        const char* left;    // what the killed run left, a folder when it ends in "/"
        const char* stays;   // beside it, the user's
        bool live;           // a live run of the kind beside it
    };
    // The hidden names are built from the target's: a dot, the name, a dot and eight hex digits,
    // with the extension last for a file. `.Demo_2.89abcdef` still belongs to project `Demo`, as a
    // numbered variant of its folder, while `.Other.01234567` has the same pattern under another
    // name and must stay.
    const std::vector<Case> cases{{"recover_media", "recovery-take.mp4", "take.mp4", false},
                                  {"export_timeline", ".Demo.0123abcd/medias/", "Demo", false},
                                  {"export_recordings", ".Demo_2.89abcdef/", ".Other.01234567", true},
                                  {"dev_export_render_timeline", ".dump.0123abcd.json", "dump.json", true}};
    store::Project project;
    project.name = "Demo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        testing::TempDir folder;
        const std::string left(c.left);
        // Keeps the first component, the entry that has to disappear: `.Demo.0123abcd/medias/`
        // becomes `.Demo.0123abcd`. Without a slash `find` gives npos and the whole name is kept.
        const fs::path leftover = folder / left.substr(0, left.find('/'));
        if (left.ends_with('/')) {
            fs::create_directories(folder / left);
            // A file two levels down makes sure that the clear removes a tree and not just an
            // empty folder.
            std::ofstream(folder / left / "S1_Camera.mp4") << "part";
        } else {
            std::ofstream(leftover) << "part";
        }
        std::ofstream(folder / c.stays) << "whole";
        const std::string_view kind(c.kind);
        // Each branch is wrapped in `TaskArgs` because a conditional expression needs one common
        // type. The comparison is by text, through the string_view; comparing the `const char*`
        // values would compare addresses.
        const TaskArgs args = kind == "recover_media"     ? TaskArgs(RecoverMediaTaskArgs{"p", folder / "take.mp4"})
                              : kind == "export_timeline" ? TaskArgs(ExportTimelineTaskArgs{project, folder.path()})
                              : kind == "export_recordings"
                                  ? TaskArgs(ExportRecordingsTaskArgs{project, folder.path(), {}, {}})
                                  : TaskArgs(DevExportRenderTimelineTaskArgs{project, folder / "dump.json"});
        // Declared outside the branches so that the live run's hold lasts through the clear and
        // the checks after it. They are destroyed before the temporary folder, which was declared
        // earlier.
        std::optional<directory::TemporaryFolder> live_folder;
        std::optional<directory::TemporaryFile> live_file;
        if (c.live && kind == "dev_export_render_timeline") {
            live_file.emplace(new_video_export_part(folder / "dump.json"));
            ASSERT_TRUE(live_file->create(0666));
        } else if (c.live) {
            live_folder.emplace(folder / "Demo");
            ASSERT_TRUE(live_folder->create());
        }
        const task::TaskKindInfo* info = find_task_kind_info(c.kind);
        ASSERT_NE(info, nullptr);
        ASSERT_NE(info->after_ended_worker, nullptr);
        EXPECT_EQ(info->leftovers_folder(args), folder.path());
        const auto cleared = quenda::rt::block_on(info->after_ended_worker(args));
        ASSERT_TRUE(cleared) << cleared.error().message();
        // The outer result tells whether the clear worked at all, the inner flag whether nothing
        // is held any more. With a live run beside it the clear still succeeds and says false, and
        // the dead run's leftover is gone all the same.
        EXPECT_EQ(*cleared, !c.live);
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
        EXPECT_TRUE(fs::is_regular_file(folder / c.stays));
        if (live_file) {
            EXPECT_TRUE(fs::is_regular_file(live_file->path)) << "a live run's file was removed";
        }
        if (live_folder) {
            EXPECT_TRUE(fs::is_directory(live_folder->path)) << "a live run's folder was removed";
        }
    }
}

// The clears after a killed worker are folder calls, each on a thread of its own: a drive that
// does not answer holds that thread, never one of the runtime's nor of its blocking pool, which
// the quit's other steps need. What each kind left lies on a pass-through drive, which tells the
// thread that asked for each removal.
TEST_F(TaskValues, TheKindsClearsAfterAKilledWorkerRemoveOnlyInFolderCalls) {
    namespace fs = std::filesystem;
    testing::TempDir home;
    fs::create_directories(home / "under");
    auto mounted = testing::FuseMount::mount(testing::FuseMount::Kind::Passthrough, home / "under", home / "drive");
    // Mounting gives either the drive or the reason it could not be mounted. Where the machine
    // does not allow such mounts the test is skipped with that reason and does not fail.
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const testing::FuseMount& drive = std::get<testing::FuseMount>(mounted);
    const fs::path folder = drive.path();
    store::Project project;
    project.name = "Demo";
    struct Case {
        const char* kind;
        fs::path left;  // what the killed run left, a folder with a file in it when it ends in "/"
        TaskArgs args;
    };
    // All paths go through the mounted drive and not the folder beneath it, or the drive would not
    // see the removals. The names from `new_video_export_part` are made once, here, so the file
    // written below and the one looked for afterwards are the same.
    const std::vector<Case> cases{
        {"import_media", folder / ".3f2b8c1e-9d4a-4e6f-8a7b-1c2d3e4f5a6b.mp4.0123456789abcdef.part",
         TaskArgs(ImportMediaTaskArgs{"p", "/in/clip.mp4", folder / "3f2b8c1e-9d4a-4e6f-8a7b-1c2d3e4f5a6b.mp4"})},
        {"recover_media", folder / "recovery-take.mp4", TaskArgs(RecoverMediaTaskArgs{"p", folder / "take.mp4"})},
        {"export_video", new_video_export_part(folder / "Demo.mp4"),
         TaskArgs(ExportVideoTaskArgs{project, folder / "Demo.mp4", {}, 1.0, 30})},
        {"export_timeline", folder / ".Demo.0123abcd/medias/", TaskArgs(ExportTimelineTaskArgs{project, folder})},
        {"export_recordings", folder / ".Demo.89abcdef/", TaskArgs(ExportRecordingsTaskArgs{project, folder, {}, {}})},
        {"dev_export_render_timeline", new_video_export_part(folder / "dump.json"),
         TaskArgs(DevExportRenderTimelineTaskArgs{project, folder / "dump.json"})},
    };
    // Two workers: the clears' tasks run on threads the runtime names, not the test's own.
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The drive's list of removers grows over all cases, so its length is noted before each
        // one and the older part is cut off below.
        const std::size_t before = drive.removers().size();
        const std::string left = c.left.string();
        if (left.ends_with('/')) {
            fs::create_directories(c.left);
            std::ofstream(c.left / "S1_Camera.mp4") << "part";
        } else {
            std::ofstream(c.left) << "part";
        }
        const task::TaskKindInfo* info = find_task_kind_info(c.kind);
        ASSERT_NE(info, nullptr);
        ASSERT_NE(info->after_ended_worker, nullptr);
        auto clearing = runtime->handle().spawn(info->after_ended_worker(c.args));
        // Three layers come back: whether the spawned task was joined, whether the clear
        // succeeded, and whether nothing is held. They are checked from the outside in, since each
        // may be opened only when the one before it is good. The join blocks the test's own
        // thread, which is not one of the runtime's workers.
        const auto cleared = clearing.blocking_join();
        ASSERT_TRUE(cleared);
        ASSERT_TRUE(*cleared) << cleared->error().message();
        EXPECT_TRUE(**cleared);
        // The search starts behind the folder's own path and its separator, so that the slashes in
        // it are passed over. With a folder `/t/drive`, of 8 characters, it starts at 9 and cuts
        // `/t/drive/.Demo.0123abcd/medias/` to `/t/drive/.Demo.0123abcd`; a plain file has no
        // further slash and keeps its full path.
        EXPECT_FALSE(fs::exists(fs::path(left.substr(0, left.find('/', folder.string().size() + 1)))));
        std::vector<std::string> removers = drive.removers();
        removers.erase(removers.begin(), removers.begin() + static_cast<std::ptrdiff_t>(before));
        // `Each` holds for an empty list, so without this check a clear whose removals went unseen
        // would pass.
        ASSERT_FALSE(removers.empty()) << "the drive told no removal";
        EXPECT_THAT(removers, ::testing::Each(std::string("folder-call")));
    }
}

// Arguments, updates and results travel as families, and each place that needs a concrete type has
// to check it. A mismatch must come back as an error that names the task or the type expected.
TEST_F(TaskValues, CheckedConversions) {
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime.has_value());
    auto request = std::make_shared<task::TaskRequest>();
    // The request names one kind and carries another's arguments. The runner looks at what the
    // arguments hold, not at the request's kind, and refuses before its body would use them.
    request->kind = "import_media";
    request->args = ComputeThumbnailTaskArgs{"p", "/a", 1.0};
    const task::TaskOutcome wrong = runtime->block_on(find_task_worker("import_media")->runner(request, nullptr));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), task::TaskError::other("Invalid task arguments for task 'import_media'"));

    // A kind whose body the program installs, in a program that has not installed it.
    auto right = std::make_shared<task::TaskRequest>();
    right->kind = "export_video";
    // The arguments have the right type this time, so the refusal comes from the step after the
    // type check.
    right->args = ExportVideoTaskArgs{};
    const task::TaskOutcome unbuilt = runtime->block_on(find_task_worker("export_video")->runner(right, nullptr));
    EXPECT_EQ(unbuilt.error(), task::TaskError::other("task body not built yet: export_video"));

    const TaskUpdate import_update = ImportMediaTaskUpdate{ImportMediaTaskUpdate::Progress{5.0F}};
    auto as_export = downcast_update<ExportVideoTaskUpdate>(import_update);
    ASSERT_FALSE(as_export.has_value());
    EXPECT_EQ(as_export.error().message(), "update is not of type quenda::tasks::export_video::ExportVideoTask::Update");
    // The same update read as its own type succeeds, so the refusal above is due to the type asked
    // for and not to the value.
    EXPECT_TRUE(downcast_update<ImportMediaTaskUpdate>(import_update).has_value());

    // The kind's name is passed only to be put in the message; the decision rests on the type the
    // result holds.
    auto result = downcast_task_result<ExportTimelineTaskResult>("export_timeline", TaskResult(ExportVideoTaskResult{}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Executor returned a result of unexpected type for task export_timeline");
}

}  // namespace
}  // namespace quenda::tasks
