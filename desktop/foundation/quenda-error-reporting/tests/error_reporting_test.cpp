#include <quenda/error_reporting/error_reporting.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <quenda/base/fatal.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/breadcrumb.hpp>
#include <quenda/platform/os_info.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>

namespace quenda::error_reporting {
namespace {

using http_testing::ScriptedServer;

class ErrorReporting : public ::testing::Test {
protected:
    ErrorReportingConfig config(std::string service = "main") const {
        return ErrorReportingConfig{"0.16.0", std::move(service), true,
                                    "http://publickey@127.0.0.1:" + std::to_string(server_.port()) + "/42"};
    }
    // The events the server received, in order.
    std::vector<json::Value> events() const {
        std::vector<json::Value> out;
        for (const auto& request : server_.recorder().requests()) {
            std::vector<std::string> lines;
            std::string_view body = request.body;
            while (!body.empty()) {
                const auto end = body.find('\n');
                lines.emplace_back(body.substr(0, end));
                if (end == std::string_view::npos) break;
                body.remove_prefix(end + 1);
            }
            EXPECT_EQ(lines.size(), 3u) << request.body;
            if (lines.size() < 3) continue;
            auto event = json::parse(lines[2]);
            EXPECT_TRUE(event) << lines[2];
            if (event) out.push_back(std::move(*event));
        }
        return out;
    }
    static std::vector<std::string> exception_values(const json::Value& event) {
        std::vector<std::string> out;
        for (const auto& record : event.find("exception")->find("values")->as_array()) {
            EXPECT_EQ(record.find("type")->as_string(), "Error");
            out.push_back(record.find("value")->as_string());
        }
        return out;
    }
    static std::string field(const json::Value& event, std::string_view object, std::string_view key) {
        const auto* outer = event.find(object);
        if (outer == nullptr) return "<none>";
        const auto* inner = outer->find(key);
        return inner == nullptr ? "<none>" : inner->as_string();
    }

    ScriptedServer server_{http_testing::always({200, {}, "{}"})};
};

TEST_F(ErrorReporting, WithoutAClientNothingHappens) {
    struct Case {
        bool enabled;
        bool with_dsn;
    };
    for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        auto cfg = config();
        cfg.enabled = c.enabled;
        if (!c.with_dsn) cfg.dsn.clear();
        auto guard = init_error_reporting(cfg);
        EXPECT_FALSE(guard.has_value());
        EXPECT_FALSE(is_active());
        EXPECT_TRUE(scope_tags().empty());
        EXPECT_EQ(log::breadcrumb_client(), nullptr);
        add_breadcrumb("log", "x", log::BreadcrumbLevel::Info);
        capture_error(base::Error("not reported"));
        capture_error_with_message(base::Error("not reported"), "context");
    }
    EXPECT_EQ(server_.recorder().count(), 0u);
}

TEST_F(ErrorReporting, EnvelopesCarryTheChainInnermostFirstWithTagsAndOptions) {
    for (const std::optional<std::string>& environment : {std::optional<std::string>(), std::optional<std::string>("staging")}) {
        SCOPED_TRACE(environment.value_or("(unset)"));
        quenda::testing::ScopedEnv env("SENTRY_ENVIRONMENT", environment ? environment->c_str() : nullptr);
        const std::size_t before = server_.recorder().count();
        {
            auto guard = init_error_reporting(config());
            ASSERT_TRUE(guard.has_value());
            EXPECT_TRUE(is_active());
            EXPECT_EQ(scope_tags(), (std::vector<std::pair<std::string, std::string>>{
                                        {"service", "main"}, {"timezone", platform::time_zone_name()}}));
            capture_error(base::Error("inner").context("middle").context("outer"));
        }
        EXPECT_FALSE(is_active());
        const auto requests = server_.recorder().requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, "/api/42/envelope/");
        const auto auth = requests.back().header("X-Sentry-Auth").value_or("");
        EXPECT_NE(auth.find("sentry_key=publickey"), std::string::npos) << auth;
        const auto event = events().back();
        EXPECT_EQ(exception_values(event), (std::vector<std::string>{"inner", "middle", "outer"}));
        EXPECT_EQ(field(event, "tags", "service"), "main");
        EXPECT_EQ(field(event, "tags", "timezone"), platform::time_zone_name());
        EXPECT_EQ(event.find("extra"), nullptr);
        EXPECT_EQ(event.find("server_name")->as_string(), "client");
        EXPECT_EQ(event.find("release")->as_string(), "0.16.0");
        EXPECT_EQ(event.find("environment")->as_string(), environment.value_or("production"));
        EXPECT_EQ(event.find("level")->as_string(), "error");
        EXPECT_EQ(field(*event.find("contexts"), "os", "name"), "Linux");
    }
}

