// Feedback reports against a local API and upload server: the report's body, the refusals,
// the archive's life in the temporary folder, the upload's retries on the manual clock, and
// reports that overlap.

#include <quenda/app_testing/account_fixture.hpp>
#include <quenda/app_testing/api_server.hpp>

#include "process/main/runtime/actors/account/feedback.hpp"
#include "util/network_error.hpp"
#include <quenda/async_archive/testing/zip_check.hpp>

#include <quenda/rt/join.hpp>

#include <atomic>
#include <fstream>

namespace {

using namespace quenda::account_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace api = quenda::api;
namespace feedback = quenda::process::main::runtime::actors::account::feedback;
namespace zip = quenda::async_archive::testing;
using quenda::testing::ScopedEnv;
using ReportStatus = store::FeedbackReportingStatus;

// Sends feedback reports straight on the runtime, without the account actor, and checks the status
// updates, requests, log lines and temporary archive that each leaves. A report starts the sending
// as a task of its own and hands that task to report_feedback_outcome; Feedback::send blocks until
// this is over, so checks can follow at once without settle_until. A report that succeeds goes
// through Pending 0.1, 0.3 and 0.6 to Success, and a refusal cuts that row short with a Failure.
rt::Task<void> report(feedback::FeedbackInput input, api::ApiClient client, quenda::process::main::runtime::actors::CommandSender commands) {
    auto sending = rt::spawn(feedback::send_feedback_report(std::move(input), std::move(client), commands));
    auto reporting = feedback::report_feedback_outcome(std::move(sending), std::move(commands));
    co_await std::move(reporting);
}

// Both reports are spawned before the first is awaited; awaiting each right after its spawn would
// run them one after the other and nothing would overlap.
rt::Task<void> two_reports(feedback::FeedbackInput a, feedback::FeedbackInput b, api::ApiClient client,
                           quenda::process::main::runtime::actors::CommandSender commands) {
    // The client and the sender are copied, since the second report needs them too.
    auto first = rt::spawn(report(std::move(a), client, commands));
    auto second = rt::spawn(report(std::move(b), client, commands));
    (void)co_await std::move(first);
    (void)co_await std::move(second);
}

// The defaults make a report that differs from others only where a test says so: a bug, with no
// email and no attachments.
feedback::FeedbackInput input(std::string description = "It broke",
                              store::FeedbackReportKind kind = store::FeedbackReportKind::Bug,
                              std::optional<std::string> email = std::nullopt, std::vector<std::string> attachments = {}) {
    return feedback::FeedbackInput{kind, std::move(description), std::move(email), std::move(attachments)};
}

class Feedback : public DataTest {
protected:
    // Takes just the session; the server's address comes from the environment variable that
    // api_env sets. Without a client there is nothing to return, so a failure ends the run.
    api::ApiClient client(std::optional<std::string> session = std::nullopt) {
        auto made = api::ApiClient::create(std::move(session));
        if (!made) base::fatal(made.error().message());
        return *made;
    }
    // Runs one report to its end. Waits inside it, such as those between upload tries, pass on the
    // manual clock.
    void send(feedback::FeedbackInput in, std::optional<std::string> session = std::nullopt) {
        runtime.block_on(report(std::move(in), client(std::move(session)), tap.first));
    }
    // Gives the statuses published since the last call, in order, which lets a loop over cases
    // compare each case by itself. Other commands are skipped.
    std::vector<ReportStatus> statuses() {
        std::vector<ReportStatus> out;
        for (auto& command : tapped()) {
            if (auto* update = command.kind.get_if<K::FeedbackReportingStatusUpdate>()) out.push_back(*update->status);
        }
        return out;
    }
    // A fixed path, so a test can put an old file there beforehand and look afterwards whether
    // anything was left behind.
    std::filesystem::path archive() const { return must(quenda::util::paths::temp_directory()) / "feedback.zip"; }
    // The uploaded body, as a file Python and unzip can read.
    zip::PyCheck uploaded(const quenda::http_testing::RecordedRequest& request) {
        const auto file = home / "uploaded.zip";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before it is checked. The next call overwrites it.
        std::ofstream(file, std::ios::binary) << request.body;
        return zip::expect_readable(file);
    }
    static std::string entry(const zip::PyCheck& check, const std::string& name) {
        for (const auto& e : check.entries) {
            if (e.name == name) return e.content;
        }
        // A marker instead of an empty string, so a missing entry cannot pass for an empty one and
        // shows up in the failure text.
        return "<missing>";
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries()) {
            // Filters by target as well as level, so warnings from elsewhere do not disturb the
            // counts. The log's order is kept, and the retry test relies on it.
            if (e.level == Level::Warn && e.target == account::kLogTarget) out.push_back(e.text);
        }
        return out;
    }

