#pragma once

// The current render timeline of one project and the provider it is rebuilt from. The
// playback service rebuilds it after every applied patch batch; the exports build it once
// from a copy of the project.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

#include "shared/timeline/render/project_provider.hpp"

namespace quenda::timeline::render {

// Why an update changed nothing: the provider holds no such project, or the provider or the
// build failed.
class TimelineUpdateError {
public:
    static TimelineUpdateError project_not_found() { return TimelineUpdateError(std::nullopt); }
    static TimelineUpdateError other(base::Error error) { return TimelineUpdateError(std::move(error)); }

    [[nodiscard]] bool is_project_not_found() const { return !error_; }
    // The inner error of Other; a short message for ProjectNotFound.
    [[nodiscard]] base::Error error() const { return error_ ? *error_ : base::Error("Project not found"); }
    // "ProjectNotFound", or "Other(" with the inner error's message and causes, each after
    // ": ", then ")".
    [[nodiscard]] std::string debug_text() const;

private:
    explicit TimelineUpdateError(std::optional<base::Error> error) : error_(std::move(error)) {}
    std::optional<base::Error> error_;
};

class TimelineAdapter {
public:
    // A provider without the project gives an empty timeline of 0 s; a failing build fails.
    [[nodiscard]] static rt::Task<base::Result<TimelineAdapter>> create(std::shared_ptr<ProjectProvider> provider,
                                                                        bool preview);

    // Rebuilds from the provider; on any error the previous timeline and duration stay.
    [[nodiscard]] rt::Task<std::expected<void, TimelineUpdateError>> update();

    // Copies share every track and segment.
    [[nodiscard]] const quenda::render::Timeline& timeline() const { return timeline_; }
    [[nodiscard]] double duration() const { return duration_; }

private:
    TimelineAdapter(quenda::render::Timeline timeline, double duration, std::shared_ptr<ProjectProvider> provider,
                    bool preview)
        : timeline_(std::move(timeline)), duration_(duration), provider_(std::move(provider)), preview_(preview) {}

    quenda::render::Timeline timeline_;
    double duration_ = 0.0;
    std::shared_ptr<ProjectProvider> provider_;
    bool preview_ = false;
};

// The export's last step with its renderer thread: cancel it, close the timeline channel
// (a thread still waiting for its timeline sees it closed), then drain and discard results
// until the thread has let go of its sender, so the thread is done with both channels when
// this completes.
template <class TimelineSender, class Item>
rt::Task<void> stop_export_renderer(rt::CancellationToken token, TimelineSender timeline_sender,
                                    rt::mpsc::Receiver<Item> results) {
    token.cancel();
    { [[maybe_unused]] auto closed = std::move(timeline_sender); }
    while (auto result = co_await results.recv()) {
    }
}

}  // namespace quenda::timeline::render
