// Every command through the three reading routes and back, the envelope's two forms, its
// builder, deep copies, and the debug text of commands.

#include "random_model.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/model.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
namespace json = quenda::json;
using model_test::Random;

// The descriptor lists the variants of CommandKind in index order, so a position in it equals
// kind.index(). The tests walk this table, which brings a newly added command under test without a
// change here.
const json::detail::DescView& command_desc() { return *json::detail::desc_of<CommandKind>(); }

// A command of the variant at `position` with a random payload, scope and ids.
GenericCommand random_command(Random& r, std::size_t position) {
    // This first fills the whole envelope, including some random kind. The kind is then replaced
    // below, while the random scope and ids stay.
    GenericCommand command = r.value<GenericCommand>();
    const auto& d = command_desc();
    void* payload = d.emplace(&command.kind, position);
    // A variant without a payload has nothing to fill, so both the pointer and its ops are checked
    // before the random values are written into place.
    if (payload != nullptr && d.variants[position].ops != nullptr) r.fill(d.variants[position].ops, payload);
    return command;
}

// The command's own object with its tag replaced by the command's position.
json::Content with_integer_tag(const GenericCommand& command, std::size_t position) {
    json::Content content = json::to_content(command_to_value(command));
    // The name "kind" occurs at two levels: the envelope's key holds the command object, and that
    // object's own "kind" key holds the tag. Only the inner one is replaced.
    for (auto& [key, value] : content.as_map()) {
        if (key != "kind") continue;
        for (auto& [inner_key, inner_value] : value.as_map())
            if (inner_key == "kind") inner_value = json::Content::unsigned_int(position);
    }
    return content;
}

// Each variant gets six random payloads, and every route must give back a command equal to the one
// written. The trace carries the variant's written name, so a failure shows which command broke.
TEST(CommandJson, EveryCommandRoundTripsOnEveryRoute) {
    Random r(2024);
    for (std::size_t position = 0; position < command_desc().variant_count; ++position) {
        SCOPED_TRACE(command_desc().variants[position].written);
        for (int round = 0; round < 6; ++round) {
            const GenericCommand command = random_command(r, position);
            // This confirms that the requested variant was really put in place. Otherwise the
            // round trips could pass while testing some other command.
            ASSERT_EQ(command.kind.index(), position);
            const std::string text = command_to_text(command);

            // The text route reads the written string directly, with no tree built by the test in
            // between.
            auto from_text = command_from_text(text);
            ASSERT_TRUE(from_text) << from_text.error().message() << "\n" << text;
            EXPECT_EQ(*from_text, command) << text;

            // The second route skips text altogether and goes through a Value, which holds the
            // keys in byte order instead of declaration order.
            auto from_value = command_from_value(command_to_value(command));
            ASSERT_TRUE(from_value) << from_value.error().message() << "\n" << text;
            EXPECT_EQ(*from_value, command) << text;

            auto content = json::parse_content(text);
            ASSERT_TRUE(content);
            // The content is moved into the reader, so it must not be used again. The integer-tag
            // checks below build their own.
            auto from_content = command_from_content(std::move(*content));
            ASSERT_TRUE(from_content) << from_content.error().message() << "\n" << text;
            EXPECT_EQ(*from_content, command) << text;

            // The buffered route takes the position for the name; a Value refuses it.
            auto by_position = command_from_content(with_integer_tag(command, position));
            ASSERT_TRUE(by_position) << by_position.error().message() << "\n" << text;
            EXPECT_EQ(*by_position, command);
            // The same tree turned into a Value must fail on its tag. For position 0 the message
            // speaks of integer `0`, so the number in the error is the position itself.
            auto refused = command_from_value(json::to_value(with_integer_tag(command, position)));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(),
                      "invalid type: integer `" + std::to_string(position) + "`, expected variant identifier");
        }
    }
}

