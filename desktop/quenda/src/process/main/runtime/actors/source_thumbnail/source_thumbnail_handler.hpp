#pragma once

// The page's "source_thumbnail" service: a PNG still of one screen or window, made by the
// "source_thumbnail" task (merged and cached by the task framework like every task).

#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/window/resource.hpp>

#include <string_view>
#include <utility>

namespace quenda::process::main::runtime::actors::source_thumbnail {

inline constexpr std::string_view kSourceThumbnailRequest = "source_thumbnail";

class SourceThumbnailRequestHandler : public quenda::window::ResourceHandler {
public:
    explicit SourceThumbnailRequestHandler(task::TaskActorHandle tasks) : tasks_(std::move(tasks)) {}

    [[nodiscard]] bool can_handle(const quenda::window::ResourceRequest& request) const override;
    [[nodiscard]] rt::Task<quenda::window::ResourceResult<quenda::window::ResourceResponse>> handle(
        quenda::window::ResourceRequest request) const override;

private:
    task::TaskActorHandle tasks_;
};

}  // namespace quenda::process::main::runtime::actors::source_thumbnail
