// The source detect actor beside the real command actor and store: through its service seam
// (each started "service" is a queue the test feeds), and end to end with the real
// source_detect child against a private PulseAudio daemon.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"
#include <quenda/app_testing/scripted.hpp>

#include <quenda/store/defaults.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <algorithm>
#include <climits>

namespace {

namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace detect = quenda::process::main::runtime::actors::source_detect;
namespace K = store::variants::CommandKind;
using namespace std::chrono_literals;
using quenda::log::Level;

// The services the seam started: the queue that feeds each one's stream, and its owner.
struct FakeServices {
    // Dropping a sender from this list ends that service's stream, as the death of its child
    // would. The owners are held weakly, so the test can see when the actor lets go of a service
    // without keeping it alive itself.
    std::vector<rt::mpsc::Sender<store::SourceDetectServiceMessage>> streams;
    std::vector<std::weak_ptr<void>> owners;
    std::size_t fail_from = SIZE_MAX;  // the start that fails, and every one after it
};

rt::Task<base::Result<detect::StartedService>> fake_start(std::shared_ptr<FakeServices> services) {
    // The number of streams so far is the index of this start. A failed start adds no stream, so
    // the next one fails as well, and the default limit is never reached.
    if (services->streams.size() >= services->fail_from) co_return base::fail("no child today");
    auto [sender, receiver] = rt::mpsc::channel<store::SourceDetectServiceMessage>(16);
    // The number inside is never used. The pointer's lifetime alone stands for the service, and
    // the weak copy has to be taken before the pointer moves into the result.
    auto owner = std::make_shared<int>(0);
    services->streams.push_back(std::move(sender));
    services->owners.push_back(owner);
    co_return detect::StartedService{std::move(receiver), std::move(owner)};
}

rt::Task<base::Status> hard_refresh(detect::SourceDetectActorHandle handle) {
    auto refreshing = handle.hard_refresh();
    co_return co_await std::move(refreshing);
}

// Sources are authorized in all these tests. What varies is the kind, the connection and the
// default flag, which the actor's rules depend on.
store::SourceMetadata metadata(std::string id, store::DetectedSourceKind kind, bool connected, bool is_default,
                               std::string name = "a source") {
    store::SourceMetadata m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.kind = std::move(kind);
    m.status = connected ? store::DetectedSourceStatus::Connected : store::DetectedSourceStatus::Disconnected;
    m.authorized = true;
    m.is_default = is_default;
    return m;
}
store::DetectedSourceKind window() { return store::DetectedSourceKind::Screen{true}; }
store::DetectedSourceKind display() { return store::DetectedSourceKind::Screen{false}; }
store::DetectedSourceKind camera() { return store::DetectedSourceKind::Camera{}; }
store::DetectedSourceKind microphone() { return store::DetectedSourceKind::Microphone{}; }

class SourceDetectActor : public quenda::command_testing::ActorTest {
protected:
    // Just the command actor starts here. The source detect actor waits for start_actor(), so a
    // test can first put projects into the store.
    void SetUp() override { start(); }

    void start_actor() {
        runtime.block_on(quenda::task::testing::run_call([&] {
            // The starter owns its copy of the shared services, because the actor calls it again
            // for each hard refresh. Commands go into the tap and not straight to the command
            // actor, which lets the test see them on their way.
            auto services_copy = services;
            handle = detect::init_source_detect_actor([services_copy] { return fake_start(services_copy); }, tap.first,
                                                      manager);
        }));
        pump();
    }
    // Runs everything, handing the actor's commands on to the command actor.
    void pump() {
        // Forwarding a command can wake the actors again, so settling and forwarding alternate.
        // The fixed number of rounds keeps a command that triggers itself from looping forever,
        // and the last settle applies what the final round forwarded.
        for (int round = 0; round < 4; ++round) {
            settle();
            for (auto& command : tapped()) {
                sent.push_back(command);
                send(std::move(command));
            }
        }
        settle();
    }
    // Without an index the list goes to the service started last. The pump delivers it and carries
    // the resulting command through to the store before this returns.
    void report(std::vector<store::SourceMetadata> list, std::size_t service = SIZE_MAX) {
        auto& stream = service == SIZE_MAX ? services->streams.back() : services->streams.at(service);
        ASSERT_TRUE(stream.try_send(store::SourceDetectServiceMessage(std::move(list))));
        pump();
    }
    // The one "sources.update" sent since the last call.
    K::SourcesUpdate take_update() {
        // Emptying the record makes the next call see new commands alone. A wrong count or kind is
        // recorded as a failure and the test goes on, with a default update if there is none to
        // return.
        auto commands = std::exchange(sent, {});
        EXPECT_EQ(commands.size(), 1U);
        if (commands.empty()) return {};
        EXPECT_FALSE(commands[0].scope);
        const auto* update = commands[0].kind.get_if<K::SourcesUpdate>();
        EXPECT_NE(update, nullptr);
        return update != nullptr ? *update : K::SourcesUpdate{};
    }
    std::vector<std::string> stored_ids() const {
        std::vector<std::string> ids;
        for (const auto& [id, source] : state().root.app.sources) ids.push_back(id);
        // Sorted so that the expectations don't depend on the order in which the store holds its
        // sources.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::optional<detect::SourceDetectActorHandle> handle;
    std::vector<store::GenericCommand> sent;
};

TEST_F(SourceDetectActor, TheFirstListAfterEachStartReplacesTheSetAndLaterOnesDoNot) {
    start_actor();
    ASSERT_EQ(services->streams.size(), 1U);
    report({metadata("mic", microphone(), true, true), metadata("cam", camera(), true, false)});
    auto first = take_update();
    EXPECT_EQ(first.hard_refresh, true);
    ASSERT_EQ(first.sources.size(), 2U);
    EXPECT_EQ(first.sources[0].id, "mic");  // in the service's order
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"cam", "mic"}));

    report({});  // an empty later list changes nothing
    const auto later = take_update();
    EXPECT_EQ(later.hard_refresh, false);
    EXPECT_TRUE(later.sources.empty() && later.removals.empty());
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"cam", "mic"}));

    // A hard refresh starts a new service and drops the old one; its first list, even an
    // empty one, replaces the set.
    ASSERT_TRUE(runtime.block_on(hard_refresh(*handle)));
    pump();
    ASSERT_EQ(services->streams.size(), 2U);
    // The expired owner shows that the actor released the old service, and the live one that it
    // holds the new.
    EXPECT_TRUE(services->owners[0].expired());
    EXPECT_FALSE(services->owners[1].expired());
    EXPECT_EQ(log_count("Hard-refreshing source detect service"), 1U);
    // The same empty list that changed nothing above now clears the store, because it is the first
    // from this service and carries the hard refresh flag.
    report({});
    EXPECT_EQ(take_update().hard_refresh, true);
    EXPECT_TRUE(stored_ids().empty());
}

