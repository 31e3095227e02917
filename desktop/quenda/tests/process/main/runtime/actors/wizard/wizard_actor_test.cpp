// The wizard actor beside the real command actor and store on the manual clock: the records
// it waits for arrive as the actors that load them would send them.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/wizard/wizard_actor.hpp"
#include <quenda/app_testing/scripted.hpp>

namespace {

namespace store = quenda::store;
namespace wizard = quenda::process::main::runtime::actors::wizard;
namespace K = store::variants::CommandKind;
using namespace std::chrono_literals;

store::Permissions permissions(bool screen, bool camera, bool microphone, bool accessibility) {
    store::Permissions p;
    p.loaded = true;
    p.has_screen_capture_permission = screen;
    p.has_camera_permission = camera;
    p.has_microphone_permission = microphone;
    p.has_accessibility_permission = accessibility;
    return p;
}

store::Activity activity(bool clicked, bool skipped_all) {
    store::Activity a;
    a.loaded = true;
    a.has_clicked_get_started = clicked;
    a.has_skipped_screen_recording_permissions = skipped_all;
    a.has_skipped_camera_permissions = skipped_all;
    a.has_skipped_microphone_permissions = skipped_all;
    a.has_skipped_accessibility_permissions = skipped_all;
    return a;
}

class WizardActor : public quenda::command_testing::ActorTest {
protected:
    void SetUp() override {
        {
            auto state = manager.store()->blocking_write();
            state->root.app.permissions.loaded = false;
            state->root.app.activity.loaded = false;
        }
        start();
        runtime.block_on(
            quenda::task::testing::run_call([&] { wizard::init_wizard_actor(manager, tap.first, quitting); }));
    }
    // Applies a command as its loading actor would send it.
    void apply(store::CommandKind kind) {
        send(store::GenericCommand{.kind = std::move(kind)});
        settle();
    }
    std::vector<store::GenericCommand> opened() {
        std::vector<store::GenericCommand> out;
        for (auto& command : tapped())
            if (command.kind.is<K::AppWizardDialogOpen>()) out.push_back(std::move(command));
        return out;
    }

    quenda::rt::CancellationToken quitting;
};

TEST_F(WizardActor, OpensTheDialogAtTheFirstLookAfterBothRecordsLoaded) {
    apply(K::AppPermissionsUpdate{permissions(true, true, true, true)});
    settle(250ms);
    apply(K::AppActivityUpdate{activity(false, false)});  // "get started" not clicked
    EXPECT_TRUE(opened().empty());
    settle(60ms);  // the look at 300 ms
    const auto commands = opened();
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_FALSE(commands[0].scope);
    EXPECT_EQ(log_count("Detected missing wizard step, opening wizard dialog"), 1U);
    settle(10s);
    EXPECT_TRUE(opened().empty());
}

TEST_F(WizardActor, NeverLoadedRecordsEndItAfterFiveSecondsWithOneLine) {
    apply(K::AppPermissionsUpdate{permissions(false, false, false, false)});
    settle(6s);
    EXPECT_TRUE(opened().empty());
    const auto lines = logs.matching("Failed to initialize wizard actor: ");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].text.ends_with("Unable to wait for condition, timed out")) << lines[0].text;
}

// A program that is quitting opens no wizard, even when the records it waited for come after the
// quit's start, and its decision ends without a line.
TEST_F(WizardActor, AQuitBegunWhileItWaitsEndsItQuietly) {
    apply(K::AppPermissionsUpdate{permissions(true, true, true, true)});
    settle(150ms);
    quitting.cancel();
    apply(K::AppActivityUpdate{activity(false, false)});  // a step is open
    settle(6s);
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(logs.matching("Failed to initialize wizard actor: ").empty());
    EXPECT_EQ(log_count("Detected missing wizard step, opening wizard dialog"), 0U);
}

// Once the quit begins, the wizard's wait ends with it: its task is over at once, and what it
// held goes with it (its command queue's sender, the only one of a queue of its own here), so
// nothing of it outlives the quit's start.
TEST_F(WizardActor, AQuitBegunWhileItWaitsEndsItsTaskAtOnce) {
    auto own = quenda::rt::mpsc::channel<store::GenericCommand>(quenda::process::main::runtime::actors::kCommandQueueCapacity);
    runtime.block_on(quenda::task::testing::run_call(
        [&] { wizard::init_wizard_actor(manager, std::move(own.first), quitting); }));
    settle(150ms);
    ASSERT_FALSE(own.second.is_closed()) << "the wizard ended before the records were loaded or the quit began";
    quitting.cancel();
    settle(1ms);
    EXPECT_TRUE(own.second.is_closed()) << "the wizard's wait went on after the quit had begun";
    EXPECT_TRUE(logs.matching("Failed to initialize wizard actor: ").empty());
}

TEST(WizardSteps, AStepIsOpenUntilClickedGrantedOrSkipped) {
    struct Case {
        const char* name;
        store::Permissions permissions;
        store::Activity activity;
        bool open;
    };
    store::Activity camera_not_skipped = activity(true, true);
    camera_not_skipped.has_skipped_camera_permissions = false;
    const std::vector<Case> cases{
        {"clicked, every step skipped", permissions(false, false, false, false), activity(true, true), false},
        {"get started not clicked", permissions(true, true, true, true), activity(false, true), true},
        {"everything granted", permissions(true, true, true, true), activity(true, false), false},
        {"granted camera closes its step", permissions(false, true, false, false), camera_not_skipped, false},
        {"camera neither granted nor skipped", permissions(true, false, true, true), camera_not_skipped, true},
        {"microphone neither", permissions(true, true, false, true), activity(true, false), true},
        {"screen neither", permissions(false, true, true, true), activity(true, false), true},
        {"accessibility neither", permissions(true, true, true, false), activity(true, false), true},
    };
    for (const Case& c : cases) EXPECT_EQ(wizard::has_open_step(c.permissions, c.activity), c.open) << c.name;
}

}  // namespace
