#include "endpoints.hpp"

#include <cstdlib>

#include <quenda/base/percent.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/execution_scope/execution_scope.hpp>

#include "util/paths.hpp"

namespace quenda::endpoints {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::is_valid_utf8(value)) return fallback;
    return value;
}

}  // namespace

std::string analytics_host() { return env_or("QUENDA_ANALYTICS_HOST", QUENDA_ANALYTICS_HOST); }
std::string analytics_key() { return env_or("QUENDA_ANALYTICS_KEY", QUENDA_ANALYTICS_KEY); }
std::string error_reporting_dsn() { return env_or("QUENDA_ERROR_REPORTING_DSN", QUENDA_ERROR_REPORTING_DSN); }
std::string modules_base_url() { return env_or("QUENDA_MODULES_BASE_URL", QUENDA_MODULES_BASE_URL); }
std::string website_base_url() { return env_or("QUENDA_WEBSITE_BASE_URL", QUENDA_WEBSITE_BASE_URL); }
std::string support_email() { return env_or("QUENDA_SUPPORT_EMAIL", QUENDA_SUPPORT_EMAIL); }

std::string api_base_url() { return env_or("QUENDA_API_BASE_URL", kDefaultApiBaseUrl); }
std::string accounts_base_url() { return env_or("QUENDA_ACCOUNTS_BASE_URL", kDefaultAccountsBaseUrl); }

std::string form_urlencode(std::string_view value) { return base::percent_encode(value, "*-._", true); }

std::string desktop_login_url() {
    const auto scope = execution_scope::execution_scope();
    std::string target = accounts_base_url() + "/authorize-desktop";
    if (scope == execution_scope::ExecutionScope::Dev) target += "?env=dev";
    return accounts_base_url() + "/sign-in?" + "redirectUrl=" + form_urlencode(target);
}

base::Result<NoiseCancellingModelPaths> noise_cancelling_model_paths() {
    auto deep = util::paths::resource_path(kDeepFilterModelFile);
    if (!deep) return std::unexpected(deep.error());
    auto rnn = util::paths::resource_path(kNoiseSuppressionModelFile);
    if (!rnn) return std::unexpected(rnn.error());
    return NoiseCancellingModelPaths{*deep, *rnn};
}

}  // namespace quenda::endpoints
