#pragma once

// A local account API: each path answers as the test sets it, and the profile requests are
// stamped with the manual clock's time.

#include <quenda/http/testing.hpp>
#include <quenda/rt/clock.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quenda::account_testing {

using http_testing::Answer;

class ApiServer {
public:
    explicit ApiServer(rt::ManualClock clock) : clock_(std::move(clock)) {
        set("/auth/token-login", Answer{200, {{"Set-Cookie", "quenda-login-session=server-session; Path=/"}}, "{}"});
        set("/auth/logout", Answer{200, {}, ""});
        set("/protected/user/me", Answer{200, {}, R"({"id":"user-1","email":"me@example.com","picture_url":null})"});
        set("/feedback/report", Answer{200, {}, ""});
        set("/upload", Answer{200, {}, ""});
    }

    void set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        scripts_[path] = [answer](const http_testing::RecordedRequest&) { return answer; };
    }
    void set(const std::string& path, http_testing::Script script) {
        std::lock_guard lock(mutex_);
        scripts_[path] = std::move(script);
    }
    // The report's answer, pointing its upload at this server ("/upload" with a signature).
    void accept_reports() {
        set("/feedback/report", Answer{200, {}, R"({"reportId":"report-7","attachmentUploadUrl":")" + upload_url() + R"("})",
                                       "application/json"});
    }
    [[nodiscard]] std::string upload_url() const { return server_.origin() + "/upload?signature=sig-5ecret"; }

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    [[nodiscard]] std::vector<http_testing::RecordedRequest> requests(const std::string& path) const {
        std::vector<http_testing::RecordedRequest> out;
        for (auto& r : server_.recorder().requests()) {
            if (r.path == path) out.push_back(std::move(r));
        }
        return out;
    }
    [[nodiscard]] std::vector<rt::Instant> profile_times() const {
        std::lock_guard lock(mutex_);
        return profile_times_;
    }
    // For a script that holds its answer until the server has more than `count` profile
    // requests (false when none comes within the hang guard's limit).
    bool wait_for_profiles_beyond(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return profile_asked_.wait_for(lock, std::chrono::seconds(30), [&] { return profile_times_.size() > count; });
    }

private:
    Answer answer(const http_testing::RecordedRequest& request) {
        http_testing::Script script;
        {
            std::lock_guard lock(mutex_);
            if (request.path == "/protected/user/me") {
                profile_times_.push_back(clock_.now());
                profile_asked_.notify_all();
            }
            auto found = scripts_.find(request.path);
            if (found == scripts_.end()) return Answer{404, {}, "not here"};
            script = found->second;
        }
        // Closed after each answer: the runtime's blocking threads outlive this server in the
        // tests, and an idle kept-alive connection would hold up its end for seconds.
        Answer out = script(request);
        out.headers.push_back({"Connection", "close"});
        return out;
    }

    rt::ManualClock clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable profile_asked_;
    std::map<std::string, http_testing::Script> scripts_;
    std::vector<rt::Instant> profile_times_;
    // Last: it calls into the members above from its threads until it is gone.
    http_testing::ScriptedServer server_{[this](const http_testing::RecordedRequest& r) { return answer(r); }};
};

}  // namespace quenda::account_testing
