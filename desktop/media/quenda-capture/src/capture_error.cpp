/*
 * Renders a capture session error as a readable message, as a debug form with the variant's name,
 * or as a general error. The fixed variants take their wording from one table, while Other relies
 * on the error it carries.
 */
#include <quenda/capture/capture_error.hpp>

#include <array>
#include <string_view>

namespace quenda::capture {

namespace {

struct KindText {
    std::string_view name;
    std::string_view text;  // followed by the code for the coded variants
    bool coded;
};

// Indexed by the numeric value of Kind, so the rows must keep the order of that enum.
constexpr std::array<KindText, 6> kKinds{{
    {"Disconnected", "disconnected", false},
    {"SCKTimeout", "sck timeout", false},
    {"SCKStreamError", "sck stream error: ", true},
    {"AVSessionRuntimeError", "av session runtime error: ", true},
    {"AVSessionInterrupted", "av session interrupted: ", true},
    {"Other", "", false},
}};

}  // namespace

std::string CaptureSessionError::to_string() const {
    if (kind_ == Kind::Other) return error_.message();
    const auto& k = kKinds[static_cast<std::size_t>(kind_)];
    std::string out(k.text);
    if (k.coded) out += std::to_string(code_);
    return out;
}

std::string CaptureSessionError::debug_text() const {
    const auto& k = kKinds[static_cast<std::size_t>(kind_)];
    std::string out(k.name);
    if (kind_ == Kind::Other) return out + "(" + error_.joined() + ")";
    if (k.coded) out += "(" + std::to_string(code_) + ")";
    return out;
}

base::Error CaptureSessionError::to_error() const {
    // Returned whole, since rebuilding it from to_string would keep only its message.
    if (kind_ == Kind::Other) return error_;
    return base::Error(to_string());
}

}  // namespace quenda::capture