    ApiServer server{clock};
    // Needs the server's origin, so it has to be declared after the server.
    ScopedEnv api_env{"QUENDA_API_BASE_URL", server.origin().c_str()};
};

const ReportStatus kStarted = ReportStatus::Pending{0.1};
// Published once the server has accepted the report but before its upload address is looked at: an
// answer with a null address still gets this far.
const ReportStatus kAccepted = ReportStatus::Pending{0.3};
// Published once, before the upload; the retries add no status of their own.
const ReportStatus kArchived = ReportStatus::Pending{0.6};

TEST_F(Feedback, TheReportBodyHasItsMembersInOrder) {
    struct Case {
        store::FeedbackReportKind kind;
        std::optional<std::string> email;
        std::string expected_head;
    };
    // The email is trimmed before it is sent. The second one consists of a no-break space, a plain
    // space and an ideographic space, so nothing remains and it becomes null, just like an email
    // that was not given. Both kinds of bug share the type bug and differ in severity, 2 against
    // 1.
    const Case cases[] = {
        {store::FeedbackReportKind::UrgentBug, "  me@example.com \t", R"({"email":"me@example.com","type":"bug","severity":2,)"},
        {store::FeedbackReportKind::Bug, "\xC2\xA0 \xE3\x80\x80", R"({"email":null,"type":"bug","severity":1,)"},
        {store::FeedbackReportKind::Idea, std::nullopt, R"({"email":null,"type":"idea","severity":0,)"},
    };
    // Refuses each report after its body has been recorded, which is all this test needs.
    server.set("/feedback/report", Answer{401, {}, ""});
    // Taken from the code under test because the system part depends on the machine; the checks
    // below pin down its fixed pieces.
    const std::string line = feedback::system_line();
    EXPECT_TRUE(line.starts_with("Quenda: 0.16.0, OS: Linux (")) << line;
    EXPECT_TRUE(line.ends_with(")")) << line;
    EXPECT_NE(line.find(" - "), std::string::npos) << line;
    for (const auto& c : cases) {
        send(input("Line one\nline two", c.kind, c.email));
        const auto sent = server.requests("/feedback/report");
        // The server keeps the requests of earlier cases, so the last one is the one just sent.
        ASSERT_FALSE(sent.empty());
        // In the raw string the backslash and n stay two characters, as in JSON: a blank line
        // separates the system line from the description, and the line break in the description is
        // escaped too. The system line is inserted as it is, so this holds while it contains
        // nothing that JSON escapes.
        EXPECT_EQ(sent.back().body, c.expected_head + R"("context":"app","description":")" + line +
                                        R"(\n\nLine one\nline two","hasAttachment":true})");
        EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
        EXPECT_FALSE(sent.back().header("Cookie"));
    }
    send(input(), "sess-9");
    EXPECT_EQ(server.requests("/feedback/report").back().header("Cookie"), "quenda-login-session=sess-9");
}

TEST_F(Feedback, RefusalsEndAsFailureWithoutAnArchive) {
    struct Case {
        const char* what;
        Answer answer;
        std::vector<ReportStatus> statuses;
        const char* logged;
    };
    // The cases stop at different points: 401 and 500 right after the start, the null address one
    // step later. The body of the last is valid JSON but an array, and a null in the logged column
    // means its error text is not compared.
    const Case cases[] = {
        {"401", Answer{401, {}, ""}, {kStarted, ReportStatus::Failure{"Unauthorized"}}, "Failed to send feedback: unauthorized"},
        {"500", Answer{500, {}, "oops"}, {kStarted, ReportStatus::Failure{"Failed to send feedback"}},
         "Failed to send feedback: oops (status_code=500)"},
        {"no upload address", Answer{200, {}, R"({"reportId":"r-1","attachmentUploadUrl":null})", "application/json"},
         {kStarted, kAccepted, ReportStatus::Failure{"No attachment upload URL received"}}, "No attachment upload URL received"},
        {"not a report", Answer{200, {}, "[]", "application/json"}, {}, nullptr},
    };
    for (const auto& c : cases) {
        server.set("/feedback/report", c.answer);
        // Otherwise a line logged by an earlier case could satisfy the check for this one.
        logs.clear();
        send(input());
        auto got = statuses();
        if (c.logged) {
            EXPECT_EQ(got, c.statuses) << c.what;
            EXPECT_TRUE(logs.contains(Level::Error, account::kLogTarget, c.logged)) << c.what;
        } else {
            // Started and then a failure: an answer that cannot be read as a report never reaches
            // the accepted step.
            ASSERT_EQ(got.size(), 2u) << c.what;
            EXPECT_TRUE(got[1].is<ReportStatus::Failure>()) << c.what;
        }
        // The archive is built only after an upload address has arrived, so there is none to find
        // here.
        EXPECT_FALSE(std::filesystem::exists(archive())) << c.what;
        EXPECT_TRUE(server.requests("/upload").empty()) << c.what;
    }
}

