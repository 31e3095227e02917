/*
 * Carries out window requests on the event loop's thread and reports what happens to the windows
 * as ManagerEvents. Requests enter through NativeSink::push, which posts them into the loop; the
 * loop passes each event to Manager::handle, which sorts it by kind. Requests name a window by the
 * manager's own id, while native events carry the window system's id, which is mapped back by a
 * scan. Frames take a longer way: their request only queues them, and a later redraw uploads them.
 * Once the loop has ended, run closes the sink before it closes the windows.
 */
#include "native_loop.hpp"

#include "webview_window.hpp"

#include <quenda/log/log.hpp>
#include <quenda/window/bridge.hpp>
#include <quenda/window/opened_urls.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenda::window::native {

namespace ws = window_system;

// Whether the closed flag or the proxy refuses it, the request goes back inside LoopClosed, so the
// caller still owns what it carries, such as the reply of a CreateWindow.
std::expected<void, LoopClosed> NativeSink::push(TimedWindowRequest request) {
    if (closed_) return std::unexpected(LoopClosed{std::move(request)});
    auto sent = proxy_.send_event(std::move(request));
    if (!sent) return std::unexpected(LoopClosed{std::move(sent.error().value)});
    return {};
}

// The sink's proxy comes from loop_, so loop_ has to exist first; the class declares it before
// sink_, and members are built in the order of declaration.
NativeLoop::NativeLoop() : sink_(std::make_shared<NativeSink>(loop_.create_proxy())) {}

namespace {

// Dropped requests are counted and reported together, at most once in this period, so that a run
// of stale frames doesn't fill the log.
inline constexpr rt::Duration kSkipReportPeriod = std::chrono::seconds(10);
// A redraw uploads frames for at most this long; the rest wait for the next one.
inline constexpr rt::Duration kUploadBudget = std::chrono::milliseconds(30);

// The handler's state: the windows by id and the count of dropped stale requests.
class Manager {
public:
    // The clock is read from context_, not from the parameter, which has already been moved from
    // at that point.
    explicit Manager(NativeLoop::Context context)
        : context_(std::move(context)), last_skip_report_(context_.clock.now()) {}

    // Wait is set before the dispatch so that an Exit request can overwrite it with ExitLoop; set
    // afterwards, it would undo the exit. Events of other kinds than these four are ignored.
    void handle(ws::LoopEvent<TimedWindowRequest>& event, const ws::LoopWindowTarget& target, ws::ControlFlow& flow) {
        flow = ws::control_flow::Wait{};
        if (auto* user = std::get_if<ws::events::User<TimedWindowRequest>>(&event)) {
            handle_request(std::move(user->value), target, flow);
        } else if (auto* window = std::get_if<ws::events::Window>(&event)) {
            handle_window_event(window->window, window->event);
        } else if (auto* redraw = std::get_if<ws::events::RedrawRequested>(&event)) {
            handle_redraw(redraw->window);
        } else if (auto* opened = std::get_if<ws::events::Opened>(&event)) {
            handle_opened_urls(opened->urls, context_.send_event);
        }
    }

    // Every window goes first, while the loop still exists.
    void close_all() { windows_.clear(); }

private:
    void send(ManagerEvent event) const { context_.send_event(std::move(event)); }

    // The pointer stays valid until this id is erased, since std::map doesn't move its elements
    // when others come or go.
    WebviewWindow* find(WindowId id) {
        auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : &it->second;
    }

    // Runs `action` on the window, or logs `unknown` with the id.
    template <class F>
    void with_window(WindowId id, std::string_view unknown, F&& action) {
        if (WebviewWindow* window = find(id)) {
            action(*window);
        } else {
            QLOG_WARN(kManagerTarget, "{}{}", unknown, id);
        }
    }

    // Callers test the pointer, not the id. The 0 that goes with nullptr belongs to no window,
    // because create_window increments before use and so starts at 1.
    std::pair<WindowId, WebviewWindow*> find_native(ws::WindowId native) {
        for (auto& [id, window] : windows_)
            if (window.native_id() == native) return {id, &window};
        return {0, nullptr};
    }

    // Without a scheduler in the context this does nothing.
    void schedule_check(WindowId id) const {
        if (context_.scaling) schedule_scaling_check(*context_.scaling, id);
    }

