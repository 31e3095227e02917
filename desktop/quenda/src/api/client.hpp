#pragma once

// The client of the account and feedback HTTP API. A client lives for one operation: it is
// made from an optional session, which travels only as the "quenda-login-session" cookie of
// an explicit "Cookie" header. It logs nothing, and its errors never carry the session, the
// token or a URL's query.

#include <quenda/base/error.hpp>
#include <quenda/http/client.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/store/model/services.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::api {

inline constexpr std::string_view kSessionCookieName = "quenda-login-session";

// An exchange gives up after 10 s connecting or 60 s in all.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kTotalTimeout{60};

// The classified answer of a request that returns data.
template <class T>
struct ApiSuccess {
    T value;
};
struct ApiUnauthorized {};
struct ApiStatus {
    std::uint16_t status_code = 0;
    std::string message;
};
struct ApiOther {
    base::Error error;
};
template <class T>
using ApiResponse = std::variant<ApiSuccess<T>, ApiUnauthorized, ApiStatus, ApiOther>;

// Copies share the client's state, session included.
class ApiClient {
public:
    // Takes the API's base URL afresh from the environment.
    static base::Result<ApiClient> create(std::optional<std::string> session);

    [[nodiscard]] const std::string& base_url() const;
    [[nodiscard]] const std::optional<std::string>& session() const;

    // On success the client holds the session the answer's first "Set-Cookie" header names.
    [[nodiscard]] rt::Task<base::Status> token_login(std::string token) const;
    // Any answer ends the session; a failed exchange keeps it.
    [[nodiscard]] rt::Task<base::Status> logout() const;
    [[nodiscard]] rt::Task<ApiResponse<store::UserMeResponse>> user_me() const;
    [[nodiscard]] rt::Task<ApiResponse<store::FeedbackReportResponse>> report_feedback(
        store::FeedbackReportRequest request) const;

    struct State;

private:
    explicit ApiClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The session in a "Set-Cookie" value: the text after the first "quenda-login-session=" up
// to the next ";" (or the next occurrence of the name). "No session cookie found" without
// one; "Invalid session cookie header" when the value is not visible ASCII text.
[[nodiscard]] base::Result<std::string> session_from_set_cookie(std::string_view value);

}  // namespace quenda::api
