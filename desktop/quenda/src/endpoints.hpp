#pragma once

#include <filesystem>
#include <string>

#include <quenda/base/error.hpp>

// Outside endpoints and the fixed names under which processes find each other or find
// shipped files. Nothing is cached: every call reads the environment afresh.
namespace quenda::endpoints {

inline constexpr const char* kDefaultApiBaseUrl = "https://api.quenda.app";
inline constexpr const char* kDefaultAccountsBaseUrl = "https://accounts.quenda.app";
inline constexpr const char* kDeepFilterModelFile = "deepfilternet.tar.gz";
inline constexpr const char* kNoiseSuppressionModelFile = "nnnoiseless.rnn";

// The outside services' settings: the build's value (empty unless set when building),
// overridden by the environment variable of the same name.
std::string analytics_host();
std::string analytics_key();
std::string error_reporting_dsn();
// The module server (modules are fetched from "<base>/<file name>") and the product web site
// (the release document and the update page); empty: nothing is requested.
std::string modules_base_url();
std::string website_base_url();
// The address users may write to for support, named in the diagnostics export's message;
// empty: none is named.
std::string support_email();

std::string api_base_url();
std::string accounts_base_url();
std::string desktop_login_url();

struct NoiseCancellingModelPaths {
    std::filesystem::path deep_filter;
    std::filesystem::path noise_suppression;
};
base::Result<NoiseCancellingModelPaths> noise_cancelling_model_paths();

// application/x-www-form-urlencoded form of a value.
std::string form_urlencode(std::string_view value);

}  // namespace quenda::endpoints
