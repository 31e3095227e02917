/*
 * Runs the child process that the service tests start: it reads a service command line and serves
 * one of a fixed set of services over IPC, with scripted tasks and listed microphones standing in
 * for real work and devices. Control enters at run_child, which sets up logging and the source
 * enumerators and then hands kRigServices to run_service_process. For the task worker, rig_lookup
 * maps a request's kind to rig_task, which branches on that same kind to succeed, fail, hang or
 * wait for a cancel. The parent steers a child through environment variables (log folder,
 * microphone list, result gate) and through files whose appearance the child polls for.
 */
#include <quenda/app_testing/service_rig.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <quenda/capture/testing.hpp>
#include <quenda/json/poly.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include "process/service/service_process.hpp"
#include "service/services/audio_output_detect/audio_output_detect.hpp"
#include "service/services/local_capture/local_capture.hpp"
#include "service/services/playback/playback.hpp"
#include "service/services/player/player.hpp"
#include "service/services/source_detect/source_detect.hpp"
#include "service/services/task_worker/task_worker.hpp"
#include "tasks/kinds.hpp"

namespace service_rig {
namespace {

namespace json = quenda::json;
namespace rt = quenda::rt;
namespace task = quenda::task;
namespace base = quenda::base;
namespace svc = quenda::service;
namespace proc = quenda::process::service;

// A service that echoes each message until its termination is cancelled or its connection yields
// no more messages. The start arguments choose a different ending: "fail" returns an error before
// anything is received, and "ignore_exit" lingers when asked to stop.
struct ScriptedService {
    rt::Task<base::Status> run(json::Value args, svc::ServiceConnection<ScriptedKind> connection,
                               rt::CancellationToken termination) {
        const json::Value* mode = args.is_object() ? args.find("mode") : nullptr;
        // Arguments that are no object, a missing mode and a mode that is no string all mean
        // "echo"; so does an unknown mode, since only "fail" and "ignore_exit" are compared below.
        const std::string text = mode != nullptr && mode->is_string() ? std::string(mode->as_string()) : "echo";
        if (text == "fail") co_return base::fail("scripted failure", base::Error("the cause"));
        const bool ignore_exit = text == "ignore_exit";
        for (;;) {
            auto cancelled = termination.cancelled();
            auto next = connection.receive();
            // Waiting on both at once lets a cancel end the service while no message is coming.
            // Index 0 is the cancel, index 1 the received message, following the order of the
            // arguments.
            auto event = co_await rt::select(cancelled, next);
            if (event.index() == 0) {
                // The sleep keeps the service alive for an hour after it was told to stop, so
                // whoever waits for a voluntary exit has to deal with a child that does not leave.
                if (ignore_exit) {
                    auto forever = rt::sleep(std::chrono::hours(1));
                    co_await forever;
                }
                co_return base::Status{};
            }
            auto& message = std::get<1>(event);
            if (!message) {
                if (ignore_exit) {
                    auto forever = rt::sleep(std::chrono::hours(1));
                    co_await forever;
                }
                co_return base::Status{};
            }
            // This is tested before the echo, so an exit message gets no reply: {"exit": 3} ends
            // the process with status 3. _Exit runs no destructors and no atexit handlers, which
            // is why the log is flushed by hand first.
            if (const json::Value* code = message->is_object() ? message->find("exit") : nullptr) {
                quenda::log::flush();
                std::_Exit(static_cast<int>(code->as_unsigned()));
            }
            auto send = connection.send(*message);
            if (auto sent = co_await std::move(send); !sent) co_return sent;
        }
    }
};

rt::Task<void> mark_ran(std::shared_ptr<bool> ran) {
    *ran = true;
    co_return;
}

// A read that never returns, as of a device or a mount that stopped answering: the pipe's write
// end stays open, so nothing ever comes, and the end of file never does.
int read_that_never_returns() {
    // Both ends stay open in this process on purpose. Closing pipe[1] would make the read return 0
    // at once, as the end of file. The return of -1 covers only a pipe that could not be made.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    char byte = 0;
    return static_cast<int>(::read(pipe[0], &byte, 1));
}

// One coroutine plays every kind. A kind with no branch of its own, such as "echo", reaches the
// last line and returns the text it was given. Arguments of another type are refused first, so
// even "throw" needs RigTaskArgs to get as far as throwing.
rt::Task<task::TaskOutcome> rig_task(task::SharedTaskRequest request, task::SharedTaskContext context) {
    const auto* args = request->args.get_if<RigTaskArgs>();
    if (args == nullptr) co_return std::unexpected(task::TaskError{std::string("not rig arguments")});
    if (request->kind == "throw") throw std::runtime_error("rig task threw");
    if (request->kind == "updates") {
        // Steps count from 1: a count of 3 sends 1, 2 and 3, and a count of 0 sends nothing. The
        // task then falls through to the last line and returns its text as the result.
        for (std::uint64_t step = 1; step <= args->count; ++step) {
            auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{step}));
            if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        }
    }
    if (request->kind == "first_wait") {
        // The probe runs only once this task waits: the send after which it has run is the
        // first that waited for the loop.
        auto ran = std::make_shared<bool>(false);
        (void)rt::spawn(mark_ran(ran));
        // Zero means that no send had to wait. If four sends complete at once and the fifth
        // suspends, mark_ran gets its turn during the fifth and the result is "5". The flag stays
        // true afterwards, so the test against 0 is what keeps the first step rather than the
        // last.
        std::uint64_t first_wait = 0;
        for (std::uint64_t step = 1; step <= args->count; ++step) {
            auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{step}));
            if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
            if (*ran && first_wait == 0) first_wait = step;
        }
        co_return task::TaskResult(RigTaskResult{std::to_string(first_wait)});
    }
    if (request->kind == "wait_cancel") {
        auto token = context->cancellation_token();
        co_await token.cancelled();
        co_return std::unexpected(task::TaskError{task::TaskError::Cancelled{}});
    }
    if (request->kind == "cancel_cleanup") {
        // Running: its one update says so. Once cancelled, its clean-up takes the file away.
        auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{1}));
        if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        auto token = context->cancellation_token();
        co_await token.cancelled();
        // The unlink is awaited before the outcome is returned, so whoever sees Cancelled can
        // already check that the file is gone. Its own result is not reported.
        auto removing = rt::spawn_blocking([path = args->text] { return ::unlink(path.c_str()); });
        co_await removing;
        co_return std::unexpected(task::TaskError{task::TaskError::Cancelled{}});
    }
    if (request->kind == "stuck_read") {
        // Running: its one update says so. Then a read that never returns, as of a device or a
        // mount that stopped answering: its token is never looked at.
        auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{1}));
        if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        // The read blocks a thread of the blocking pool rather than the loop, so the process still
        // handles its messages while this task hangs.
        auto reading = rt::spawn_blocking(&read_that_never_returns);
        co_await reading;
        co_return std::unexpected(task::TaskError{std::string("the read returned")});
    }
    if (request->kind == "tells_when_asked") {
        // Running: its one update says so. Once a file named after its text and ".tell" appears
        // it tells a second, then reads as the stuck read does.
        auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{1}));
        if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        // 6000 polls of 10 ms make about a minute. After that the task goes on as if it had been
        // asked.
        auto asked = rt::spawn_blocking([told = args->text + ".tell"] {
            // The limit only guards against a hang.
            for (int tick = 0; tick < 6000 && ::access(told.c_str(), F_OK) != 0; ++tick) ::usleep(10'000);
        });
        co_await asked;
        auto second = context->send_update(task::TaskUpdate(RigTaskUpdate{2}));
        if (auto sent = co_await std::move(second); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        auto reading = rt::spawn_blocking(&read_that_never_returns);
        co_await reading;
        co_return std::unexpected(task::TaskError{std::string("the read returned")});
    }
    if (request->kind == "held_read") {
        // Running: its one update says so. Then a read of its file, 2 MiB in, that returns only
        // when its drive answers it, its token unread.
        auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{1}));
        if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        // The offset is 2 << 20 = 2097152 bytes. A file that cannot be opened ends the wait at
        // once, and the task then gives the same error as after a finished read.
        auto reading = rt::spawn_blocking([path = args->text] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return -1;
            char byte = 0;
            const auto got = ::pread(fd, &byte, 1, off_t{2} << 20);
            ::close(fd);
            return static_cast<int>(got);
        });
        co_await reading;
        co_return std::unexpected(task::TaskError{std::string("the read returned")});
    }
    if (request->kind == "spins") {
        // Running: its one update says so. Then, its file open and read once, work for the
        // processor alone, telling nothing and reading nothing, until its Cancel.
        auto update = context->send_update(task::TaskUpdate(RigTaskUpdate{1}));
        if (auto sent = co_await std::move(update); !sent) co_return std::unexpected(task::TaskError{sent.error().message()});
        // The flag is shared by the coroutine and the blocking thread, and each holds a reference.
        // Relaxed loads are enough because the flag publishes no other data.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto spinning = rt::spawn_blocking([stop, path = args->text] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char byte = 0;
            if (fd >= 0) (void)::read(fd, &byte, 1);
            std::uint64_t turns = 0;
            while (!stop->load(std::memory_order_relaxed)) turns = turns * 31 + static_cast<unsigned char>(byte);
            if (fd >= 0) ::close(fd);
            return turns;
        });
        auto token = context->cancellation_token();
        co_await token.cancelled();
        // The store has to come before the wait: the flag is the loop's only way out, so awaiting
        // first would never finish.
        stop->store(true);
        co_await spinning;
        co_return std::unexpected(task::TaskError{task::TaskError::Cancelled{}});
    }
    co_return task::TaskResult(RigTaskResult{args->text});
}