TEST(CommandJson, WrittenForms) {
    // Only the kind is given, so the expected text also shows that absent envelope fields are
    // written as null and not left out.
    GenericCommand undo{CommandKind{CommandKind::RequestUndo{}}};
    EXPECT_EQ(command_to_text(undo),
              R"({"kind":{"kind":"request.undo"},"scope":null,"transaction":null,"interaction":null,"source_window":null})");
    // A Value keeps its keys in byte order.
    EXPECT_EQ(json::to_text(command_to_value(undo)),
              R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":null,"source_window":null,"transaction":null})");

    // The parameter is a CommandKind, so each variant struct passed below converts on the way in.
    // Going through a Value means that these expected strings have sorted keys, wherever the tag
    // falls.
    auto kind_value = [](CommandKind kind) { return json::to_text(json::to_value(kind)); };
    EXPECT_EQ(kind_value(CommandKind::RequestProjectCreate{}),
              R"({"intent":null,"kind":"request.project.create","template":null})");
    EXPECT_EQ(kind_value(CommandKind::AppWizardDialogOpen{}), R"({"dialog":{},"kind":"app.wizard_dialog.open"})");
    // Absent params are written as null, while the next case has a map that is present and is
    // written as an object.
    EXPECT_EQ(kind_value(CommandKind::RequestEventTrack{"opened", std::nullopt}),
              R"({"kind":"request.event.track","name":"opened","params":null})");
    CommandKind::RequestEventTrack track{"opened", quenda::store_core::Map<std::string>{}};
    // "b" goes in before "a", yet the output lists "a" first, so insertion order does not show in
    // the written form.
    track.params->insert_or_assign("b", "2");
    track.params->insert_or_assign("a", "1");
    EXPECT_EQ(kind_value(track), R"({"kind":"request.event.track","name":"opened","params":{"a":"1","b":"2"}})");
    // The default position is the Relative form with an empty scene id and time 0.0. The selection
    // here is optional and becomes null, whereas the delete command below has a plain list that
    // becomes [].
    EXPECT_EQ(kind_value(CommandKind::ProjectTimelineSplit{}),
              R"({"kind":"project.timeline.split","position":{"kind":"Relative","scene_id":"","scene_time":0.0},"selection":null})");
    EXPECT_EQ(kind_value(CommandKind::ProjectTimelineDelete{}),
              R"({"kind":"project.timeline.delete","prefers_collapsing":null,"selection":[]})");
    // JSON has no number for infinity, so it is written as null. This form does not carry the
    // value back.
    EXPECT_EQ(kind_value(CommandKind::RequestPlayerSeek{"s", std::numeric_limits<double>::infinity()}),
              R"({"kind":"request.player.seek","session_id":"s","time":null})");
    // Keys in byte order in a Value, in declaration order in text.
    EXPECT_EQ(kind_value(CommandKind::ProjectTimelineClipRightTrim{}).substr(0, 25), R"({"collapse":null,"kind":")");
    // The first 52 characters end at the opening brace of the range, so this checks that the tag
    // is written first and the first declared field follows.
    EXPECT_EQ(json::to_text(CommandKind{CommandKind::ProjectTimelineClipRightTrim{}}).substr(0, 52),
              R"({"kind":"project.timeline.clip_right_trim","range":{)");
}

