#pragma once

// Access to the project a render timeline is built from. The playback service reads it from
// its store replica, which patches change under a lock; the exports read a copy taken when
// they start. Both are reached the same way: acquire a guard, read the project while the
// guard lives, drop it to give back what acquiring took.

#include <memory>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/model.hpp>

namespace quenda::timeline::render {

class ProjectGuard {
public:
    virtual ~ProjectGuard() = default;
    // The project, or null when the source holds none; valid while the guard lives.
    [[nodiscard]] virtual const store::Project* project() const = 0;
};

using ProjectGuardPtr = std::unique_ptr<ProjectGuard>;

// Shared between tasks and threads; acquire may wait (for a lock) but never blocks a thread.
class ProjectProvider {
public:
    virtual ~ProjectProvider() = default;
    [[nodiscard]] virtual rt::Task<base::Result<ProjectGuardPtr>> acquire() = 0;
};

// A project held by value: acquired at once, always that project.
class SnapshotProjectProvider final : public ProjectProvider {
public:
    explicit SnapshotProjectProvider(store::Project project);
    [[nodiscard]] rt::Task<base::Result<ProjectGuardPtr>> acquire() override;

private:
    std::shared_ptr<const store::Project> project_;
};

}  // namespace quenda::timeline::render
