#pragma once

// The bounded calls about folders (<quenda/folder_calls/folder_calls.hpp>) under the names the
// project actor's steps use: every look at a project's folder, its metadata or the read of its
// bundle, runs beside the actor's loop within the bound, on a thread of the folder calls' own.

#include <quenda/folder_calls/folder_calls.hpp>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <utility>

namespace quenda::process::main::runtime::actors::project {

inline constexpr std::chrono::seconds kFolderAnswerBound = folder_calls::kAnswerBound;
inline constexpr std::size_t kUnansweredFolderLimit = folder_calls::kUnansweredFolderLimit;

// "The drive did not answer: <folder>": the one text of a call that ran out of its bound.
[[nodiscard]] inline base::Error folder_did_not_answer(const std::filesystem::path& folder) {
    return folder_calls::did_not_answer(folder);
}

// The requests' waits for a folder's answer under way now (folder_calls::answers_awaited).
[[nodiscard]] inline std::size_t folder_answers_awaited() { return folder_calls::answers_awaited(); }

using folder_calls::is_unanswered;
using folder_calls::within_bound;

// Runs the blocking `call` about `folder` on a thread of its own, within the bound.
template <class T>
rt::Task<base::Result<T>> folder_call(std::filesystem::path folder, std::function<base::Result<T>()> call) {
    return folder_calls::call<T>(std::move(folder), std::move(call));
}

}  // namespace quenda::process::main::runtime::actors::project
