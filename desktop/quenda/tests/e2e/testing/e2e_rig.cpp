/*
 * Runs the main runtime inside the test process under a home folder of its own, with the window
 * manager's loop on one thread and the runtime on another. Tests send commands as a page would,
 * then read the outcome from store snapshots and from the window manager's records. The test
 * program also serves as its own child processes: roles registered before main are looked up by
 * the first argument. Construction waits in turn for the loop, the runtime's initialization, the
 * main window and the actors; destruction ends the runtime before the loop.
 */
#include <quenda/app_testing/e2e_rig.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/base/fatal.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/eventually.hpp>

#include <quenda/app_testing/capture_rig.hpp>

namespace quenda::e2e {
namespace fs = std::filesystem;

namespace {

struct Role {
    std::string argument;
    int (*body)();
};

// Filled by static objects, before main: read only after.
std::vector<Role>& roles() {
    // A function-local static is built on first use, so a ChildRole object in another source file
    // can register itself whatever the order in which static objects are initialized.
    static std::vector<Role> added;
    return added;
}

}  // namespace

ChildRole::ChildRole(std::string argument, int (*body)()) { roles().push_back(Role{std::move(argument), body}); }

// The first role registered for an argument wins. With no argument or no match, the capture rig's
// own child handling decides the exit code.
int run_child(int argc, char** argv) {
    for (const Role& role : roles())
        if (argc >= 2 && role.argument == argv[1]) return role.body();
    return capture_rig::run_child(argc, argv);
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    return testing::eventually(condition, limit);
}

// The manager is made on the thread that runs its loop, as the loop requires.
struct Rig::Loop {
    // The wait holds the constructor back until manager is filled, so a caller can take handles
    // from it as soon as the Loop exists.
    Loop() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread = std::thread([this, &ready] {
            auto created = wm::WindowManager::create(false, "0.16.0");
            if (!created) base::fatal(created.error().message());
            manager.emplace(std::move(*created));
            ready.set_value();
            manager->run();
        });
        started.wait();
    }
    // The exit request comes from outside the loop's thread and lets run() return; without it the
    // join would not end. The join comes before the members are destroyed, so manager outlives its
    // loop.
    ~Loop() {
        manager->handle().exit();
        thread.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    std::optional<wm::WindowManager> manager;
    std::thread thread;
};

namespace {

// Returns the path so that an initializer can create a folder and set its variable in one
// expression.
fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// The variables are set while members are initialized, before the body starts the daemon, the loop
// or the runtime that may look folders up. home_ has to be declared ahead of them, because members
// are initialized in declaration order.
Rig::Rig(RigOptions options)
    : home_env_("HOME", home_.path().c_str()),
      data_env_("XDG_DATA_HOME", made(home_.path() / "data").c_str()),
      config_env_("XDG_CONFIG_HOME", made(home_.path() / "config").c_str()),
      cache_env_("XDG_CACHE_HOME", made(home_.path() / "cache").c_str()),
      runtime_env_("XDG_RUNTIME_DIR", made(home_.path() / "run").c_str()),
      store_manager_(store::testing::fixed_environment()) {
    fs::create_directories(home_.path() / "data" / "quenda" / "logs");
    (void)capture_rig::xvfb();
    if (!pulse_.ready()) base::fatal("the PulseAudio daemon did not start");
    loop_ = std::make_unique<Loop>();

    auto [commands, receiver] = rt::mpsc::channel<store::GenericCommand>(
        process::main::runtime::actors::kCommandQueueCapacity);
    // The rig keeps a copy of the sender for command_sender(); the original is moved into the
    // arguments below.
    commands_.emplace(commands);
    process::main::runtime::MainRuntimeArgs args{
        .window_manager = loop_->manager->handle(),
        .store_manager = store_manager_,
        .resource_manager = loop_->manager->resource_manager(),
        .ui = process::main::UiTarget::Bundled,
        .command_sender = std::move(commands),
        .command_receiver = std::move(receiver),
        .shutdown = shutdown_,
        .command_line = {},
        // This program is every child.
        .service_executable = fs::read_symlink("/proc/self/exe"),
        .dialogs = std::move(options.dialogs),
        .module_table = std::move(options.module_table),
        .on_started =
            [started = started_](const process::main::runtime::RuntimeContext& context) {
                // The same mutex guards the read in shown below. The callback captures the shared
                // start record, not the rig.
                const std::lock_guard lock(started->mutex);
                started->actors.emplace(StartedActors{*context.project, *context.import, *context.transcription});
            },
    };
    auto [initialized, initialization] = rt::oneshot::channel<base::Status>();
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "main-runtime"},
                                   [args = std::move(args), initialized = std::move(initialized)]() mutable {
                                       process::main::runtime::run_main_runtime_thread(std::move(args),
                                                                                       std::move(initialized));
                                   });
    if (!thread) base::fatal(thread.error().message());
    runtime_thread_.emplace(std::move(*thread));
    auto signal = rt::blocking_wait(std::move(initialization));
    // An empty signal means that no status arrived, and a failed *signal that the runtime reported
    // an error; both stop here.
    if (!signal || !*signal) base::fatal("the main runtime did not start");
    // The runtime asks for the main window once every actor has started.
    if (!eventually([&] { return !loop_->manager->records().windows().empty(); }))
        base::fatal("the main window was never created");
    const auto shown = [this] {
        const std::lock_guard lock(started_->mutex);
        return started_->actors.has_value();
    };
    if (!eventually(shown)) base::fatal("the runtime's actors were never shown");
}