TEST_F(SourceDetectActor, DisconnectedWindowsGoUnlessBoundAndNothingDisconnectedIsTheDefault) {
    store::Project project = store::default_project();
    project.id = "p";
    store::ProjectSource bound;
    bound.id = "ps";
    bound.kind = store::SourceKind::Screen{true};
    bound.binded_source = "w-bound";
    project.sources.insert("ps", bound);
    // The project is written straight into the store before the actor starts, so the binding is
    // there when the first list arrives. The write guard is a temporary and is gone after this
    // statement.
    manager.store()->blocking_write()->root.projects.insert("p", std::move(project));
    start_actor();
    // One window is connected and everything else is not. The loose window alone is a window,
    // disconnected and unbound, so it is removed. The disconnected display, camera and microphone
    // stay, and the four sources reported as default lose that mark.
    report({metadata("w-bound", window(), false, true, "Bound window"),
            metadata("w-loose", window(), false, false, "Loose window"),
            metadata("w-open", window(), true, false, "Open window"),
            metadata("d", display(), false, true), metadata("cam", camera(), false, true),
            metadata("mic", microphone(), false, true)});
    const auto update = take_update();
    EXPECT_EQ(update.removals, std::vector<std::string>{"w-loose"});
    std::vector<std::string> kept;
    for (const auto& source : update.sources) {
        kept.push_back(source.id);
        EXPECT_FALSE(source.is_default) << source.id;
    }
    // The sources that stay keep the order of the service's list, with the removed window left
    // out.
    EXPECT_EQ(kept, (std::vector<std::string>{"w-bound", "w-open", "d", "cam", "mic"}));
    EXPECT_EQ(update.sources[0].status, store::SourceStatus::Disconnected);
    EXPECT_EQ(state().root.app.sources.at("w-bound").status, store::SourceStatus::Disconnected);
}

TEST_F(SourceDetectActor, TheLogRedactsWindowTitlesWhileTheCommandKeepsThem) {
    start_actor();
    report({metadata("w", window(), true, false, "Secret plans"), metadata("mic", microphone(), true, true, "Desk mic")});
    const auto update = take_update();
    EXPECT_EQ(update.sources[0].name, "Secret plans");
    EXPECT_EQ(log_count("Sources updated:"), 1U);
    // The id and the status stay readable in the log, so a window can still be traced without its
    // title. The microphone's name is logged as it is.
    EXPECT_EQ(log_count("(name=Redacted, id=w, status=Connected, authorized=true, default=false, transport=None)"), 1U);
    EXPECT_EQ(log_count("] (name=Desk mic, id=mic,"), 1U);
    EXPECT_EQ(log_count("Secret plans"), 0U);
}

TEST_F(SourceDetectActor, AServiceThatEndsLeavesTheListAndAFailedRestartEndsTheActor) {
    start_actor();
    report({metadata("mic", microphone(), true, true)});
    // Takes the first update out of the record, so the check after the stream's end can expect no
    // command at all.
    take_update();
    services->streams.clear();  // the child died: its stream ends
    pump();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"mic"});

    // The streams were cleared, so the next start has index 0 and fails.
    services->fail_from = 0;
    // The refresh succeeds because the actor accepts the request. The start that follows fails, is
    // logged and ends the actor, so the second refresh has nobody to reach. The stored sources
    // outlive both.
    ASSERT_TRUE(runtime.block_on(hard_refresh(*handle)));
    pump();
    EXPECT_EQ(log_count("Failed to initialize source detect actor: no child today"), 1U);
    EXPECT_FALSE(runtime.block_on(hard_refresh(*handle)));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"mic"});
}

}  // namespace
