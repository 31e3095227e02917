/*
 * Serves one immutable project through a shared pointer; each guard holds its own share, so it
 * stays readable after the provider is gone.
 */
#include "shared/timeline/render/project_provider.hpp"

#include <utility>

namespace quenda::timeline::render {

namespace {

class SnapshotGuard final : public ProjectGuard {
public:
    explicit SnapshotGuard(std::shared_ptr<const store::Project> project) : project_(std::move(project)) {}
    [[nodiscard]] const store::Project* project() const override { return project_.get(); }

private:
    std::shared_ptr<const store::Project> project_;
};

// Takes the pointer by value, so the coroutine owns its share and does not touch the provider once
// started.
rt::Task<base::Result<ProjectGuardPtr>> snapshot_guard(std::shared_ptr<const store::Project> project) {
    co_return ProjectGuardPtr(std::make_unique<SnapshotGuard>(std::move(project)));
}

}  // namespace

SnapshotProjectProvider::SnapshotProjectProvider(store::Project project)
    : project_(std::make_shared<const store::Project>(std::move(project))) {}

rt::Task<base::Result<ProjectGuardPtr>> SnapshotProjectProvider::acquire() { return snapshot_guard(project_); }

}  // namespace quenda::timeline::render
