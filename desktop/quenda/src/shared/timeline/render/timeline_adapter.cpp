/*
 * Builds render timelines from the project a provider yields, holding the guard while the build
 * reads it. create and update take the same steps but treat a null project differently: create
 * returns an empty adapter that a later update can fill, update reports project_not_found.
 */
#include "shared/timeline/render/timeline_adapter.hpp"

#include "shared/timeline/render/render_provider.hpp"

namespace quenda::timeline::render {

std::string TimelineUpdateError::debug_text() const {
    if (!error_) return "ProjectNotFound";
    return "Other(" + error_->joined() + ")";
}

rt::Task<base::Result<TimelineAdapter>> TimelineAdapter::create(std::shared_ptr<ProjectProvider> provider,
                                                                bool preview) {
    auto guard = co_await provider->acquire();
    if (!guard) co_return base::fail(std::move(guard.error()));
    const auto* project = (*guard)->project();
    if (!project) co_return TimelineAdapter(empty_render_timeline(), 0.0, std::move(provider), preview);
    auto built = build_render_timeline(*project, preview);
    // The build has finished reading, so the guard is released early; `project` must not be used
    // after this.
    guard->reset();
    if (!built) co_return base::fail(std::move(built.error()));
    co_return TimelineAdapter(std::move(built->timeline), built->duration, std::move(provider), preview);
}

rt::Task<std::expected<void, TimelineUpdateError>> TimelineAdapter::update() {
    auto guard = co_await provider_->acquire();
    if (!guard) co_return std::unexpected(TimelineUpdateError::other(std::move(guard.error())));
    const auto* project = (*guard)->project();
    if (!project) co_return std::unexpected(TimelineUpdateError::project_not_found());
    auto built = build_render_timeline(*project, preview_);
    if (!built) co_return std::unexpected(TimelineUpdateError::other(std::move(built.error())));
    // Assigned only once every failure has returned, so timeline and duration change together.
    timeline_ = std::move(built->timeline);
    duration_ = built->duration;
    co_return {};
}

}  // namespace quenda::timeline::render