// Each text is read both as a Value and as buffered content, and both must give the same result.
// Inputs on which the two routes disagree are kept out of the table and checked after it.
TEST(CommandJson, EnvelopeObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    // The rows fix these rules: unknown keys are ignored, key names are case-sensitive, and only
    // kind is required. The ids must fit u32, so 4294967295 reads and 4294967296 does not. The
    // array form needs all five elements, even where they are null.
    const std::vector<Case> cases = {
        {R"({"kind":{"kind":"request.undo"}})", ""},
        {R"({"kind":{"kind":"request.undo"},"scope":null,"transaction":null,"extra":[1,{}],"version":2})", ""},
        {R"({"scope":{"kind":"App"}})", "missing field `kind`"},
        {R"({"Kind":{"kind":"request.undo"}})", "missing field `kind`"},
        {R"({})", "missing field `kind`"},
        {R"({"kind":"request.undo"})", "invalid type: string \"request.undo\", expected internally tagged enum CommandKind"},
        {R"({"kind":{"kind":"request.undo"},"transaction":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":{"kind":"request.undo"},"transaction":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":{"kind":"request.undo"},"transaction":4294967295})", ""},
        {R"({"kind":{"kind":"request.undo"},"interaction":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"([{"kind":"request.undo"},null,null,null,null])", ""},
        {R"([{"kind":"request.undo"},null,null,null])", "invalid length 4, expected struct GenericCommand with 5 elements"},
        {R"([{"kind":"request.undo"}])", "invalid length 1, expected struct GenericCommand with 5 elements"},
        {R"([])", "invalid length 0, expected struct GenericCommand with 5 elements"},
        {R"(null)", "invalid type: null, expected struct GenericCommand"},
        {R"("request.undo")", "invalid type: string \"request.undo\", expected struct GenericCommand"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto content = json::parse_content(c.text);
        ASSERT_TRUE(content);
        // Both reads happen while the list is built, before the body checks either one. The
        // content is moved from here and is not used afterwards.
        for (auto read : {command_from_value(*value), command_from_content(std::move(*content))}) {
            if (*c.error == '\0') {
                ASSERT_TRUE(read) << read.error().message();
                // Only the kind is compared, because one of the accepted rows also carries a
                // transaction.
                EXPECT_EQ(read->kind, CommandKind{CommandKind::RequestUndo{}});
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().message(), c.error);
            }
        }
    }
    // Only undo, every optional absent.
    auto only_kind = command_from_value(*json::parse(R"({"kind":{"kind":"request.undo"},"scope":null})"));
    ASSERT_TRUE(only_kind);
    // The fields left out of this initializer are absent, so equality shows that a null scope and
    // missing keys read alike.
    EXPECT_EQ(*only_kind, GenericCommand{CommandKind{CommandKind::RequestUndo{}}});
    // Array elements are taken in declaration order: kind, scope, transaction 7, an absent
    // interaction, then source window 2. No names are there to help, so reordering the struct's
    // fields would change what such an array means.
    auto full = command_from_value(*json::parse(
        R"([{"kind":"request.undo"},{"kind":"Project","project_id":"p"},7,null,2])"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, (GenericCommand{CommandKind{CommandKind::RequestUndo{}}, Scope{ProjectScope{"p"}}, 7u,
                                     std::nullopt, 2u}));

    // Where the routes differ: surplus elements, and repeated keys.
    const char* six = R"([{"kind":"request.undo"},null,null,null,null,null])";
    // Both routes refuse a sixth element, but the wording differs, so each message is pinned
    // separately.
    EXPECT_EQ(command_from_value(*json::parse(six)).error().message(),
              "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(command_from_content(*json::parse_content(six)).error().message(),
              "invalid length 6, expected 5 elements in sequence");
    const char* twice = R"({"kind":{"kind":"request.undo"},"scope":null,"scope":null})";
    // A repeated key passes through a Value, while the buffered content still has both entries and
    // is refused. This holds even though the two values are equal.
    EXPECT_TRUE(command_from_value(*json::parse(twice)));
    EXPECT_EQ(command_from_content(*json::parse_content(twice)).error().message(), "duplicate field `scope`");
    EXPECT_EQ(command_from_content(*json::parse_content(
                                       R"({"kind":{"kind":"request.undo"},"kind":{"kind":"request.redo"}})"))
                  .error()
                  .message(),
              "duplicate field `kind`");
    // Buffered entries are read in document order: a bad scope before the missing kind.
    EXPECT_EQ(command_from_content(*json::parse_content(R"({"scope":{"kind":"Nowhere"}})")).error().message(),
              "unknown variant `Nowhere`, expected one of `Root`, `App`, `Settings`, `Windows`, `Activity`, "
              "`Permissions`, `RecentProjects`, `Notification`, `Recorder`, `Teleprompter`, `Capture`, `Player`, "
              "`FeedbackReporting`, `ProjectLoadingSession`, `Project`, `Scene`, `Take`, `Clip`, `Media`, "
              "`SceneTimeline`, `SceneTimelineSegment`, `Source`, `ProjectSource`, `ProjectTimeline`, "
              "`ProjectBackground`, `Playback`, `RenderTarget`, `Account`, `Wallpaper`");
    // A Value's keys come in byte order: "kind" is read before "scope".
    EXPECT_EQ(command_from_value(*json::parse(R"({"scope":{"kind":"Nowhere"},"kind":{"kind":"nowhere"}})"))
                  .error()
                  .message()
                  .substr(0, 27),
              "unknown variant `nowhere`, ");
}

// The kind is the one field the builder insists on. Leaving it out comes back as an error from
// build, even when other fields were set.
TEST(CommandJson, BuilderNeedsTheKind) {
    GenericCommandBuilder builder;
    builder.set_scope(Scope{AppScope{}});
    auto missing = builder.build();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, GenericCommandBuilderError::Kind::UninitializedField);
    EXPECT_EQ(missing.error().message(), "`kind` must be initialized");
    // Converting to the general error type must keep the message, since a caller holding only that
    // type has nothing else to show.
    EXPECT_EQ(quenda::base::Error(missing.error()).message(), "`kind` must be initialized");

    GenericCommandBuilder only_kind;
    only_kind.set_kind(CommandKind::RequestPlaybackSeek{2.5});
    auto first = only_kind.build();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, GenericCommand{CommandKind{CommandKind::RequestPlaybackSeek{2.5}}});
    // Building twice must give equal results, so build copies the fields out and does not move
    // them away.
    EXPECT_EQ(only_kind.build(), first);  // the builder is left intact

    // A scope set to absent builds what an unset one builds; later setters leave built
    // commands alone.
    only_kind.set_scope(std::nullopt).set_transaction(7).set_source_window(2);
    auto second = only_kind.build();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (GenericCommand{CommandKind{CommandKind::RequestPlaybackSeek{2.5}}, std::nullopt, 7u,
                                       std::nullopt, 2u}));
    // The first command was built before the transaction was set to 7. It stays absent there,
    // which shows that a built command does not refer back to the builder.
    EXPECT_EQ(first->transaction, std::nullopt);
}