    // The lookup is done once for all kinds of event, so each branch has to test window before it
    // uses window or id. An unknown window is logged and left alone, except in the Destroyed
    // branch, which returns without a word.
    void handle_window_event(ws::WindowId native, ws::WindowEvent& event) {
        auto [id, window] = find_native(native);
        if (std::holds_alternative<ws::window_events::Resized>(event)) {
            if (!window) {
                QLOG_WARN(kManagerTarget, "Requested resize for unknown internal window id: {}", native);
                return;
            }
            // A failed resize sends no WindowResized; the error goes to the log alone.
            if (auto resized = window->resize(); !resized) {
                QLOG_ERROR(kManagerTarget, "Unable to resize window: {}", resized.error().message());
            } else {
                // The size is read back from the window after the resize, in logical units, and
                // not taken from the event.
                const LogicalSize size = window->outer_size_logical();
                send(events::WindowResized{id, size.width, size.height});
            }
            // Reached after a failed resize too; only an unknown window skips the check.
            schedule_check(id);
        } else if (std::holds_alternative<ws::window_events::Moved>(event)) {
            if (!window) {
                QLOG_WARN(kManagerTarget, "Received move event for unknown internal window id: {}", native);
                return;
            }
            const auto [x, y] = window->outer_position();
            send(events::WindowMoved{id, x, y});
        } else if (std::holds_alternative<ws::window_events::CloseRequested>(event)) {
            if (!window) {
                QLOG_WARN(kManagerTarget, "Requested close for unknown internal window id: {}", native);
                return;
            }
            // This only passes on the wish to close. The window stays in windows_ until a Close
            // request erases it or the native window is destroyed.
            send(events::CloseWindowRequested{id});
        } else if (std::holds_alternative<ws::window_events::ScaleChanged>(event)) {
            if (!window) {
                QLOG_WARN(kManagerTarget, "Requested scale factor change for unknown internal window id: {}", native);
                return;
            }
            // The window is fitted again as for Resized, but no event is sent and no scaling check
            // is scheduled from here.
            if (auto resized = window->resize(); !resized)
                QLOG_ERROR(kManagerTarget, "Unable to resize window: {}", resized.error().message());
        } else if (std::holds_alternative<ws::window_events::ThemeChanged>(event)) {
            if (!window) {
                QLOG_WARN(kManagerTarget, "Requested theme change for unknown internal window id: {}", native);
                return;
            }
            window->refresh_theme("Unable to refresh theme: ");
        } else if (auto* fullscreen = std::get_if<ws::window_events::FullscreenChanged>(&event)) {
            if (!window) {
                QLOG_WARN(kManagerTarget, "Requested fullscreen change for unknown internal window id: {}", native);
                return;
            }
            window->update_fullscreen_status(fullscreen->fullscreen);
        } else if (std::holds_alternative<ws::window_events::Destroyed>(event)) {
            // A window this manager closed has left the list before GTK destroys it: one still
            // here was destroyed by another X client, and GTK with it. Its owner hears it as the
            // window manager's close, then as the window's close.
            if (!window) return;
            // From here on window dangles, as it points into the erased entry; the events below
            // use only the id.
            windows_.erase(id);
            send(events::CloseWindowRequested{id});
            send(events::WindowClosed{id});
        }
    }

    // The newest frame of each channel waits for the next redraw of a visible window.
    void queue_frames(requests::FramebuffersUpdated& frames) {
        // A pending frame gives way to a newer one of its channel, which joins at the end. With A1
        // and B1 pending, an update of B2 and C1 leaves A1, B2, C1.
        std::erase_if(pending_updates_, [&](const FramePacket& pending) {
            return std::any_of(frames.updates.begin(), frames.updates.end(),
                               [&](const FramePacket& update) { return update.first == pending.first; });
        });
        for (auto& update : frames.updates) pending_updates_.push_back(std::move(update));
        // Frames aren't tied to a window here, so every visible window is asked to redraw and the
        // first redraw to come uploads for all of them. With no window visible, the frames stay
        // pending.
        for (auto& [id, window] : windows_)
            if (window.is_visible()) window.request_redraw();
    }