// The runtime is joined while the window loop still runs, since it holds a handle to that window
// manager. Only then is the loop taken down.
Rig::~Rig() {
    commands_.reset();
    shutdown_.cancel();
    if (runtime_thread_) {
        auto joined = runtime_thread_->join();
        if (!joined) ADD_FAILURE() << "the main runtime did not end: " << joined.error().message();
    }
    loop_.reset();
    // The runtime's children are ended in the background as their handles go.
    EXPECT_TRUE(eventually([] { return !testing::child_with("service"); })) << "a child outlived the runtime";
}

// The command travels as a page message in its serialized form, not straight onto the command
// queue. Nothing waits for its effect, so callers poll state() afterwards.
void Rig::send(PageCommand command) {
    store::GenericCommand generic{.kind = std::move(command.kind), .scope = std::move(command.scope)};
    loop_->manager->publish_page_message(
        wm::IPCWebEvent{command.window, wm::IPCWebEvent::Payload{store::command_to_value(generic)}});
}

// Gives a copy of the store as it is now; a caller that waits for a change has to call again for
// each look.
store::Store Rig::state() const { return *store_manager_.store()->blocking_read(); }

std::map<std::string, wm::VideoFrame> Rig::frames() const { return loop_->manager->records().frames(); }

// Taking the requests empties the window manager's record, so they are gathered in requests_. If
// three came before the first call and two more before the second, the second returns all five.
const std::vector<wm::WindowRequest>& Rig::requests() {
    for (auto& timed : loop_->manager->records().take_requests()) requests_.push_back(std::move(timed.request));
    return requests_;
}

// Walks the whole history each time, so a later call gives the earlier events again. A message
// that does not parse fails the test but does not stop the walk.
std::vector<store::MainEventPayload> Rig::page_events(wm::WindowId window) {
    std::vector<store::MainEventPayload> events;
    for (const auto& request : requests()) {
        const auto* message = std::get_if<wm::requests::SendIpcMessage>(&request);
        if (message == nullptr || message->target != window) continue;
        auto event = store::main_event_from_value(message->message);
        if (!event) {
            ADD_FAILURE() << "not a page event: " << json::to_text(message->message);
            continue;
        }
        events.push_back(std::move(*event));
    }
    return events;
}

// The promise is shared with the callback because an answer may still come after the wait of 60
// seconds has given up and this function has returned. Status 0 stands for no answer in time.
wm::HttpResponse Rig::ask(const std::string& path) {
    auto promise = std::make_shared<std::promise<wm::HttpResponse>>();
    auto answer = promise->get_future();
    loop_->manager->resource_manager().handle_request(
        wm::HttpRequest{.uri = "quenda://resource/" + path}, nullptr,
        [promise](wm::HttpResponse response) { promise->set_value(std::move(response)); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {.status = 0};
    return answer.get();
}

}  // namespace quenda::e2e