TEST_F(Feedback, TheArchiveIsBuiltUploadedAndRemoved) {
    server.accept_reports();
    // Nothing has used the temporary folder yet, and the stream below would not create it.
    std::filesystem::create_directories(archive().parent_path());
    // A leftover under the same name must be replaced: the upload has to be a readable archive,
    // and the path must be free at the end.
    std::ofstream(archive()) << "stale archive";
    std::ofstream(home / "note.txt") << "attached note";
    send(input("Please look", store::FeedbackReportKind::Idea, std::nullopt, {(home / "note.txt").string()}));
    // Success is wrapped in ReportStatus so that the elements have one type and the vector's type
    // can be deduced.
    EXPECT_EQ(statuses(), (std::vector{kStarted, kAccepted, kArchived, ReportStatus(ReportStatus::Success{})}));
    EXPECT_FALSE(std::filesystem::exists(archive()));

    const auto uploads = server.requests("/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "PUT");
    EXPECT_EQ(uploads[0].query, "signature=sig-5ecret");
    EXPECT_EQ(uploads[0].header("Content-Type"), "application/zip");
    // The length is announced up front and matches the bytes received.
    EXPECT_EQ(uploads[0].header("Content-Length"), std::to_string(uploads[0].body.size()));
    EXPECT_FALSE(uploads[0].header("Cookie"));
    const auto check = uploaded(uploads[0]);
    // The attachment was given by its full path, but only its file name is kept, under
    // attachments/.
    EXPECT_EQ(entry(check, "attachments/note.txt"), "attached note");
    EXPECT_EQ(entry(check, "message.txt"), "Please look");
    EXPECT_TRUE(logs.contains(Level::Info, account::kLogTarget, "Received feedback report ID: report-7"));
    EXPECT_TRUE(logs.contains(Level::Info, account::kLogTarget, "Feedback report archive uploaded: 200"));
    EXPECT_TRUE(logs.contains(Level::Info, account::kLogTarget, "Feedback sent successfully"));
}

TEST_F(Feedback, ARefusedUploadIsTriedFiveTimesWithGrowingWaits) {
    // Nothing accepts connections on this port, so each try fails before any HTTP answer exists.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(quenda::http_testing::refused_port()) + "/upload?signature=sig-5ecret";
    server.set("/feedback/report",
               Answer{200, {}, R"({"reportId":"r","attachmentUploadUrl":")" + refused + R"("})", "application/json"});
    const rt::Instant t0 = clock.now();
    send(input());
    // Five tries have four waits between them, 1 + 2 + 4 + 8 = 15 s, and none after the last. The
    // manual clock makes the sum exact.
    EXPECT_EQ(clock.now() - t0, 15s);
    const auto warned = warnings();
    // The fifth failure is not a warning, since no retry follows it; it is logged by the line
    // checked after the loop.
    ASSERT_EQ(warned.size(), 4u);
    const char* delays[] = {"1.0", "2.0", "4.0", "8.0"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Attempts are counted from 1, so index 0 is attempt 1 with a wait of 1.0 seconds.
        EXPECT_TRUE(warned[i].starts_with("Upload attempt " + std::to_string(i + 1) + " failed: Connection failed: "))
            << warned[i];
        EXPECT_TRUE(warned[i].ends_with(std::string(". Retrying in ") + delays[i] + " seconds...")) << warned[i];
    }
    EXPECT_EQ(logs.matching("Failed to upload feedback attachment after 5 attempts: Connection failed: ").size(), 1u);
    auto got = statuses();
    // Started, accepted, archived and the failure. Four retries have added nothing in between.
    ASSERT_EQ(got.size(), 4u);
    ASSERT_TRUE(got[3].is<ReportStatus::Failure>());
    EXPECT_TRUE(got[3].get_if<ReportStatus::Failure>()->error.starts_with("Connection failed: "));
    // The archive is removed after a failed upload as well.
    EXPECT_FALSE(std::filesystem::exists(archive()));
    // The errors name the upload's address without the signature in its query.
    EXPECT_TRUE(logs.matching("sig-5ecret").empty());
    EXPECT_EQ(logs.matching("/upload").size(), 6u);  // four retries, the last attempt, the outcome
}

TEST_F(Feedback, AnAnswerWithoutNetworkWordsIsNotRetried) {
    // Sends exactly these bytes, so the header list that ends up in the error text is known and
    // brings in no network word by accident.
    quenda::http_testing::RawServer raw(quenda::http_testing::RawServer::Behaviour::Verbatim,
                                        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    server.set("/feedback/report", Answer{200, {}, R"({"reportId":"r","attachmentUploadUrl":")" + raw.origin() +
                                                       R"(/upload?signature=sig-5ecret"})",
                                          "application/json"});
    send(input());
    // The address appears without its query, so the signature is left out of both the log and the
    // status.
    const std::string error = "Failed to upload feedback report archive: Response { url: \"" + raw.origin() +
                              "/upload\", status: 403, headers: {\"Content-Length\": \"0\"} }";
    // Checks the ground this test stands on: whether to retry is judged from the error's text, and
    // this one has none of the words.
    EXPECT_FALSE(quenda::util::is_network_error(base::Error(error)));
    EXPECT_TRUE(logs.contains(Level::Error, account::kLogTarget,
                              "Failed to upload feedback attachment after 1 attempts: " + error));
    // One connection means one try, in line with the 1 attempts in the log.
    EXPECT_EQ(raw.connections(), 1u);
    EXPECT_TRUE(warnings().empty());
    auto got = statuses();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), ReportStatus(ReportStatus::Failure{error}));
}

