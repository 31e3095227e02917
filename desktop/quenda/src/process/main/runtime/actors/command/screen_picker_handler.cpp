/*
 * Turns one run of the screen picker into one source binding: the region drawn and the display it
 * lies on become a ProjectSourceBindingUpdate command scoped to the project's source slot. The
 * invisibility lock is taken before the picker starts and given up after the command has been sent
 * or the run has ended otherwise. The store is read after the picker returns, so the display is
 * matched against the sources known by then.
 */
#include "process/main/runtime/actors/command/screen_picker_handler.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/helpers/screen_picker.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/model/services.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::command::handlers {
namespace {

namespace picker = helpers::screen_picker;
namespace K = store::variants::CommandKind;

// The display (a screen source that is no window) whose id is the picker's display id.
std::optional<std::string> matching_display(const std::vector<store::Source>& sources, const std::string& display_id) {
    for (const auto& source : sources) {
        const auto* screen = source.kind.get_if<store::SourceKind::Screen>();
        // A window is a Screen source too, so without the is_window test a window with an equal id
        // could be bound as the display.
        if (screen != nullptr && !screen->is_window && source.id == display_id) return source.id;
    }
    return std::nullopt;
}

// A size beyond the region's signed range is held at its largest value rather than wrapped.
std::int32_t region_size(std::uint32_t size) {
    // A width of 3000000000 becomes 2147483647, while 1080 passes unchanged.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(size, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

rt::Task<base::Status> select_region_with_screen_picker(std::string project_id, std::string project_source_id,
                                                        store::StoreLock store, window::WindowActorHandle window,
                                                        CommandSender commands) {
    auto acquiring = window.acquire_main_window_invisibility_lock();
    auto lock = co_await std::move(acquiring);
    // Without the lock the picker is not started, so it never runs over a main window that was not
    // asked to hide.
    if (!lock) co_return std::unexpected(std::move(lock.error()));

    auto running = picker::run_screen_picker(store::ScreenPickerMode::Region);
    auto outcome = co_await std::move(running);
    base::Status result;
    if (!outcome) {
        QLOG_ERROR(kLogTarget, "Failed to select region with screen picker: {}", outcome.error().detailed());
    } else if (std::holds_alternative<picker::Cancelled>(*outcome)) {
        QLOG_INFO(kLogTarget, "Screen picker cancelled");
    } else if (!std::holds_alternative<picker::SelectedRegion>(*outcome)) {
        QLOG_ERROR(kLogTarget, "Invalid screen picker selection for region selection");
    } else {
        const auto region = std::get<picker::SelectedRegion>(*outcome);
        // The sources are copied so that the read guard ends with the inner block, before the
        // command is sent.
        std::vector<store::Source> sources;
        {
            auto state = co_await store->read();
            for (const auto& [id, source] : state->root.app.sources) sources.push_back(source);
        }
        const auto source = matching_display(sources, region.display_id);
        if (!source) {
            QLOG_ERROR(kLogTarget, "No matching source found for screen picker selection with display ID: {}",
                       region.display_id);
        } else {
            store::SourceConfiguration configuration = store::SourceConfiguration::Screen{store::ScreenRegion{
                region.physical_x, region.physical_y, region_size(region.physical_width),
                region_size(region.physical_height)}};
            // The scope names the slot to bind, and the kind carries the display and its region.
            store::GenericCommand command{
                .kind = K::ProjectSourceBindingUpdate{*source, std::move(configuration)},
                .scope = store::Scope(store::ProjectSourceScope{std::move(project_id), std::move(project_source_id)})};
            auto sending = send_command(std::move(commands), std::move(command));
            result = co_await std::move(sending);
        }
    }
    // Its release is asked for in the background.
    { auto released = std::move(*lock); }
    // Still the default success unless send_command was reached and gave a failure.
    co_return result;
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