// A kind needs an entry here as well as its branch in rig_task: without the entry the lookup gives
// null, and without the branch the kind behaves as "echo".
task::TaskRunner rig_lookup(std::string_view kind) {
    for (std::string_view known : {"echo", "updates", "first_wait", "throw", "wait_cancel", "cancel_cleanup", "stuck_read",
                                   "tells_when_asked", "held_read", "spins"}) {
        if (kind == known) return &rig_task;
    }
    return nullptr;
}

struct RigTaskWorkerService : svc::services::TaskWorkerService {
    RigTaskWorkerService() : TaskWorkerService(&rig_lookup) {}
};

// Cancels `until` once the file `gate` exists. The limit only guards against a hang.
rt::Task<void> open_at_gate(std::string gate, rt::CancellationToken until) {
    // The pause is a runtime sleep, so the loop keeps serving other work between looks. After 6000
    // pauses of 10 ms, about a minute, the token is cancelled even without the file.
    for (int i = 0; i < 6000 && ::access(gate.c_str(), F_OK) != 0; ++i) {
        auto pause = rt::sleep(std::chrono::milliseconds(10));
        co_await pause;
    }
    until.cancel();
}

// With QUENDA_TEST_RESULT_GATE set, the first run's result, once the service's loop has it, goes
// out only once the file it names exists (said first: "Holding the result of <id>").
rt::CancellationToken hold_result_at_gate(task::TaskRequestId id) {
    static std::atomic<bool> held_one{false};
    rt::CancellationToken until;
    const char* gate = std::getenv("QUENDA_TEST_RESULT_GATE");
    // A token returned already cancelled means there is nothing to wait for. The exchange lets a
    // single run per process be held, even if two ask at once; with no gate set it is not
    // evaluated.
    if (gate == nullptr || held_one.exchange(true)) {
        until.cancel();
        return until;
    }
    QLOG_INFO("service_rig", "Holding the result of {}", id);
    rt::spawn(open_at_gate(gate, until));
    return until;
}

