#pragma once

// The bounded calls about folders (<quenda/folder_calls/folder_calls.hpp>) under the names the
// project actor's steps use: every look at a project's folder, its metadata or the read of its
// bundle, runs beside the actor's loop within the bound, on a thread of the folder calls' own.

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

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

// Runs `work` within the bound about `folder` (folder_calls::within_bound). A database call in it
// that failed because the file's drive did not answer a look SQLite makes under its lock of every
// database's files (bounded apart, so that no other database waits) fails as the bound does,
// naming the folder.
template <class T>
rt::Task<base::Result<T>> within_bound(std::filesystem::path folder, rt::Task<base::Result<T>> work) {
    auto bounded = folder_calls::within_bound(folder, std::move(work));
    base::Result<T> result = co_await std::move(bounded);
    if (!result && sqlite_manager::is_unanswered(result.error()))
        co_return std::unexpected(folder_did_not_answer(folder));
    co_return std::move(result);
}

// Runs the blocking `call` about `folder` on a thread of its own, within the bound.
template <class T>
rt::Task<base::Result<T>> folder_call(std::filesystem::path folder, std::function<base::Result<T>()> call) {
    return folder_calls::call<T>(std::move(folder), std::move(call));
}

}  // namespace quenda::process::main::runtime::actors::project