    // Uploads what is pending, in order, while the budget lasts, then draws the window.
    void handle_redraw(ws::WindowId native) {
        // The uploads come before the window is looked up, so pending frames reach the textures
        // even when the redraw names an unknown window.
        const rt::Instant start = context_.clock.now();
        std::vector<FramePacket> deferred;
        // The whole list is taken out, which leaves pending_updates_ empty. The channel and frame
        // are references into the taken list, so they can be moved from.
        for (auto& [channel, frame] : std::exchange(pending_updates_, {})) {
            // The budget is checked before an upload, not during it, so one slow upload may
            // overrun it. With uploads of 20 ms each, the first starts at 0, the second at 20, and
            // the third, at 40, is over the 30 ms and deferred.
            if (context_.clock.now() - start > kUploadBudget) {
                deferred.emplace_back(std::move(channel), std::move(frame));
                continue;
            }
            // Each frame is let go of as soon as its pixels are in the textures: its producer
            // has the buffer back before the window is drawn.
            const VideoFrame uploading = std::move(frame);
            // An empty frame, or any frame when there is no GPU context, is dropped here and not
            // deferred.
            if (!uploading || !context_.gpu) continue;
            if (auto pushed = context_.gpu->push_texture(channel, *uploading); !pushed)
                QLOG_ERROR(kManagerTarget, "Unable to push channel data: {}", pushed.error().message());
        }
        // Deferred frames keep their order and stand ahead of those queued later, though
        // queue_frames still removes one if a newer frame of its channel arrives before the next
        // redraw.
        pending_updates_ = std::move(deferred);
        auto [id, window] = find_native(native);
        if (!window) {
            QLOG_WARN(kManagerTarget, "Requested redraw for unknown internal window id: {}", native);
            return;
        }
        if (auto drawn = window->redraw(); !drawn)
            QLOG_ERROR(kManagerTarget, "Unable to redraw window: {}", drawn.error().message());
    }

    void create_window(requests::CreateWindow& create, const ws::LoopWindowTarget& target) {
        // The id is taken first: a failed creation uses it up too.
        const WindowId id = ++last_window_id_;
        const WebviewContext context{id, context_.version, context_.proxy, context_.page_messages, context_.resources,
                                     context_.gpu};
        auto created = WebviewWindow::create(create.options, target, context);
        if (!created) {
            QLOG_ERROR(kManagerTarget, "Unable to create window: {}", created.error().message());
            // The reply is optional and is used up by sending, hence the move out of it. When it
            // can't be delivered, the creation error is logged a second time.
            if (create.reply) {
                if (auto sent = std::move(*create.reply).send(base::fail(created.error())); !sent)
                    QLOG_ERROR(kManagerTarget, "Unable to send window creation result: Err({})", created.error().message());
            }
            return;
        }
        // A failed first resize doesn't undo the creation: the window is kept and its id is still
        // sent.
        if (auto resized = created->resize(); !resized)
            QLOG_ERROR(kManagerTarget, "Unable to resize window: {}", resized.error().message());
        if (context_.menus) context_.menus->init_for_window(created->menu_window());
        // The window is stored before its id goes out, so the requester's id already leads to a
        // window. If the reply can't be delivered, the window stays open.
        windows_.emplace(id, std::move(*created));
        if (create.reply) {
            if (auto sent = std::move(*create.reply).send(id); !sent)
                QLOG_ERROR(kManagerTarget, "Unable to send window creation result: Ok({})", id);
        }
    }

