#pragma once

// The transcription actor: turns requests to transcribe a project's media into one
// "transcribe_media" task per medium, follows each task, and writes every change of a
// medium's transcription state to the store as "media.transcription_status.update". It is
// the only owner of its entry list; the two companion tasks of each medium talk to it
// through its own queue.

#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/transcription/candidates.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/task/request.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::transcription {

inline constexpr std::size_t kTranscriptionQueueCapacity = 512;
inline constexpr std::string_view kSileroVadResource = "silero_vad.onnx";

// The actor's own view of one task. Queued and Running are active; the rest have ended.
struct TranscriptionTaskStatus {
    struct Queued {
        friend bool operator==(const Queued&, const Queued&) = default;
    };
    struct Running {
        double progress = 0;  // fraction done, 0 to 1
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Completed {
        store::Transcription transcription;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Failed {
        std::string error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    std::variant<Queued, Running, Completed, Failed, Cancelled> value;

    [[nodiscard]] bool is_active() const { return value.index() <= 1; }
    friend bool operator==(const TranscriptionTaskStatus&, const TranscriptionTaskStatus&) = default;
};

// The store's value for a task status: Pending (with the progress while running), Success,
// Failed or Cancelled.
[[nodiscard]] store::TranscriptionStatus store_status(const TranscriptionTaskStatus& status);

struct TranscribePendingMedias {
    std::string project_id;
};
struct TranscribeMedias {
    std::string project_id;
    std::vector<std::string> medias;
};
struct CancelTranscriptions {
    std::string project_id;
    std::vector<std::string> medias;
};
struct CancelAllTranscriptions {};
struct TaskStatusUpdate {
    quenda::task::TaskRequestId task_id = 0;
    TranscriptionTaskStatus status;
};
using TranscriptionActorRequest = std::variant<TranscribePendingMedias, TranscribeMedias, CancelTranscriptions,
                                               CancelAllTranscriptions, TaskStatusUpdate>;
using RequestSender = rt::mpsc::Sender<TranscriptionActorRequest>;

// One per task started, in order of creation; an ended entry stays with its final status.
struct TranscriptionTaskEntry {
    TranscriptionTaskStatus status;
    std::string project_id;
    std::string media_id;
    quenda::task::TaskRequestId task_id = 0;
};

// Where a shipped resource file is (util::paths::resource_path for the program).
using ResourceLookup = base::Result<std::filesystem::path> (*)(std::string_view name);

struct TranscriptionActorState {
    std::vector<TranscriptionTaskEntry> entries;
    store::StoreManager store_manager;
    CommandSender commands;
    task::TaskActorHandle tasks;
    module::ModuleActorHandle modules;
    // Keeps the queue open while the actor runs; cloned into the companion tasks.
    RequestSender self;
    ResourceLookup resource_path = nullptr;
};
using SharedTranscriptionActorState = std::shared_ptr<TranscriptionActorState>;

// Cloneable. Each operation waits for room in the queue and fails only when the actor is
// gone.
struct TranscriptionActorHandle {
    RequestSender requests;

    [[nodiscard]] rt::Task<base::Status> transcribe_pending_medias(std::string project_id) const;
    [[nodiscard]] rt::Task<base::Status> transcribe_medias(std::string project_id,
                                                           std::vector<std::string> medias) const;
    [[nodiscard]] rt::Task<base::Status> cancel_transcriptions(std::string project_id,
                                                               std::vector<std::string> medias) const;
    [[nodiscard]] rt::Task<base::Status> cancel_all_transcriptions() const;
};

// Creates the queue of 512 requests and starts the loop on the current runtime with an
// empty entry list. `resource_path` finds "silero_vad.onnx" (the program's resources folder
// when null).
TranscriptionActorHandle spawn_transcription_actor(store::StoreManager store_manager, CommandSender commands,
                                                   task::TaskActorHandle tasks, module::ModuleActorHandle modules,
                                                   ResourceLookup resource_path = nullptr);

// Handles one request at a time, to its end; a failed request is logged and the loop goes on.
rt::Task<void> run_transcription_actor(SharedTranscriptionActorState state,
                                       rt::mpsc::Receiver<TranscriptionActorRequest> requests);

// Checks, resolves the two models, starts the medium's task and its update forwarder, and
// records the entry (Queued, written to the store at once). A skipped medium is no failure.
rt::Task<base::Status> queue_media_transcription(SharedTranscriptionActorState state, std::string project_id,
                                                 store::Media media);

// Runs the request through the task actor and reports how it ended to the actor.
rt::Task<void> run_transcription_task(task::TaskActorHandle tasks, RequestSender self,
                                      quenda::task::TaskRequestId task_id, std::string media_id,
                                      quenda::task::SharedTaskRequest request);

// Hands each progress update of the request to the actor until the update stream ends.
rt::Task<void> forward_transcription_task_updates(task::TaskUpdateReceiver updates, RequestSender self,
                                                  quenda::task::TaskRequestId task_id);

}  // namespace quenda::process::main::runtime::actors::transcription