// A menu whose submenus nest three levels deep, every item holding a command.
Menu nested_menu() {
    // Wraps a command in an ordinary menu item whose label is derived from its id: "c" becomes
    // "Label c".
    auto item = [](std::string id, CommandKind kind) {
        return MenuItem{MenuItem::Item{id, "Label " + id, true, false, false, GenericCommand{std::move(kind)},
                                       std::nullopt}};
    };
    // The submenus are built from the innermost outwards, since each one is placed by value into
    // the next. In the two outer ones, items[0] holds a command and items[1] is the next submenu,
    // and the copy test walks down by those indexes.
    MenuItem::Submenu third{"third", true, false, false, {item("c", CommandKind::TakeNameUpdate{"deep"})}};
    MenuItem::Submenu second{"second", true, false, false,
                             {MenuItem{MenuItem::Checkbox{"b", "B", true, true, false, false,
                                                          GenericCommand{CommandKind{CommandKind::RequestRedo{}}},
                                                          MenuItemAccellerator{true, {}, {}, {}, {}, "KeyZ"}}},
                              MenuItem{third}}};
    MenuItem::Submenu first{"first", true, false, false, {item("a", CommandKind::RequestUndo{}), MenuItem{second}}};
    // The separator and the builtin entry hold no command, so they give held nothing to return.
    return Menu{{MenuItem{first}, MenuItem{MenuItem::Separator{true, false}},
                 MenuItem{MenuItem::Builtin{"Copy", true, false, false, BuiltinMenuItem::Copy}}}};
}

// Accepts only an Item that has a command or a Checkbox. Any other kind would make the second
// lookup yield null, which is dereferenced here without a check.
const GenericCommand& held(const MenuItem& item) {
    if (const auto* i = item.get_if<MenuItem::Item>()) return *i->command;
    return *item.get_if<MenuItem::Checkbox>()->command;
}