    // Only frames can go stale, so no other kind of request is dropped for its age.
    void handle_request(TimedWindowRequest timed, const ws::LoopWindowTarget& target, ws::ControlFlow& flow) {
        const rt::Instant now = context_.clock.now();
        // The report is made by the next request to arrive after the period, before that request
        // is judged itself. With 40 skipped, a request 11 seconds after the last report logs 40
        // and, if it is stale too, starts the new count at 1. With nothing skipped, the time of
        // the last report stays as it is.
        if (now - last_skip_report_ > kSkipReportPeriod && skipped_ > 0) {
            QLOG_WARN(kManagerTarget, "Skipped {} window requests", skipped_);
            skipped_ = 0;
            last_skip_report_ = now;
        }
        if (timed.is_stale(now)) {
            ++skipped_;
            return;
        }
        // This refers into timed, which the method owns, so the branches may move parts out of it.
        // The lambdas below capture pointers into it, which holds because with_window runs them
        // before it returns.
        WindowRequest& request = timed.request;
        if (auto* create = std::get_if<requests::CreateWindow>(&request)) {
            create_window(*create, target);
        } else if (auto* views = std::get_if<requests::UpdateFramebufferViews>(&request)) {
            with_window(views->window, "Requested framebuffer update for unknown window id: ",
                        [&](WebviewWindow& w) { w.update_framebuffer_views(views->views); });
        } else if (auto* frames = std::get_if<requests::FramebuffersUpdated>(&request)) {
            queue_frames(*frames);
        } else if (auto* maximize = std::get_if<requests::ToggleMaximize>(&request)) {
            with_window(maximize->window, "Requested maximize for unknown window id: ", [](WebviewWindow& w) { w.toggle_maximize(); });
        } else if (auto* drag = std::get_if<requests::StartDragging>(&request)) {
            with_window(drag->window, "Requested dragging for unknown window id: ", [](WebviewWindow& w) {
                if (auto dragging = w.start_dragging(); !dragging)
                    QLOG_ERROR(kManagerTarget, "Unable to start dragging: {}", dragging.error().message());
            });
        } else if (std::holds_alternative<requests::OpenDevtools>(request)) {
            // The windows carry no developer tools.
        } else if (auto* show = std::get_if<requests::Show>(&request)) {
            with_window(show->window, "Requested show for unknown window id: ", [&](WebviewWindow& w) {
                w.show();
                // Sent for each Show that finds its window, even if that window was visible
                // before.
                send(events::WindowVisibilityChanged{show->window, true});
            });
        } else if (auto* hide = std::get_if<requests::Hide>(&request)) {
            with_window(hide->window, "Requested hide for unknown window id: ", [&](WebviewWindow& w) {
                w.hide();
                send(events::WindowVisibilityChanged{hide->window, false});
            });
        } else if (auto* close = std::get_if<requests::Close>(&request)) {
            windows_.erase(close->window);  // dropping the record closes the native window
            // Sent even if the id is unknown, since erasing a missing key does nothing; a second
            // Close for the same id therefore sends a second WindowClosed.
            send(events::WindowClosed{close->window});
        } else if (auto* minimize = std::get_if<requests::Minimize>(&request)) {
            with_window(minimize->window, "Requested minimize for unknown window id: ", [](WebviewWindow& w) { w.minimize(); });
        } else if (auto* update = std::get_if<requests::UpdateAppMenu>(&request)) {
            update_app_menu(std::move(update->menu));
        } else if (auto* context_menu = std::get_if<requests::ShowContextMenu>(&request)) {
            with_window(context_menu->window, "Requested context menu for unknown window id: ", [&](WebviewWindow& w) {
                if (auto shown = show_context_menu(context_menu->menu, w.menu_window()); !shown)
                    QLOG_ERROR(kManagerTarget, "Unable to show context menu: {}", shown.error().message());
            });
        } else if (auto* show_menu = std::get_if<requests::ShowMenu>(&request)) {
            with_window(show_menu->window, "Requested show menu for unknown window id: ", [&](WebviewWindow& w) {
                if (context_.menus) context_.menus->show_menu(w.menu_window());
            });
        } else if (auto* shortcut = std::get_if<requests::Shortcut>(&request)) {
            // Without menus the shortcut is dropped without a log entry.
            if (context_.menus) {
                if (auto handled = context_.menus->handle_shortcut(*shortcut); !handled)
                    QLOG_ERROR(kManagerTarget, "Unable to handle shortcut: {}", handled.error().message());
            }
        } else if (auto* min_size = std::get_if<requests::SetMinSize>(&request)) {
            with_window(min_size->window, "Requested set min size for unknown window id: ",
                        [&](WebviewWindow& w) { w.set_min_size(min_size->width, min_size->height); });
        } else if (auto* size = std::get_if<requests::SetSize>(&request)) {
            with_window(size->window, "Requested set size for unknown window id: ",
                        [&](WebviewWindow& w) { w.set_size(size->width, size->height); });
        } else if (auto* position = std::get_if<requests::SetPosition>(&request)) {
            with_window(position->window, "Requested set position for unknown window id: ", [&](WebviewWindow& w) {
                if (auto placed = w.set_position(position->position); !placed)
                    QLOG_ERROR(kManagerTarget, "Unable to set position: {}", placed.error().message());
            });
        } else if (auto* transparency = std::get_if<requests::SetTransparency>(&request)) {
            with_window(transparency->window, "Requested set transparency for unknown window id: ",
                        [&](WebviewWindow& w) { w.set_transparency(transparency->transparency.value_or(0)); });
        } else if (std::holds_alternative<requests::Exit>(request)) {
            // Only the flow changes here. The windows stay until run calls close_all, after the
            // loop has returned.
            flow = ws::control_flow::ExitLoop{0};
        } else if (auto* activate = std::get_if<requests::Activate>(&request)) {
            with_window(activate->window, "Requested activate for unknown window id: ", [](WebviewWindow& w) { w.activate(); });
        } else if (auto* stale = std::get_if<requests::StaleSnapshot>(&request)) {
            // Goes straight back out as an event, without a check that the window exists.
            send(events::StaleSnapshot{stale->window});
        } else if (auto* message = std::get_if<requests::SendIpcMessage>(&request)) {
            send_ipc_message(*message);
        } else if (auto* check = std::get_if<requests::CheckWebviewScaling>(&request)) {
            // A window that has gone is dropped silently.
            if (WebviewWindow* window = find(check->window)) {
                if (auto checking = window->check_webview_scaling(ScalingReplyTo{context_.proxy, check->window}); !checking)
                    QLOG_WARN(kManagerTarget, "Unable to check webview scaling error: {}", checking.error().message());
            }
        } else if (auto* workaround = std::get_if<requests::WebviewResizeWorkaround>(&request)) {
            // As with the scaling check, a window that has gone is passed over without a warning.
            if (WebviewWindow* window = find(workaround->window)) {
                if (auto applied = window->resize_workaround(); !applied)
                    QLOG_ERROR(kManagerTarget, "Unable to request webview resize workaround: {}", applied.error().message());
            }
        } else if (auto* drag = std::get_if<requests::NotifyDragEvent>(&request)) {
            if (WebviewWindow* window = find(drag->window)) {
                if (auto notified = window->notify_drag_event(drag->event, "Unable to notify drag event to window: ");
                    !notified)
                    QLOG_ERROR(kManagerTarget, "Unable to notify drag event to window: {}", notified.error().message());
            }
        } else {
            // Each request named in request_name has a branch above, so this catches a kind that
            // is added to the variant without one.
            QLOG_DEBUG(kManagerTarget, "Dropped window request without a native handler: {}", request_name(request));
        }
    }