TEST_F(ErrorReporting, TheMessageOnlyTravelsWithItsOwnReport) {
    {
        auto guard = init_error_reporting(config());
        std::thread other([] {
            for (int i = 0; i < 20; ++i) capture_error(base::Error("elsewhere"));
        });
        for (int i = 0; i < 20; ++i) capture_error_with_message(base::Error("here"), "Failed to open project");
        other.join();
        capture_error(base::Error("after"));
    }
    std::size_t here = 0;
    for (const auto& event : events()) {
        const auto value = exception_values(event).back();
        if (value == "here") {
            ++here;
            EXPECT_EQ(field(event, "extra", "message"), "Failed to open project");
        } else {
            EXPECT_EQ(event.find("extra"), nullptr) << value;
        }
    }
    EXPECT_EQ(here, 20u);
    EXPECT_EQ(server_.recorder().count(), 41u);
}

TEST_F(ErrorReporting, LogRecordsFromInfoUpBecomeTheNewestHundredBreadcrumbs) {
    {
        auto guard = init_error_reporting(config());
        log::BreadcrumbLogger logger(log::LevelFilter::Info);
        const std::pair<log::Level, std::string_view> records[] = {
            {log::Level::Trace, "trace"}, {log::Level::Debug, "debug"}, {log::Level::Info, "info"},
            {log::Level::Warn, "warn"},   {log::Level::Error, "error"},
        };
        for (const auto& [level, text] : records) {
            if (logger.enabled(level)) logger.log(log::Record{level, "t", text, std::source_location::current()});
        }
        capture_error(base::Error("first"));
        for (int i = 0; i < 105; ++i) add_breadcrumb("log", "crumb " + std::to_string(i), log::BreadcrumbLevel::Info);
        capture_error(base::Error("second"));
    }
    const auto all = events();
    ASSERT_EQ(all.size(), 2u);
    std::vector<std::pair<std::string, std::string>> first;
    for (const auto& crumb : all[0].find("breadcrumbs")->find("values")->as_array()) {
        EXPECT_EQ(crumb.find("type")->as_string(), "log");
        first.emplace_back(crumb.find("message")->as_string(), crumb.find("level")->as_string());
    }
    EXPECT_EQ(first, (std::vector<std::pair<std::string, std::string>>{{"info", "info"}, {"warn", "warning"}, {"error", "error"}}));
    const auto& second = all[1].find("breadcrumbs")->find("values")->as_array();
    ASSERT_EQ(second.size(), 100u);
    EXPECT_EQ(second.front().find("message")->as_string(), "crumb 5");
    EXPECT_EQ(second.back().find("message")->as_string(), "crumb 104");
}

TEST_F(ErrorReporting, PlaybackDisconnectionsNeverLeaveTheProcess) {
    quenda::testing::LogCapture logs;
    {
        auto guard = init_error_reporting(config("playback"));
        capture_error(base::Error("channel disconnected").context("Service 'playback' failed"));
        capture_error(base::Error("Channel disconnected"));
    }
    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(exception_values(all[0]), std::vector<std::string>{"Channel disconnected"});
    EXPECT_EQ(logs.matching("Discarding error: playback channel disconnected").size(), 1u);
}

TEST_F(ErrorReporting, ReleasingTheGuardDeliversTheQueue) {
    {
        auto guard = init_error_reporting(config());
        for (int i = 0; i < 5; ++i) capture_error(base::Error("queued " + std::to_string(i)));
    }
    // No waiting here: the guard's release has sent everything.
    EXPECT_EQ(server_.recorder().count(), 5u);
}

TEST_F(ErrorReporting, AFatalErrorEndingAThreadIsReportedWithItsBacktrace) {
    {
        auto guard = init_error_reporting(config());
        auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "doomed"}, [] { base::fatal("the thread broke"); });
        ASSERT_TRUE(thread);
        EXPECT_FALSE(thread->join());
    }
    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].find("level")->as_string(), "fatal");
    const auto& record = all[0].find("exception")->find("values")->as_array().back();
    EXPECT_EQ(record.find("value")->as_string(), "the thread broke");
    EXPECT_FALSE(record.find("stacktrace")->find("frames")->as_array().empty());
}

TEST_F(ErrorReporting, AnInvalidDsnStopsTheProcessWithoutEchoingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto cfg = config();
    cfg.dsn = "https://SECRETKEY@host/not-a-number";
    EXPECT_EXIT(init_error_reporting(cfg), ::testing::ExitedWithCode(base::kFatalExitStatus),
                "^Invalid error-reporting DSN\n$");
}

}  // namespace
}  // namespace quenda::error_reporting