// Menu items and notification actions hold whole commands inside a command, so copying has to go
// down through every level. Equality alone would not reveal a shared one, which is why addresses
// are compared too.
TEST(CommandJson, CopiesShareNothing) {
    GenericCommand original{CommandKind{CommandKind::RequestContextMenuShow{nested_menu()}},
                            Scope{ClipScope{"s", "t", "p", "c"}}, 7u, std::nullopt, 2u};
    GenericCommand copy = original;
    EXPECT_EQ(copy, original);

    // The copy is reached through a mutable reference and the original through a const one, so the
    // edits further down can only go to the copy.
    auto& menu = copy.kind.get_if<CommandKind::RequestContextMenuShow>()->menu;
    const auto& source = original.kind.get_if<CommandKind::RequestContextMenuShow>()->menu;
    auto& copy_first = *menu.items[0].get_if<MenuItem::Submenu>();
    const auto& source_first = *source.items[0].get_if<MenuItem::Submenu>();
    // Every held command at every level has an allocation of its own.
    EXPECT_NE(&held(copy_first.items[0]), &held(source_first.items[0]));
    auto& copy_second = *copy_first.items[1].get_if<MenuItem::Submenu>();
    const auto& source_second = *source_first.items[1].get_if<MenuItem::Submenu>();
    EXPECT_NE(&held(copy_second.items[0]), &held(source_second.items[0]));
    auto& copy_third = *copy_second.items[1].get_if<MenuItem::Submenu>();
    const auto& source_third = *source_second.items[1].get_if<MenuItem::Submenu>();
    EXPECT_NE(&held(copy_third.items[0]), &held(source_third.items[0]));
    // The addresses differ but the contents agree: the copy made new commands and filled them with
    // the same values.
    EXPECT_EQ(held(copy_third.items[0]), held(source_third.items[0]));

    // Changing the copy deep down leaves the original as it was, and the other way round.
    copy_third.items[0].get_if<MenuItem::Item>()->command->kind = CommandKind::TakeNameUpdate{"changed"};
    EXPECT_EQ(held(source_third.items[0]).kind, CommandKind{CommandKind::TakeNameUpdate{"deep"}});
    EXPECT_NE(copy, original);
    copy.scope->get_if<ClipScope>()->clip_id = "other";
    EXPECT_EQ(original.scope, Scope{(ClipScope{"s", "t", "p", "c"})});

    // A whole project: dropping the original leaves the copy complete.
    Random r(5);
    // The original lives on the heap so that it can be destroyed while its copy stays in use.
    auto project = std::make_unique<GenericCommand>(
        GenericCommand{CommandKind{CommandKind::ProjectCreate{r.value<Project>()}}});
    const GenericCommand kept = *project;
    // The text is taken before the original is dropped and compared afterwards. Anything the copy
    // still shared with it would be gone by the second writing.
    const std::string before = command_to_text(kept);
    project.reset();
    EXPECT_EQ(command_to_text(kept), before);

    // An action without a command keeps none; one with a command gets an equal one.
    NotificationAction without{"Dismiss", std::nullopt, true, std::nullopt, std::nullopt};
    // The command sits behind two layers, an optional and a HeldCommand, so the checks below
    // dereference twice to reach the GenericCommand itself.
    NotificationAction with{"Open", HeldCommand{GenericCommand{CommandKind{CommandKind::RequestOpenUrl{"u"}}}},
                            std::nullopt, std::nullopt, true};
    const NotificationAction without_copy = without;
    const NotificationAction with_copy = with;
    EXPECT_FALSE(without_copy.command);
    ASSERT_TRUE(with_copy.command);
    // This compares the addresses of the commands and not of their holders, which would differ
    // even if both pointed at one command.
    EXPECT_NE(&**with_copy.command, &**with.command);
    EXPECT_EQ(**with_copy.command, **with.command);
}

