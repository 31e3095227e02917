#include "api/client.hpp"

#include "endpoints.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <utility>
#include <vector>

namespace quenda::api {

struct ApiClient::State {
    std::string base_url;
    std::optional<std::string> session;
    http::Client http;
};

namespace {

constexpr std::string_view kCookiePrefix = "quenda-login-session=";

http::Request make_request(const ApiClient::State& state, std::string method, std::string_view path) {
    http::Request request;
    request.method = std::move(method);
    request.url = state.base_url + std::string(path);
    if (state.session) request.headers.push_back({"Cookie", std::string(kCookiePrefix) + *state.session});
    return request;
}

void json_body(http::Request& request, std::string body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

template <class T>
ApiResponse<T> classify(base::Result<http::Response> answer) {
    if (!answer) return ApiOther{std::move(answer.error())};
    if (is_success(answer->status)) {
        auto value = json::from_text<T>(answer->body);
        if (!value) return ApiOther{std::move(value.error())};
        return ApiSuccess<T>{std::move(*value)};
    }
    if (answer->status == 401) return ApiUnauthorized{};
    return ApiStatus{static_cast<std::uint16_t>(answer->status), std::move(answer->body)};
}

rt::Task<base::Status> run_token_login(std::shared_ptr<ApiClient::State> state, std::string token) {
    auto request = make_request(*state, "POST", "/auth/token-login");
    json_body(request, json::to_text(store::TokenLoginRequest{store::MaskedText{std::move(token)}}));
    auto sending = state->http.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!is_success(answer->status)) co_return base::fail("Failed to login with token");
    const auto cookie = answer->header("Set-Cookie");
    if (!cookie) co_return base::fail("No session cookie found");
    auto session = session_from_set_cookie(*cookie);
    if (!session) co_return std::unexpected(std::move(session.error()));
    state->session = std::move(*session);
    co_return base::Status{};
}

rt::Task<base::Status> run_logout(std::shared_ptr<ApiClient::State> state) {
    auto request = make_request(*state, "POST", "/auth/logout");
    request.body = std::string();  // an empty body, announced as such
    auto sending = state->http.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    state->session.reset();
    co_return base::Status{};
}

rt::Task<ApiResponse<store::UserMeResponse>> run_user_me(std::shared_ptr<ApiClient::State> state) {
    auto sending = state->http.send(make_request(*state, "GET", "/protected/user/me"));
    co_return classify<store::UserMeResponse>(co_await std::move(sending));
}

rt::Task<ApiResponse<store::FeedbackReportResponse>> run_report_feedback(std::shared_ptr<ApiClient::State> state,
                                                                         store::FeedbackReportRequest report) {
    auto request = make_request(*state, "POST", "/feedback/report");
    json_body(request, json::to_text(report));
    auto sending = state->http.send(std::move(request));
    co_return classify<store::FeedbackReportResponse>(co_await std::move(sending));
}

}  // namespace

base::Result<ApiClient> ApiClient::create(std::optional<std::string> session) {
    http::ClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.total_timeout = kTotalTimeout;
    auto http = http::Client::create(options);
    if (!http) return std::unexpected(std::move(http.error()));
    return ApiClient(std::make_shared<State>(State{endpoints::api_base_url(), std::move(session), std::move(*http)}));
}

const std::string& ApiClient::base_url() const { return state_->base_url; }
const std::optional<std::string>& ApiClient::session() const { return state_->session; }

rt::Task<base::Status> ApiClient::token_login(std::string token) const { return run_token_login(state_, std::move(token)); }
rt::Task<base::Status> ApiClient::logout() const { return run_logout(state_); }
rt::Task<ApiResponse<store::UserMeResponse>> ApiClient::user_me() const { return run_user_me(state_); }
rt::Task<ApiResponse<store::FeedbackReportResponse>> ApiClient::report_feedback(
    store::FeedbackReportRequest request) const {
    return run_report_feedback(state_, std::move(request));
}

base::Result<std::string> session_from_set_cookie(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return base::fail("Invalid session cookie header");
    }
    const auto start = value.find(kCookiePrefix);
    if (start == std::string_view::npos) return base::fail("No session cookie found");
    std::string_view rest = value.substr(start + kCookiePrefix.size());
    rest = rest.substr(0, rest.find(kCookiePrefix));
    return std::string(rest.substr(0, rest.find(';')));
}

}  // namespace quenda::api