    // Without menus in the context the new menu is dropped.
    void update_app_menu(WindowMenu menu) {
        if (!context_.menus) return;
        if (auto updated = context_.menus->update(std::move(menu)); !updated)
            QLOG_ERROR(kManagerTarget, "Unable to update app menu: {}", updated.error().message());
    }

    // One text for every window it goes to; an unknown target drops it without a word.
    void send_ipc_message(const requests::SendIpcMessage& message) {
        const std::string script = ipc_forward_script(message.message);
        constexpr std::string_view kFailure = "Unable to send IPC message: ";
        // The return belongs to the target, not to the window found: without it, a message for an
        // unknown window would fall through and go to all of them.
        if (message.target) {
            if (WebviewWindow* window = find(*message.target)) window->forward_to_page(script, kFailure);
            return;
        }
        for (auto& [id, window] : windows_) window.forward_to_page(script, kFailure);
    }

    // Declared first, so that it is built before last_skip_report_, which reads its clock, and is
    // destroyed after windows_.
    NativeLoop::Context context_;
    std::vector<FramePacket> pending_updates_;
    std::map<WindowId, WebviewWindow> windows_;
    rt::Instant last_skip_report_;
    // Stale requests dropped since the last report, not since the start.
    std::size_t skipped_ = 0;
    // Counts up only, so the id of a closed window isn't handed to the next one.
    WindowId last_window_id_ = 0;
};

}  // namespace

// The manager lives in this call, and the handler refers to it, which holds because the handler is
// used only while loop_.run is running.
int NativeLoop::run(Context context) {
    Manager manager(std::move(context));
    const int code = loop_.run([&manager](ws::LoopEvent<TimedWindowRequest>& event, const ws::LoopWindowTarget& target,
                                          ws::ControlFlow& flow) { manager.handle(event, target, flow); });
    // Refused from now on.
    sink_->close();
    // Comes after the sink is closed, so that push refuses requests made while the windows go down
    // instead of posting them to a loop that has ended.
    manager.close_all();
    return code;
}

}  // namespace quenda::window::native