TEST_F(Feedback, AnUploadThatSucceedsOnTheThirdTryLogsTwoRetries) {
    server.accept_reports();
    std::atomic<int> tries{0};
    server.set("/upload", [&](const quenda::http_testing::RecordedRequest&) {
        // Tries 1 and 2 get a 500 and try 3 a 200, which makes two warnings and then success.
        return ++tries < 3 ? Answer{500, {}, "busy"} : Answer{200, {}, ""};
    });
    send(input());
    EXPECT_EQ(tries.load(), 3);
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Info, account::kLogTarget, "Feedback attachment upload succeeded after 2 retries"));
    EXPECT_EQ(statuses().back(), ReportStatus(ReportStatus::Success{}));
    // The answer's description leaves out the upload's signature.
    EXPECT_TRUE(logs.matching("sig-5ecret").empty());
}

TEST_F(Feedback, TwoReportsAtOnceEachUploadTheirOwnArchive) {
    server.accept_reports();
    // Both reports publish to the same tap and use the same temporary folder, so this would show
    // one archive overwriting or deleting the other's.
    runtime.block_on(two_reports(input("first report"), input("second report"), client(), tap.first));
    std::vector<std::string> messages;
    // Each body is written to the same uploaded.zip, which works because an archive is read in
    // full before the next replaces it.
    for (const auto& upload : server.requests("/upload")) messages.push_back(entry(uploaded(upload), "message.txt"));
    // Which upload arrives first is not fixed, so the messages are sorted before the comparison.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"first report", "second report"}));
    std::size_t successes = 0;
    // The statuses of both reports are mixed in one list and do not say whose they are, so only
    // the successes are counted; each true adds 1.
    for (const auto& s : statuses()) successes += s.is<ReportStatus::Success>();
    EXPECT_EQ(successes, 2u);
    EXPECT_FALSE(std::filesystem::exists(archive()));
}

TEST(NetworkError, TheEightWordsInAnyCaseAndOnlyTheOuterMessage) {
    struct Case {
        std::string message;
        bool network;
    };
    // The words may stand anywhere in the message and in any case. In the Kelvin case the three
    // escaped bytes are one character, and the space after them also ends the last escape, as a
    // hex digit there would be read into it.
    const Case cases[] = {
        {"Connection failed: refused", true},
        {"os error 10054 while reading", true},
        {"request TIMEOUT", true},
        {"Broken Pipe", true},
        {"host unreachable", true},
        {"NETWOR\xE2\x84\xAA down", true},  // a Kelvin sign lower-cases to k
        {"Failed to upload: 403 Forbidden", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(quenda::util::is_network_error(base::Error(c.message)), c.network) << c.message;
    // The cause contains a network word but the outer message does not, so code that wraps an
    // error must carry the cause's text into its own message for it to count.
    EXPECT_FALSE(quenda::util::is_network_error(base::Error("outer", base::Error("connection reset"))));
}

}  // namespace
