#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_handler.hpp"

#include "process/main/runtime/actors/task/resource_task.hpp"

#include <string>
#include <quenda/store/model/tasks.hpp>

namespace quenda::process::main::runtime::actors::source_thumbnail {
namespace {

using quenda::window::ResourceError;
using quenda::window::ResourceRequest;
using quenda::window::ResourceResponse;
using Answer = quenda::window::ResourceResult<ResourceResponse>;

rt::Task<Answer> serve(task::TaskActorHandle tasks, ResourceRequest request) {
    if (request.tag != kSourceThumbnailRequest)
        co_return std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.tag));
    if (request.parts.empty()) co_return std::unexpected(ResourceError::bad_request("Missing 'source_id' parameter"));
    auto running = task::run_resource_task<store::SourceThumbnailTaskResult>(
        std::move(tasks), store::SourceThumbnailTaskArgs{std::move(request.parts.front())});
    auto result = co_await std::move(running);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ResourceResponse{"image/png", {quenda::window::ResourceBody::Bytes{std::move(result->data)}}};
}

}  // namespace

bool SourceThumbnailRequestHandler::can_handle(const ResourceRequest& request) const {
    return request.tag == kSourceThumbnailRequest;
}

rt::Task<Answer> SourceThumbnailRequestHandler::handle(ResourceRequest request) const {
    return serve(tasks_, std::move(request));
}

}  // namespace quenda::process::main::runtime::actors::source_thumbnail