TEST(CommandJson, ANotificationWhoseActionsCarryCommandsRoundTrips) {
    Notification notification;
    notification.id = "n1";
    notification.title = "Export finished";
    notification.kind = NotificationKind::Success;
    // The right side is built before the assignment, so the notification copied into the "Again"
    // action has no actions yet. The nesting therefore ends one level down instead of containing
    // itself.
    notification.actions = {
        NotificationAction{"Open", HeldCommand{GenericCommand{CommandKind{CommandKind::RequestOpenFolder{"/tmp/x"}},
                                                              std::nullopt, 3u}},
                           std::nullopt, std::nullopt, true},
        NotificationAction{"Again",
                           HeldCommand{GenericCommand{CommandKind{CommandKind::NotificationCreate{notification}}}},
                           true, std::nullopt, std::nullopt},
        NotificationAction{"Close", std::nullopt, true, true, std::nullopt},
    };
    const GenericCommand create{CommandKind{CommandKind::NotificationCreate{notification}}};
    const std::string text = command_to_text(create);
    auto back = command_from_text(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, create);
    // The nested commands must also survive the Value route, where each level has its keys in byte
    // order.
    auto from_value = command_from_value(command_to_value(create));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, create);

    NotificationUpdate update;
    // The update carries the same list as the created notification, including the action that
    // holds a whole notification, so nested commands are checked in this second kind of command
    // too.
    update.actions = notification.actions;
    update.clear_progress = true;
    const GenericCommand update_command{CommandKind{CommandKind::NotificationUpdate{update}},
                                        Scope{NotificationScope{"n1"}}};
    auto update_back = command_from_text(command_to_text(update_command));
    ASSERT_TRUE(update_back);
    EXPECT_EQ(*update_back, update_command);

    // The command of an action inside a buffered value may name its command by position.
    auto nested = command_from_text(
        R"({"kind":{"kind":"notification.update","update":{"actions":[{"label":"x","command":{"kind":[209]}}]}}})");
    // The inner command is an array holding only its tag, 209. That number is the position of
    // request.undo among the variants, so adding or moving a command ahead of it means changing
    // the number here.
    ASSERT_TRUE(nested) << nested.error().message();
    const auto& actions = *nested->kind.get_if<CommandKind::NotificationUpdate>()->update.actions;
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(command_name((*actions[0].command)->kind), "request.undo");
}