// The types are registered before the handler starts, as it may meet rig arguments in its first
// request.
rt::Task<base::Status> run_rig_task_worker(std::string name, json::Value args, quenda::ipc::IpcClient client,
                                           rt::mpsc::Receiver<quenda::ipc::MainToServiceEnvelope> incoming) {
    register_rig_types();
    // The hook lives in this coroutine's frame, so it stays installed until the awaited handler
    // has finished. Returning the handler's task without awaiting it here would remove the hook
    // too early.
    const svc::services::ScopedBeforeResult holding(&hold_result_at_gate);
    auto run = proc::run_service_handler<svc::TaskWorkerKind, RigTaskWorkerService>(
        std::move(name), std::move(args), std::move(client), std::move(incoming));
    co_return co_await std::move(run);
}

// The source_detect child's machine: the microphones listed in the file named by
// QUENDA_TEST_MICROPHONES (one id a line, read at every refresh), and nothing else.
class ListedMicrophone final : public quenda::capture::CaptureSource {
public:
    explicit ListedMicrophone(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string name() const override { return "Listed " + id_; }
    quenda::capture::SourceKind kind() const override { return quenda::capture::SourceKind::Microphone{}; }
    std::vector<quenda::capture::SupportedSourceConfiguration> supported_configurations() const override { return {}; }
    bool is_default() const override { return false; }
    std::optional<quenda::capture::SourceTransport> transport() const override {
        return quenda::capture::SourceTransport::BuiltIn;
    }

private:
    std::string id_;
};

// The file is opened anew on each call, so a test can plug or unplug a microphone by rewriting it.
// A file that cannot be opened gives an empty list, not an error; blank lines are skipped, and a
// repeated line gives two sources of one id.
class ListedMicrophones final : public quenda::capture::SourceEnumerator {
public:
    base::Result<std::vector<quenda::capture::SourceRef>> enumerate() override {
        std::vector<quenda::capture::SourceRef> out;
        const char* path = std::getenv("QUENDA_TEST_MICROPHONES");
        std::ifstream in(path != nullptr ? path : "");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(std::make_shared<ListedMicrophone>(line));
        }
        return out;
    }
};

