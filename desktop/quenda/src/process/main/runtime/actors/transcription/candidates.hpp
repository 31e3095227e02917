#pragma once

#include <quenda/store/model/model.hpp>

#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::transcription {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::transcription";

// The media heard through the project's audio clip segments whose transcription is missing,
// pending or failed: scene by scene, once per segment (a media used twice is listed twice).
// Missing clips and media are logged and skipped.
[[nodiscard]] std::vector<const store::Media*> transcription_candidates(const store::Project& project);

}  // namespace quenda::process::main::runtime::actors::transcription