// Debug text uses the type names and not the dotted JSON names, and a command without fields is
// just its name, with no braces.
TEST(CommandJson, DebugText) {
    auto dbg = [](CommandKind kind) { return debug_text(kind); };
    EXPECT_EQ(dbg(CommandKind::RequestUndo{}), "RequestUndo");
    EXPECT_EQ(dbg(CommandKind::RequestRedo{}), "RequestRedo");
    EXPECT_EQ(dbg(CommandKind::CaptureReset{}), "CaptureReset");
    EXPECT_EQ(dbg(CommandKind::RequestPlaybackSeek{2.5}), "RequestPlaybackSeek { time: 2.5 }");
    // This pair marks where the notation changes: 0.00001 is written with an exponent as 1e-5,
    // while 0.0001 keeps its decimal form.
    EXPECT_EQ(dbg(CommandKind::RequestPlaybackSeek{0.00001}), "RequestPlaybackSeek { time: 1e-5 }");
    EXPECT_EQ(dbg(CommandKind::RequestPlaybackSeek{0.0001}), "RequestPlaybackSeek { time: 0.0001 }");
    // A whole number still shows a fraction, 1.0, so a floating-point field can be told from an
    // integer one such as the transaction id.
    EXPECT_EQ(dbg(CommandKind::RequestPlaybackSetPlaybackSpeed{1}),
              "RequestPlaybackSetPlaybackSpeed { playback_speed: 1.0 }");
    // An optional shows its state: Some around a value that is present and None for an absent one,
    // so an explicit false would not look like a missing value.
    EXPECT_EQ(dbg(CommandKind::RequestRecorderStopRecording{true, std::nullopt}),
              "RequestRecorderStopRecording { close_recorder: Some(true), show_preview: None }");
    EXPECT_EQ(dbg(CommandKind::RequestProjectRename{"/p", "id", "New"}),
              R"(RequestProjectRename { project_path: Some("/p"), project_id: Some("id"), new_name: "New" })");
    // Nested values are written by the same rules at every depth. An empty list shows as [] and
    // not as None, because the selection is a list and not an optional.
    EXPECT_EQ(dbg(CommandKind::ProjectTimelineClipRightTrim{
                  TimelineRange{TimelinePosition::Absolute{1}, TimelinePosition::Relative{"s", 0.5}, std::nullopt},
                  {},
                  std::nullopt}),
              "ProjectTimelineClipRightTrim { range: TimelineRange { start: Absolute { project_time: 1.0 }, "
              "end: Relative { scene_id: \"s\", scene_time: 0.5 }, source: None }, selection: [], collapse: None }");
    EXPECT_EQ(dbg(CommandKind::TakeNameUpdate{"say \"hi\"\\\nit's é 日本 \x7f"}),
              R"(TakeNameUpdate { name: Some("say \"hi\"\\\nit's é 日本 \u{7f}") })");
    EXPECT_EQ(dbg(CommandKind::LogsDialogOpen{}), "LogsDialogOpen { session_id: None }");
    // The status is itself a variant with a field, so its name and braces appear inside Some,
    // without the name of the enclosing type.
    EXPECT_EQ(dbg(CommandKind::MediaTranscriptionStatusUpdate{TranscriptionStatus{TranscriptionStatus::Pending{}}}),
              "MediaTranscriptionStatusUpdate { status: Some(Pending { progress: None }) }");
    // A variant without fields is written as its bare name inside Some, with no quotes, which sets
    // it apart from a string.
    EXPECT_EQ(dbg(CommandKind::SettingsCountdownSoundUpdate{CountdownSound::Sticks}),
              "SettingsCountdownSoundUpdate { countdown_sound: Some(Sticks) }");
    EXPECT_EQ(dbg(CommandKind::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{true}),
              "SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate { enable: true }");

    // The envelope writes all five fields, including the absent ones, in declaration order.
    EXPECT_EQ(debug_text(GenericCommand{CommandKind{CommandKind::RequestPlaybackPlay{}}, std::nullopt, 3u,
                                        std::nullopt, 1u}),
              "GenericCommand { kind: RequestPlaybackPlay, scope: None, transaction: Some(3), interaction: None, "
              "source_window: Some(1) }");
    // A scope shows two names, the variant Scene and then the struct SceneScope it holds, because
    // the variant wraps a separate type.
    EXPECT_EQ(debug_text(GenericCommand{CommandKind{CommandKind::ProjectSceneDelete{}}, Scope{SceneScope{"p", "s"}}}),
              "GenericCommand { kind: ProjectSceneDelete, scope: Some(Scene(SceneScope { project_id: \"p\", "
              "scene_id: \"s\" })), transaction: None, interaction: None, source_window: None }");
    // The pretty style puts each field on its own line, indented by four spaces, with a comma
    // after the last one too.
    EXPECT_EQ(debug_text(CommandKind{CommandKind::RequestPlaybackSeek{2.5}}, json::DebugStyle::Pretty),
              "RequestPlaybackSeek {\n    time: 2.5,\n}");
    const std::string pretty_trim =
        debug_text(CommandKind{CommandKind::ProjectTimelineClipRightTrim{}}, json::DebugStyle::Pretty);
    // An empty list stays on one line in the pretty style. Only this part is searched for, so the
    // test does not depend on how the range above it is laid out.
    EXPECT_NE(pretty_trim.find("\n    selection: [],\n"), std::string::npos) << pretty_trim;

    // A command inside a notification action inside a command is written in full.
    Notification n;
    n.id = "n";
    n.actions = {NotificationAction{"Undo", HeldCommand{GenericCommand{CommandKind{CommandKind::RequestUndo{}}}},
                                    std::nullopt, std::nullopt, std::nullopt}};
    // The notification has other fields around its actions, so the test looks for the actions part
    // alone and does not pin the rest of the text.
    const std::string nested = dbg(CommandKind::NotificationCreate{n});
    EXPECT_NE(nested.find("actions: [NotificationAction { label: \"Undo\", command: Some(GenericCommand { kind: "
                          "RequestUndo, scope: None, transaction: None, interaction: None, source_window: None }), "
                          "close: None, delete: None, primary: None }]"),
              std::string::npos)
        << nested;
}