class NoSources final : public quenda::capture::SourceEnumerator {
public:
    base::Result<std::vector<quenda::capture::SourceRef>> enumerate() override {
        return std::vector<quenda::capture::SourceRef>();
    }
};

// The task worker has a hand-written entry because it needs its types and its result hook set up
// around the handler; the others use the stock one.
const proc::ServiceEntry kRigServices[] = {
    proc::service_entry<svc::AudioOutputDetectKind, svc::services::AudioOutputDetectService>,
    proc::service_entry<svc::SourceDetectKind, svc::services::SourceDetectService>,
    {svc::TaskWorkerKind::kName, &run_rig_task_worker},
    proc::service_entry<svc::LocalCaptureKind, svc::services::LocalCaptureService>,
    proc::service_entry<svc::PlayerKind, svc::services::PlayerService>,
    proc::service_entry<svc::PlaybackKind, svc::services::PlaybackService>,
    proc::service_entry<ScriptedKind, ScriptedService>,
};

}  // namespace

void register_rig_types() {
    // Repeated and concurrent calls are fine: the first registers, and the others return once it
    // is done.
    static std::once_flag once;
    std::call_once(once, [] {
        task::register_framework_types();
        json::register_type<task::TaskArgsFamily, RigTaskArgs>("RigTaskArgs");
        json::register_type<task::TaskResultFamily, RigTaskResult>("RigTaskResult");
        json::register_type<task::TaskUpdateFamily, RigTaskUpdate>("RigTaskUpdate");
    });
}

// Returns -1 when the command line is not a service child's, so that a caller can tell this from a
// child that ran: 0 for success, 1 for failure. An example is "service --service NAME --ipc
// ADDRESS --enable-gpu" after the program's name.
int run_child(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "service") return -1;
    std::string name;
    std::string ipc;
    bool gpu = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        // An option that takes a value consumes the next word; as the last word it is ignored,
        // like any unknown word. A repeated option keeps its last value.
        if (word == "--service" && i + 1 < argc) name = argv[++i];
        else if (word == "--ipc" && i + 1 < argc) ipc = argv[++i];
        else if (word == "--enable-gpu") gpu = true;
    }
    // A child that never connects, until it is killed.
    if (name == "silent") {
        // pause returns after a handled signal, hence the loop. This comes before logging and IPC
        // are set up, so such a child leaves no log of its own.
        for (;;) ::pause();
    }
    quenda::log::LoggerConfig config;
    config.level = quenda::log::LevelFilter::Debug;
    config.name = name;
    if (const char* dir = std::getenv("QUENDA_TEST_LOG_DIR")) config.log_dir = dir;
    (void)quenda::log::Logger::init_slave(std::move(config));
    // The backends must outlive run_service_process, since sources are enumerated while the
    // service runs. Only the first of the three enumerators ever lists anything.
    const quenda::capture::testing::ScopedSourceBackends backends(
        {std::make_shared<ListedMicrophones>(), std::make_shared<NoSources>(), std::make_shared<NoSources>()});
    const bool success = proc::run_service_process(name, ipc, gpu, kRigServices);
    quenda::log::flush();
    return success ? 0 : 1;
}

}  // namespace service_rig
