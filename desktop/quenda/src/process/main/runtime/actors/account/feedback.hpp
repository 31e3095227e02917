#pragma once

// Feedback reports: the report is registered with the account API, a zip archive of the
// attachments and diagnostics is built in the temporary folder and uploaded (retrying
// network failures) to the address the API gave, and removed again. Progress and outcome
// reach the user interface only through "feedback_reporting.status.update".
//
// The archive's path is fixed, so reports take turns from the archive's preparation until
// its removal: a second report never deletes the archive of one still uploading.

#include "api/client.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/store/model/services.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::account::feedback {

inline constexpr std::string_view kArchiveName = "feedback.zip";
inline constexpr std::uint32_t kMaxUploadAttempts = 5;
// The upload has no total limit, but gives up after 60 s below 1 KB/s.
inline constexpr std::uint64_t kUploadLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kUploadLowSpeedTime{60};

struct FeedbackInput {
    store::FeedbackReportKind kind{};
    std::string description;
    std::optional<std::string> email;
    std::vector<std::string> attachment_paths;
};

// "Quenda: <version>, OS: Linux (<os version> - <machine>)".
[[nodiscard]] std::string system_line();

// The email without surrounding Unicode white space; none when nothing is left.
[[nodiscard]] std::optional<std::string> trimmed_email(const std::optional<std::string>& email);

// The body of the report: the system line, two line feeds and the description.
[[nodiscard]] store::FeedbackReportRequest report_request(const FeedbackInput& input, std::string_view system_line);

// Queues "feedback_reporting.status.update" with Pending { progress }, waiting for room.
[[nodiscard]] rt::Task<base::Status> set_feedback_progress(CommandSender commands, double progress);

// Deletes the archive; a failure is only logged.
void remove_feedback_archive(const std::filesystem::path& archive);

// One PUT of the archive to the upload address, streamed from disk.
[[nodiscard]] rt::Task<base::Status> upload_feedback_archive_once(std::filesystem::path archive, std::string url);
// Up to five attempts while the failure is a network error, waiting 1, 2, 4 and 8 s between.
[[nodiscard]] rt::Task<base::Status> upload_feedback_archive(std::filesystem::path archive, std::string url);

// The whole report; its error is what the user is shown.
[[nodiscard]] rt::Task<base::Status> send_feedback_report(FeedbackInput input, api::ApiClient client,
                                                          CommandSender commands);
// Waits for the report and publishes Success or Failure; nothing when the report was
// abandoned.
[[nodiscard]] rt::Task<void> report_feedback_outcome(rt::JoinHandle<base::Status> report, CommandSender commands);

}  // namespace quenda::process::main::runtime::actors::account::feedback
