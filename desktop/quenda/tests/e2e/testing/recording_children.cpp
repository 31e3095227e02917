/*
 * Logs what a service child receives and, in the test's process, reads those logs back.
 * `run_child` opens the child's log and hands the recording services to the real service process;
 * their loops turn each message into text with `described` and write it with `note`. `lines` later
 * scans the log files and groups the texts by process id. The two sides share nothing but the
 * wording of the log lines, so a change to a marker or to the line format has to be made in both.
 */
#include <quenda/app_testing/recording_children.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/model/services_state.hpp>

#include "process/service/service_process.hpp"
#include "service/kinds.hpp"
#include "service/types.hpp"

namespace recording_children {
namespace {

namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace svc = quenda::service;
namespace proc = quenda::process::service;

constexpr const char* kChildTarget = "quenda::tests::recording_children";
// Begins the start line that `run_child` writes and `lines` looks for. "Recording" is neither of
// the kinds, so a start line cannot pass for a message line.
constexpr std::string_view kBeganMarker = "Recording child";

// An unset variable and an empty one read the same: the service is not selected.
std::string selected_mode(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

// Logs one line of this child and writes it out at once, unless `later` (the many patch
// messages of a test that floods the store are written with the next line).
void note(std::string_view kind, const std::string& text, bool later = false) {
    // `lines` finds the text by this exact shape, and ends it at the first double quote.
    QLOG_INFO(kChildTarget, "{} child {} {}", kind, ::getpid(), text);
    if (!later) quenda::log::flush();
}

// std::_Exit runs no destructors or exit handlers and flushes nothing, so the line must be flushed
// by `note` before it.
[[noreturn]] void exit_now(std::string_view kind, int status) {
    note(kind, fmt::format("exits with status {}", status));
    std::_Exit(status);
}

// Splits the value at white space: "End 3.5 10" gives status End, time 3.5 and duration 10.
// Numbers that are left out stay 0.
store::PlaybackServiceMessage report_message(const std::string& value) {
    std::istringstream in(value);
    std::string status;
    double time = 0.0;
    double duration = 0.0;
    in >> status >> time >> duration;
    store::PlaybackServiceMessage::UpdatePlayback update;
    // A word other than "End" or "Playing" counts as Paused; it is not an error.
    update.status = status == "End"       ? store::PlaybackStatus::End
                    : status == "Playing" ? store::PlaybackStatus::Playing
                                          : store::PlaybackStatus::Paused;
    update.time = time;
    update.duration = duration;
    update.playback_speed = 1.0;
    return store::PlaybackServiceMessage{std::move(update)};
}

// A frame of 64×36 pixels that has no planes: no receiver can read it.
store::PlaybackServiceMessage bad_packet() {
    store::PlaybackServiceMessage::VideoPacket packet;
    packet.packet.width = 64;
    packet.packet.height = 36;
    return store::PlaybackServiceMessage{std::move(packet)};
}

// The text that follows "got " in the log; tests compare it, so its format is part of what they
// rely on.
std::string described(const store::PlaybackMainMessage& message) {
    using M = store::PlaybackMainMessage;
    if (message.is<M::Play>()) return "Play";
    if (message.is<M::Pause>()) return "Pause";
    if (const auto* seek = message.get_if<M::Seek>()) return fmt::format("Seek {}", seek->time);
    if (const auto* speed = message.get_if<M::SetPlaybackSpeed>())
        return fmt::format("SetPlaybackSpeed {}", speed->playback_speed);
    if (const auto* parameter = message.get_if<M::SetParameter>())
        return fmt::format("SetParameter {}={}", parameter->key, parameter->value);
    if (message.is<M::StoreSnapshot>()) return "StoreSnapshot";
    // What remains here is taken to be a StorePatch, and the pointer is used unchecked: a new kind
    // of message needs its branch above. Records 4 and 5 become "StorePatch 4,5", which shows a
    // test how updates were batched.
    std::string sequences;
    for (const auto& record : message.get_if<M::StorePatch>()->records) {
        if (!sequences.empty()) sequences += ',';
        sequences += std::to_string(record.sequence);
    }
    return "StorePatch " + sequences;
}

std::string described(const store::PlayerMainMessage& message) {
    using M = store::PlayerMainMessage;
    if (message.is<M::Play>()) return "Play";
    if (message.is<M::Pause>()) return "Pause";
    if (const auto* seek = message.get_if<M::Seek>()) return fmt::format("Seek {}", seek->time);
    if (const auto* speed = message.get_if<M::SetPlaybackSpeed>())
        return fmt::format("SetPlaybackSpeed {}", speed->playback_speed);
    // As with StorePatch above, the last kind is reached by elimination and dereferenced without a
    // check.
    const auto& update = *message.get_if<M::MediaUpdate>();
    return fmt::format("MediaUpdate {} {} offset={} duration={} voice={}", update.id, update.location.string(),
                       update.start_offset, update.duration, update.can_use_voice_enhancement);
}

struct RecordingPlayback {
    rt::Task<base::Status> run(store::PlaybackArgs args, svc::ServiceConnection<svc::PlaybackKind> connection,
                               rt::CancellationToken termination) {
        note("Playback", fmt::format("started {} {}x{} {}", args.project_id, args.resolution.first,
                                     args.resolution.second, quenda::json::debug_text(args.quality)));
        // Returns before the first receive, so such a child logs its "started" line but no "got"
        // line.
        if (selected_mode(kPlaybackMode) == "fail") co_return base::fail("failing after Ready, as the test asked");
        for (;;) {
            // Both operations are made afresh on each pass and are named so that they outlive the
            // select. Index 0 is the termination, index 1 a received message.
            auto cancelled = termination.cancelled();
            auto next = connection.receive();
            auto event = co_await rt::select(cancelled, next);
            if (event.index() == 0) break;
            auto& message = std::get<1>(event);
            // An empty result leaves the loop just as termination does: the child logs "ends" and
            // returns success.
            if (!message) break;
            // Logged before it is acted on, so even the message that ends the process is on
            // record. Only patches wait for a later flush.
            note("Playback", "got " + described(*message), message->is<store::PlaybackMainMessage::StorePatch>());
            const auto* parameter = message->get_if<store::PlaybackMainMessage::SetParameter>();
            if (parameter == nullptr) continue;
            // The value must be a number, since std::stoi throws otherwise. "exit" with "3" logs
            // "got SetParameter exit=3", then "exits with status 3".
            if (parameter->key == "exit") exit_now("Playback", std::stoi(parameter->value));
            std::optional<store::PlaybackServiceMessage> answer;
            if (parameter->key == "report") answer = report_message(parameter->value);
            if (parameter->key == "bad_packet") answer = bad_packet();
            // Other keys are only recorded and get no answer.
            if (!answer) continue;
            auto sending = connection.send(*answer);
            // A failed send ends the service with that error, without the "ends" line.
            if (auto sent = co_await std::move(sending); !sent) co_return sent;
        }
        note("Playback", "ends");
        co_return base::Status{};
    }
};

struct RecordingPlayer {
    rt::Task<base::Status> run(store::PlayerArgs args, svc::ServiceConnection<svc::PlayerKind> connection,
                               rt::CancellationToken termination) {
        // Each id brings its own leading space: "started with a b", or just "started with" when
        // there are no medias.
        std::string medias;
        for (const auto& media : args.medias) medias += " " + media.id;
        note("Player", fmt::format("started with{}", medias));
        for (;;) {
            auto cancelled = termination.cancelled();
            auto next = connection.receive();
            auto event = co_await rt::select(cancelled, next);
            if (event.index() == 0) break;
            auto& message = std::get<1>(event);
            if (!message) break;
            note("Player", "got " + described(*message));
        }
        note("Player", "ends");
        co_return base::Status{};
    }
};

const proc::ServiceEntry kRecordingServices[] = {
    proc::service_entry<svc::PlaybackKind, RecordingPlayback>,
    proc::service_entry<svc::PlayerKind, RecordingPlayer>,
};

}  // namespace

int run_child(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "service") return -1;
    std::string name;
    std::string port;
    bool gpu = false;
    // A flag that takes a value also consumes the next word. Unknown words, and such a flag at the
    // very end, are skipped.
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--service" && i + 1 < argc) name = argv[++i];
        else if (word == "--ipc" && i + 1 < argc) port = argv[++i];
        else if (word == "--enable-gpu") gpu = true;
    }
    // Each service looks at its own variable, so a test can record one and leave the other to
    // whatever its main tries next.
    const bool selected = (name == svc::PlaybackKind::kName && !selected_mode(kPlaybackMode).empty()) ||
                          (name == svc::PlayerKind::kName && !selected_mode(kPlayerMode).empty());
    // Nothing has been set up yet at this point, so the caller can still run the child in another
    // way.
    if (!selected) return -1;
    quenda::log::LoggerConfig config;
    config.level = quenda::log::LevelFilter::Debug;
    config.name = name;
    if (const char* dir = std::getenv("QUENDA_TEST_LOG_DIR")) config.log_dir = dir;
    (void)quenda::log::Logger::init_slave(std::move(config));
    // Process ids wrap around: `lines` orders the children by this start time instead.
    const auto began = std::chrono::steady_clock::now().time_since_epoch();
    // The steady clock is shared by all processes of a Linux machine, which makes the times of
    // different children comparable.
    QLOG_INFO(kChildTarget, "{} {} began at {}", kBeganMarker, ::getpid(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(began).count());
    quenda::log::flush();
    const bool success = proc::run_service_process(name, port, gpu, kRecordingServices);
    // Writes out lines still held back, such as patches noted `later` just before the service
    // failed.
    quenda::log::flush();
    return success ? 0 : 1;
}

Children lines(const std::filesystem::path& log_root, std::string_view kind) {
    std::map<pid_t, std::vector<std::string>> by_pid;
    std::map<pid_t, long long> began;
    const std::string marker = std::string(kind) + " child ";
    const std::string began_marker = std::string(kBeganMarker) + " ";
    // Throws when `log_root` does not exist.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(log_root)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::size_t end = 0;
            if (const auto at = line.find(began_marker); at != std::string::npos) {
                const auto pid = static_cast<pid_t>(std::stol(line.substr(at + began_marker.size()), &end));
                // `end` is the count of characters the number took, so the search resumes right
                // after the pid; the 10 below is the length of " began at ".
                const auto time_at = line.find(" began at ", at + began_marker.size() + end);
                if (time_at != std::string::npos) began[pid] = std::stoll(line.substr(time_at + 10));
                continue;
            }
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            const auto pid = static_cast<pid_t>(std::stol(line.substr(at + marker.size()), &end));
            // For "Playback child 41 got Play" at column 0 this is 0 + 15 + 2 + 1 = 18, where "got
            // Play" starts. With no quote in the line, the oversized count makes substr run to its
            // end.
            const auto text_at = at + marker.size() + end + 1;
            by_pid[pid].push_back(line.substr(text_at, line.find('"', text_at) - text_at));
        }
    }
    Children out(by_pid.begin(), by_pid.end());
    // The map hands the children over by pid. One without a start line counts as time 0 and comes
    // first; equal times keep the pid order.
    std::ranges::stable_sort(out, {}, [&](const auto& child) {
        const auto found = began.find(child.first);
        return found == began.end() ? 0LL : found->second;
    });
    return out;
}

}  // namespace recording_children
