/*
 * Carries a feedback report from registration to upload and publishes its state as it goes.
 * send_feedback_report is the main path: it registers the report, takes the upload address from
 * the answer, and hands over to prepare_and_upload, with progress going 0.1, 0.3, 0.6. A step that
 * fails returns its error at once, and report_feedback_outcome, running as a second task, turns
 * the final result into Success or Failure. The archive lock and the removal guard live in
 * prepare_and_upload's frame, so they cover building, all upload attempts and the waits between
 * them.
 */
#include "process/main/runtime/actors/account/feedback.hpp"

#include "process/main/runtime/actors/account/account_actor.hpp"
#include "shared/diagnostics.hpp"
#include "util/network_error.hpp"
#include "util/paths.hpp"
#include "util/version.hpp"

#include <quenda/http/client.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/os_info.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

namespace quenda::process::main::runtime::actors::account::feedback {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;

// These are the code points with the Unicode White_Space property. The zero width space U+200B is
// not one of them, which is why the range stops at 0x200A.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence at `text` (which holds exactly one), or an impossible
// value for a broken one.
char32_t decode(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // A single byte of 0x80 or more is a stray piece of a sequence; the value returned for it
    // matches no white space, so trimming stops there.
    if (text.size() == 1) return lead < 0x80 ? lead : 0xFFFFFFFF;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Each further byte adds six bits, so C2 A0 gives 0x02, then 0x80 | 0x20 = 0xA0, the
    // no-break space.
    char32_t c = lead & (0x7F >> text.size());
    for (std::size_t i = 1; i < text.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return c;
}

// A byte that cannot start a sequence counts as one byte long, which decode then reports as
// broken.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Returns a view into the caller's bytes, so the text must outlive the result. Text of white space
// alone gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        // A sequence cut off at the end of the text claims more bytes than are left; without the
        // limit remove_prefix would run past the end.
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
        if (!is_white_space(decode(text.substr(0, n)))) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead byte, over four bytes at most. For "a"
        // followed by C2 A0 it goes from A0 to C2, decodes U+00A0 and removes both bytes together.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode(text.substr(start)))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// HTTP header names ignore case. The casts matter because tolower is undefined for negative char
// values, and names of different length compare as unequal.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// URL (without the query that signs the upload), status and headers, credentials masked.
std::string describe_answer(std::string_view url, const http::Response& response) {
    // The description begins with the method, so the part after the first space is kept. Without a
    // space, npos + 1 wraps to 0 and the whole text is used.
    const std::string request = http::describe_request("PUT", url);
    std::string out = "Response { url: \"" + request.substr(request.find(' ') + 1) + "\", status: ";
    out += std::to_string(response.status) + ", headers: {";
    bool first = true;
    for (const auto& header : response.headers) {
        const bool secret = same_name(header.name, "Set-Cookie") || same_name(header.name, "Cookie") ||
                            same_name(header.name, "Authorization");
        out += first ? "" : ", ";
        out += "\"" + header.name + "\": \"" + (secret ? std::string("***") : header.value) + "\"";
        first = false;
    }
    out += "} }";
    return out;
}

store::GenericCommand status_command(store::FeedbackReportingStatus status) {
    return store::GenericCommand{.kind = K::FeedbackReportingStatusUpdate{std::move(status)}};
}

rt::Task<base::Status> send_status(CommandSender commands, store::FeedbackReportingStatus status) {
    auto sending = commands.send(status_command(std::move(status)));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

// Held from the archive's preparation until it is removed.
rt::Mutex<>& archive_lock() {
    // One lock for the whole process, created on first use. It is held across co_await, hence the
    // runtime's mutex, which makes a waiting report suspend.
    static rt::Mutex<> lock;
    return lock;
}

// Removes the archive however the report ends, also when its task is dropped.
class ArchiveRemoval {
public:
    explicit ArchiveRemoval(fs::path archive) : archive_(std::move(archive)) {}
    // A copy would delete the archive when it goes out of scope, while the original still guards
    // it.
    ArchiveRemoval(const ArchiveRemoval&) = delete;
    ArchiveRemoval& operator=(const ArchiveRemoval&) = delete;
    ~ArchiveRemoval() { remove_feedback_archive(archive_); }

private:
    fs::path archive_;
};

rt::Task<base::Status> prepare_and_upload(FeedbackInput input, std::string upload_url, CommandSender commands) {
    QLOG_INFO(kLogTarget, "Preparing feedback attachments...");
    auto locking = archive_lock().lock();
    // Declared before `removal`, so it is destroyed after it: the archive is gone before the next
    // report gets the lock.
    auto held = co_await std::move(locking);
    auto folder = util::paths::temp_directory();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    const fs::path archive = *folder / kArchiveName;
    std::error_code ec;
    // symlink_status also finds a dangling link, which a plain exists would miss. A file that
    // vanishes before the removal is no error, as remove then returns false with ec clear.
    if (fs::exists(fs::symlink_status(archive, ec))) {
        if (!fs::remove(archive, ec) && ec) co_return base::fail(ec.message());
    }
    // Set up before the archive is created, so a half-written one is removed too when creation
    // fails.
    ArchiveRemoval removal(archive);
    std::vector<fs::path> attachments(input.attachment_paths.begin(), input.attachment_paths.end());
    auto creating = shared::diagnostics::create_diagnostics_archive(archive, std::move(attachments), input.description);
    if (auto created = co_await std::move(creating); !created) co_return created;
    auto progressing = set_feedback_progress(std::move(commands), 0.6);
    if (auto st = co_await std::move(progressing); !st) co_return st;
    auto uploading = upload_feedback_archive(archive, std::move(upload_url));
    // Awaited here instead of returning the task, because the lock and the archive must last until
    // the upload ends.
    co_return co_await std::move(uploading);
}

}  // namespace

std::string system_line() {
    const auto info = platform::os_info();
    return shared::diagnostics::system_summary(
        util::kVersion, shared::diagnostics::SystemInfo{platform::os_version(info.release), info.machine});
}

std::optional<std::string> trimmed_email(const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*email);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

store::FeedbackReportRequest report_request(const FeedbackInput& input, std::string_view system_line) {
    store::FeedbackReportRequest request;
    request.email = trimmed_email(input.email);
    // Kinds other than Idea are all sent as Bug; the exact kind survives as a number in
    // `severity`.
    request.type = input.kind == store::FeedbackReportKind::Idea ? store::FeedbackReportType::Idea
                                                                 : store::FeedbackReportType::Bug;
    request.severity = static_cast<std::int32_t>(input.kind);
    request.context = "app";
    request.description = std::string(system_line) + "\n\n" + input.description;
    // Set even when the user attached nothing, since the diagnostics archive is built and uploaded
    // for each report.
    request.has_attachment = true;
    return request;
}

rt::Task<base::Status> set_feedback_progress(CommandSender commands, double progress) {
    return send_status(std::move(commands), store::FeedbackReportingStatus::Pending{progress});
}

void remove_feedback_archive(const fs::path& archive) {
    std::error_code ec;
    // remove returns false without an error for a missing file, so that case stays silent. The
    // error_code overload also keeps file system errors from being thrown out of ArchiveRemoval's
    // destructor.
    if (!fs::remove(archive, ec) && ec) {
        QLOG_ERROR(kLogTarget, "Failed to remove feedback report archive: {}", ec.message());
    }
}

rt::Task<base::Status> upload_feedback_archive_once(fs::path archive, std::string url) {
    QLOG_INFO(kLogTarget, "Uploading feedback report attachment...");
    http::ClientOptions options;
    options.connect_timeout = api::kConnectTimeout;
    options.low_speed = http::LowSpeedLimit{kUploadLowSpeedBytes, kUploadLowSpeedTime};
    auto client = http::Client::create(options);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Opens the file just to test it, so an unreadable archive is reported with its path before
    // any connection is made.
    if (!std::ifstream(archive, std::ios::binary)) co_return base::fail("Failed to open " + archive.string(), base::last_os_error());
    std::error_code ec;
    const auto size = fs::file_size(archive, ec);
    if (ec) co_return base::fail(ec.message());

    http::Request request;
    request.method = "PUT";
    // Copied, not moved: describe_answer needs the address again when the upload is refused.
    request.url = url;
    request.headers = {{"Content-Type", "application/zip"}, {"Content-Length", std::to_string(size)}};
    request.body = http::FileBody{archive};
    auto sending = client->send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    QLOG_INFO(kLogTarget, "Feedback report archive uploaded: {}", answer->status);
    // Any status outside 200 to 299 is a failure, and the answer is described in the error.
    if (answer->status >= 200 && answer->status <= 299) co_return base::Status{};
    co_return base::fail("Failed to upload feedback report archive: " + describe_answer(url, *answer));
}

rt::Task<base::Status> upload_feedback_archive(fs::path archive, std::string url) {
    std::uint32_t attempts = 0;
    for (;;) {
        // Path and address are passed as copies, so each attempt starts afresh with its own client
        // and the whole file.
        auto uploading = upload_feedback_archive_once(archive, url);
        auto uploaded = co_await std::move(uploading);
        if (uploaded) {
            if (attempts > 0) QLOG_INFO(kLogTarget, "Feedback attachment upload succeeded after {} retries", attempts);
            co_return uploaded;
        }
        ++attempts;
        // `attempts` counts failures, this one included. The fifth network error gives 5 >= 5 and
        // ends the loop without another wait; an error of another kind ends it at once.
        if (!util::is_network_error(uploaded.error()) || attempts >= kMaxUploadAttempts) {
            QLOG_ERROR(kLogTarget, "Failed to upload feedback attachment after {} attempts: {}", attempts,
                       uploaded.error().detailed());
            co_return uploaded;
        }
        // Doubles from one second: failures 1 to 4 give 1, 2, 4 and 8. The cap of 10 would first
        // matter after a fifth failure, where the power is 16, so it takes effect only if the
        // attempt limit is raised.
        const double delay = std::min(std::pow(2.0, static_cast<double>(attempts - 1)), 10.0);
        QLOG_WARN(kLogTarget, "Upload attempt {} failed: {}. Retrying in {:.1f} seconds...", attempts,
                  uploaded.error().detailed(), delay);
        auto sleeping = rt::sleep(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(delay)));
        co_await std::move(sleeping);
    }
}

rt::Task<base::Status> send_feedback_report(FeedbackInput input, api::ApiClient client, CommandSender commands) {
    QLOG_INFO(kLogTarget, "Sending feedback...");
    auto starting = set_feedback_progress(commands, 0.1);
    // A status that cannot be queued ends the report, here and at the later steps.
    if (auto st = co_await std::move(starting); !st) co_return st;

    auto reporting = client.report_feedback(report_request(input, system_line()));
    auto answer = co_await std::move(reporting);
    if (std::holds_alternative<api::ApiUnauthorized>(answer)) {
        QLOG_ERROR(kLogTarget, "Failed to send feedback: unauthorized");
        co_return base::fail("Unauthorized");
    }
    if (auto* status = std::get_if<api::ApiStatus>(&answer)) {
        QLOG_ERROR(kLogTarget, "Failed to send feedback: {} (status_code={})", status->message, status->status_code);
        // The server's message and code go to the log, while the returned error stays general
        // because its text becomes the Failure status.
        co_return base::fail("Failed to send feedback");
    }
    if (auto* other = std::get_if<api::ApiOther>(&answer)) co_return std::unexpected(std::move(other->error));
    auto& response = std::get<api::ApiSuccess<store::FeedbackReportResponse>>(answer).value;
    QLOG_INFO(kLogTarget, "Received feedback report ID: {}", response.report_id);
    auto accepted = set_feedback_progress(commands, 0.3);
    if (auto st = co_await std::move(accepted); !st) co_return st;

    // The report is registered by now, but without an address the archive has nowhere to go, so
    // the whole report counts as failed.
    if (!response.attachment_upload_url) {
        QLOG_ERROR(kLogTarget, "No attachment upload URL received");
        co_return base::fail("No attachment upload URL received");
    }
    auto uploading = prepare_and_upload(std::move(input), std::move(response.attachment_upload_url->value),
                                        std::move(commands));
    co_return co_await std::move(uploading);
}

rt::Task<void> report_feedback_outcome(rt::JoinHandle<base::Status> report, CommandSender commands) {
    // The result has two layers: the outer one tells whether the task finished, the inner one is
    // the report's own status.
    auto outcome = co_await std::move(report);
    if (!outcome) co_return;  // abandoned: nothing to tell
    if (*outcome) {
        QLOG_INFO(kLogTarget, "Feedback sent successfully");
        auto sending = send_status(std::move(commands), store::FeedbackReportingStatus::Success{});
        (void)co_await std::move(sending);
        co_return;
    }
    // The log gets the detailed text, the user interface the short message.
    QLOG_ERROR(kLogTarget, "Failed to send feedback: {}", outcome->error().detailed());
    auto sending = send_status(std::move(commands), store::FeedbackReportingStatus::Failure{outcome->error().message()});
    (void)co_await std::move(sending);
}

}  // namespace quenda::process::main::runtime::actors::account::feedback