// The login token never shows in debug text, nor the token part of a deep link.
TEST(CommandJson, SecretsStayOutOfDebugText) {
    // The token's type, MaskedText, does the hiding, so each debug style and each enclosing value
    // must show *** without any handling of its own.
    const GenericCommand authorize{CommandKind{CommandKind::RequestAccountAuthorize{MaskedText{"tok-123-secret"}}}};
    EXPECT_EQ(debug_text(authorize.kind), "RequestAccountAuthorize { token: *** }");
    EXPECT_EQ(debug_text(authorize.kind, json::DebugStyle::Pretty), "RequestAccountAuthorize {\n    token: ***,\n}");
    // Printing the whole envelope must hide the token as well, since the command is then written
    // as a nested value.
    EXPECT_EQ(debug_text(authorize).find("tok-123"), std::string::npos);
    // It is still an ordinary string in JSON, both ways.
    EXPECT_EQ(json::to_text(authorize.kind), R"({"kind":"request.account.authorize","token":"tok-123-secret"})");
    auto read = command_from_text(R"({"kind":{"kind":"request.account.authorize","token":"tok-123-secret"}})");
    ASSERT_TRUE(read);
    // Reading gives back an equal command, so the real token is kept in memory and *** exists only
    // in the debug text.
    EXPECT_EQ(*read, authorize);
    // A masked field is still a required one: leaving it out is an error and does not give an
    // empty token.
    auto missing = command_from_text(R"({"kind":{"kind":"request.account.authorize"}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().bare_message(), "missing field `token`");
    // A number is refused just as for a plain string field, so masking does not loosen the type.
    auto number = command_from_value(*json::parse(R"({"kind":{"kind":"request.account.authorize","token":5}})"));
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message(), "invalid type: integer `5`, expected a string");

    // Pairs a link as it arrives with the part of it that debug text may show.
    struct Link {
        const char* link;
        const char* shown;
    };
    // Shown as every log line shows a link: up to its first path segment.
    for (const Link& l : std::vector<Link>{
             {"quenda://account/authorize/tok-123-secret", "quenda://account/authorize"},
             {"quenda://account/authorize?token=tok-123-secret", "quenda://account/authorize"},
             {"quenda://account/authorize", "quenda://account/authorize"},
             {"quenda://account/authorized/tok-123-secret", "quenda://account/authorized"},
             {"quenda://project/open?path=/a/b", "quenda://project/open"},
             // A URL reader drops tabs and line breaks, so these still carry the token.
             {"quenda://account/author\tize/tok-123-secret", "quenda://account/authorize"},
             {"quenda://account/authorize\n/tok-123-secret", "quenda://account/authorize"},
             {"quenda://account/\r\nauthorize/tok-123-secret", "quenda://account/authorize"},
             {"quenda://account/authorize\t", "quenda://account/authorize"},
             {"quenda://account/authorize%2Ftok-123-secret", "quenda://account/authorize"},
         }) {
        const CommandKind open{CommandKind::RequestDeepLinkOpen{DeepLinkText{l.link}}};
        // The expected part is itself passed through debug_text to get its quotes. The shown link
        // ends where the first path segment does, at a slash, a question mark or an encoded slash
        // %2F, so "authorized" is kept whole and not cut back to "authorize".
        EXPECT_EQ(debug_text(open), "RequestDeepLinkOpen { url: " + json::debug_text(std::string(l.shown)) + " }");
        // This repeats the main point apart from the exact wording: whatever form the shown link
        // takes, the token must not be in it.
        EXPECT_EQ(debug_text(open).find("tok-123"), std::string::npos);
        // JSON keeps the link exactly as given, tabs and line breaks included, because the
        // receiver needs all of it. The shortening applies to debug text only.
        EXPECT_EQ(json::to_value(open).find("url")->as_string(), l.link);
    }
    // The same link type inside a different message is shortened in the same way. The scheme here
    // is "q", so the cut does not depend on the application's own scheme.
    const IpcExternalMessage external{IpcExternalMessage::RequestOpenDeepLink{DeepLinkText{"q://account/authorize/t"}}};
    EXPECT_EQ(json::debug_text(external), "RequestOpenDeepLink { deep_link: \"q://account/authorize\" }");
}

}  // namespace
