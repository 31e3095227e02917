// The recorder and teleprompter windows and the main window's visibility, on the headless
// window manager: what the actor asks of the manager, what it makes of the manager's
// events, and what it queues.

#include <quenda/app_testing/window_fixture.hpp>

#include <quenda/store/commands.hpp>

namespace quenda::window_actor_testing {
namespace {

using quenda::log::Level;
using Layout = actor::RecorderWindowLayout;
using Media = actor::RecorderWindowMedia;
using Sizes = std::vector<std::pair<std::int32_t, std::int32_t>>;
using Positions = std::vector<wm::WindowPosition>;

// Sends requests and manager events to the actor through the fixture and, after nearly every step,
// lets settle() bring actor and manager to rest before anything is checked; a check made sooner
// could miss an effect still on its way. The gathered requests and events add up over a test, so
// expected lists are cumulative until forget_seen() empties them; the captured log is not emptied
// by it. The main window has id 1 and the first window opened after it gets 2, which the tests
// rely on.
Layout compact(bool has_script, Media media) { return Layout{Layout::Compact{has_script, media}}; }

wm::WindowPosition corner_top_right() { return wm::WindowPosition{wm::WindowPosition::Corner{wm::WindowCorner::TopRight}}; }
wm::WindowPosition top_center() { return wm::WindowPosition{wm::WindowPosition::TopCenter{}}; }
// The fallback is a whole position of its own, used when x and y are off every monitor: at(10, 20,
// corner_top_right()) is a remembered place that gives way to the corner.
wm::WindowPosition at(double x, double y, wm::WindowPosition fallback) {
    return wm::WindowPosition{
        wm::WindowPosition::Absolute{x, y, std::make_shared<const wm::WindowPosition>(std::move(fallback))}};
}

// The tests expect WindowState{id, true} while the window shows, {id, false} once it is hidden,
// and an empty state once it is closed.
GenericCommand teleprompter_update(std::optional<store::WindowState> state) {
    return GenericCommand{.kind = K::WindowsTeleprompterWindowUpdate{state}};
}

// The helpers pair a request that must succeed with a settle(), so a test can check right after
// the call. A failed ASSERT inside a helper leaves only that helper; the test itself goes on.
class WindowActorWindows : public WindowActorTest {
protected:
    void open_recorder(std::optional<Layout> layout) {
        ASSERT_TRUE(run(window->open_recorder_window(std::move(layout))));
        settle();
    }
    void close_recorder() {
        ASSERT_TRUE(run(window->close_recorder_window()));
        settle();
    }
    void keep_recorder_alive(bool keep) {
        ASSERT_TRUE(run(window->set_recorder_window_kept_alive(keep)));
        settle();
    }
    // This returns a value, which rules out ASSERT_TRUE; a failed creation is recorded and gives 0
    // instead of an id.
    WindowId open_teleprompter() {
        auto id = run(window->create_teleprompter_window());
        EXPECT_TRUE(id) << id.error().message();
        settle();
        return id.value_or(0);
    }

    // The sizes and places the manager was asked to give one window, in order.
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes(WindowId id) const {
        std::vector<std::pair<std::int32_t, std::int32_t>> found;
        // Reads requests_seen, so it knows only what settle() has gathered since the last
        // forget_seen().
        for (const auto& r : requests_for<wm::requests::SetSize>(id)) found.emplace_back(r.width, r.height);
        return found;
    }
    std::vector<wm::WindowPosition> positions(WindowId id) const {
        std::vector<wm::WindowPosition> found;
        for (const auto& r : requests_for<wm::requests::SetPosition>(id)) found.push_back(r.position);
        return found;
    }
    std::size_t activations(WindowId id) const { return requests_for<wm::requests::Activate>(id).size(); }
};

// ---------------------------------------------------------------- main window visibility

TEST_F(WindowActorWindows, TheMainWindowShowsAgainOnlyWhenTheLastLockIsReleased) {
    auto first = acquire();
    settle();
    auto second = acquire();
    settle();
    // Two locks, one change: the second finds the window already hidden and reports nothing.
    EXPECT_EQ(visibility_of(kMainWindow), std::vector<bool>{false});

    first.reset();
    settle();
    // One of the two locks is still held, so the release changes nothing.
    EXPECT_EQ(visibility_of(kMainWindow), std::vector<bool>{false});
    EXPECT_EQ(activations(kMainWindow), 0u);

    second.reset();
    settle();
    EXPECT_EQ(visibility_of(kMainWindow), (std::vector<bool>{false, true}));
    // Showing the window again also brings it forward, once.
    EXPECT_EQ(activations(kMainWindow), 1u);

    // One release too many changes nothing.
    forget_seen();
    // Each lock object here has given up its one release, so the surplus one is sent as a bare
    // request.
    ASSERT_TRUE(run(send_raw(*window, actor::requests::ReleaseMainWindowInvisibilityLock{})));
    settle();
    EXPECT_TRUE(logs.contains(Level::Warn, actor::kLogTarget,
                              "Requested to release main window invisibility lock, but none is held"));
    EXPECT_TRUE(visibility_of(kMainWindow).empty());
    // The count did not wrap: one more lock hides the window again.
    auto again = acquire();
    settle();
    EXPECT_EQ(visibility_of(kMainWindow), std::vector<bool>{false});
}

TEST_F(WindowActorWindows, ALockNobodyReceivedIsReleasedAtOnce) {
    // The receiving end is dropped before the request goes out, so the actor finds nobody to hand
    // the lock to.
    auto [reply, gone] = rt::oneshot::channel<std::monostate>();
    { auto dropped = std::move(gone); }
    ASSERT_TRUE(run(send_raw(*window, actor::requests::AcquireMainWindowInvisibilityLock{std::move(reply)})));
    settle();
    EXPECT_TRUE(logs.contains(Level::Error, actor::kLogTarget,
                              "Failed to handle window actor request: "
                              "Failed to send main window invisibility lock to the main actor"));
    // How many changes came in between is left open; there must be at least one, and the last must
    // leave the window shown.
    ASSERT_FALSE(visibility_of(kMainWindow).empty());
    EXPECT_TRUE(visibility_of(kMainWindow).back());

    // The count is back at 0: one lock and its release hide and show the window once more.
    forget_seen();
    auto lock = acquire();
    settle();
    lock.reset();
    settle();
    EXPECT_EQ(visibility_of(kMainWindow), (std::vector<bool>{false, true}));
}

TEST_F(WindowActorWindows, ALockDroppedAfterTheActorEndedLogsItsRelease) {
    auto lock = acquire();
    // The lock is still held when the actor ends, so its release will find no one to take it. The
    // fixture's destructor calls shutdown() again, which therefore has to bear a second call.
    run(window->shutdown());
    lock.reset();
    // settle() would not work here, as it waits for a line that only a running actor logs. The
    // release may be logged from another thread after reset() returns, hence the polling.
    EXPECT_TRUE(eventually([&] {
        return logs.contains(Level::Error, actor::kLogTarget, "Failed to release main window invisibility lock: channel closed");
    }));
}

TEST_F(WindowActorWindows, AVisibleRecorderHidesTheMainWindowWithoutAnyLock) {
    open_recorder(compact(false, Media::Camera));
    const WindowId recorder = 2;
    EXPECT_EQ(visibility_of(recorder), std::vector<bool>{true});
    EXPECT_EQ(visibility_of(kMainWindow), std::vector<bool>{false});

    // A released lock does not show it while the recorder shows.
    auto lock = acquire();
    // The count goes from 0 to 1 and back to 0, yet the visible recorder alone keeps the main
    // window hidden.
    lock.reset();
    settle();
    EXPECT_EQ(visibility_of(kMainWindow), std::vector<bool>{false});

    // Closed, with no lock held: shown and brought forward.
    close_recorder();
    EXPECT_TRUE(closed(recorder));
    EXPECT_EQ(visibility_of(kMainWindow), (std::vector<bool>{false, true}));
    EXPECT_EQ(activations(kMainWindow), 1u);

    // Hidden, with no lock held: the same.
    forget_seen();
    keep_recorder_alive(true);
    open_recorder(compact(false, Media::Camera));
    // The first recorder, window 2, was closed, so keeping one alive creates a new window with the
    // next id.
    const WindowId kept = 3;
    EXPECT_EQ(visibility_of(kMainWindow), std::vector<bool>{false});
    close_recorder();
    // For a recorder kept alive, closing means hiding: it reports false and the window stays.
    EXPECT_EQ(visibility_of(kept), (std::vector<bool>{true, false}));
    EXPECT_FALSE(closed(kept));
    EXPECT_EQ(visibility_of(kMainWindow), (std::vector<bool>{false, true}));
    EXPECT_EQ(activations(kMainWindow), 1u);
}

// ---------------------------------------------------------------- recorder window

TEST_F(WindowActorWindows, TheRecorderIsPlacedForItsLayoutAndRemembersWhereItWasLeft) {
    open_recorder(compact(false, Media::Camera));
    const WindowId recorder = 2;
    const auto options = options_of(recorder);
    ASSERT_TRUE(options);
    // Starting from the defaults and comparing the whole struct means that an option the actor
    // sets beyond those named here fails the test as well.
    wm::WindowOptions expected;
    expected.root = "recorder";
    expected.content = *process::main::webview_source(process::main::UiTarget::Bundled);
    expected.min_size = wm::LogicalSize{250, 50};
    expected.size = wm::LogicalSize{250, 250};
    expected.position = corner_top_right();
    expected.title = std::nullopt;
    expected.floating = true;
    expected.maximizable = false;
    expected.resizable = true;
    expected.exclude_from_capture = true;
    expected.transparent = true;
    // The window is created hidden; its size, its place and its showing follow as separate steps,
    // checked just below.
    expected.visible = false;
    EXPECT_EQ(*options, expected);
    EXPECT_EQ(sizes(recorder), (Sizes{{250, 250}}));
    EXPECT_EQ(positions(recorder), (Positions{corner_top_right()}));
    EXPECT_EQ(visibility_of(recorder), std::vector<bool>{true});

    // The user moves and resizes it in this layout.
    announce(wm::events::WindowMoved{recorder, 10, 20});
    // The fractions are cut off, not rounded: 300.9 by 90.6 comes back as 300 by 90.
    announce(wm::events::WindowResized{recorder, 300.9, 90.6});
    settle();
    forget_seen();

    // Another layout has its own defaults; the first one comes back where it was left.
    open_recorder(compact(true, Media::Camera));
    open_recorder(compact(false, Media::Camera));
    // The layout with a script gets its own 250 by 350 and not the user's 300 by 90, since a
    // remembered size belongs to one layout.
    EXPECT_EQ(sizes(recorder), (Sizes{{250, 350}, {300, 90}}));
    EXPECT_EQ(positions(recorder), (Positions{corner_top_right(), at(10, 20, corner_top_right())}));
    // Both opens above found the recorder in place; the very first one created it and logged no
    // such line.
    EXPECT_EQ(log_count("Requested to create recorder window, but it is already created"), 2u);

    forget_seen();
    open_recorder(compact(true, Media::Microphone));
    open_recorder(compact(false, Media::None));
    open_recorder(Layout{Layout::Large{}});
    // Script and media set the compact height: 250 with a script and the microphone, 48 with
    // neither. The large layout depends on neither.
    EXPECT_EQ(sizes(recorder), (Sizes{{250, 250}, {250, 48}, {1000, 700}}));
    EXPECT_EQ(positions(recorder).back(), top_center());
    // One recorder window all along, shown once.
    EXPECT_EQ(open_windows(), (std::vector<WindowId>{kMainWindow, recorder}));
    EXPECT_TRUE(visibility_of(recorder).empty());
}

TEST_F(WindowActorWindows, WithoutAnyLayoutTheRecorderIsLargeAtTheTopCentre) {
    open_recorder(std::nullopt);
    const auto options = options_of(2);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->size, (wm::LogicalSize{1000, 700}));
    EXPECT_EQ(options->position, top_center());
    EXPECT_TRUE(options->exclude_from_capture);
    EXPECT_EQ(sizes(2), (Sizes{{1000, 700}}));

    // Absent again: the layout of the recorder there is.
    announce(wm::events::WindowMoved{2, 5, 6});
    settle();
    forget_seen();
    open_recorder(std::nullopt);
    // The current layout is kept together with the place the user left; a fresh default would have
    // asked for top_center() alone.
    EXPECT_EQ(positions(2), (Positions{at(5, 6, top_center())}));
}

TEST_F(WindowActorWindows, AKeptAliveRecorderWaitsHiddenAndIsClosedOnlyWhenNoLongerWanted) {
    keep_recorder_alive(true);
    // The window exists though nobody has opened it: asking to keep it alive creates it ahead of
    // time.
    const WindowId recorder = 2;
    const auto options = options_of(recorder);
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->visible);
    EXPECT_TRUE(options->exclude_from_capture);
    // Being created hidden is not a change, so there is no report at all, not even a false.
    EXPECT_TRUE(visibility_of(recorder).empty());

    forget_seen();
    open_recorder(compact(false, Media::Microphone));
    EXPECT_EQ(open_windows(), (std::vector<WindowId>{kMainWindow, recorder}));
    EXPECT_EQ(sizes(recorder), (Sizes{{250, 82}}));
    EXPECT_EQ(positions(recorder), (Positions{corner_top_right()}));
    // Opening reuses the waiting window, so all it takes is a size, a place and one change to
    // visible.
    EXPECT_EQ(visibility_of(recorder), std::vector<bool>{true});

    close_recorder();
    EXPECT_EQ(visibility_of(recorder), (std::vector<bool>{true, false}));
    EXPECT_EQ(open_windows(), (std::vector<WindowId>{kMainWindow, recorder}));

    keep_recorder_alive(false);
    // The recorder was already hidden, so withdrawing the wish to keep it is enough to close it.
    EXPECT_TRUE(closed(recorder));
    EXPECT_EQ(open_windows(), std::vector<WindowId>{kMainWindow});

    close_recorder();
    // The request still succeeds with no recorder there; this line is the only trace of it.
    EXPECT_EQ(log_count("Attempted to close recorder window, but it's not created"), 1u);
}

TEST_F(WindowActorWindows, TheRecordersCloseButtonAsksForTheRecorderToClose) {
    open_recorder(compact(false, Media::Camera));
    announce(wm::events::CloseWindowRequested{2});
    settle();
    // queued_commands() empties the queue as it reads, so this list covers everything queued since
    // the test began.
    EXPECT_EQ(queued_commands(), (std::vector<GenericCommand>{{.kind = K::RequestRecorderClose{true}}}));
    // The command's handler closes it; the button alone does not.
    EXPECT_FALSE(closed(2));
}

// ---------------------------------------------------------------- teleprompter window

TEST_F(WindowActorWindows, TheTeleprompterIsCreatedOnceAndItsChangesReachTheStore) {
    // Set before the window exists, because the value is taken at creation: the 0.25 shows up
    // again in the expected options. The write lock lasts only for this statement, which leaves
    // the store free for the actor.
    store_manager.store()->blocking_write()->root.settings.teleprompter_transparency = 0.25;
    const WindowId teleprompter = open_teleprompter();
    EXPECT_EQ(teleprompter, 2u);
    // Unlike a second main window, a second teleprompter is not refused: the caller gets the id of
    // the one there is.
    EXPECT_EQ(open_teleprompter(), teleprompter);
    EXPECT_EQ(log_count("Requested to create teleprompter window, but it is already created"), 1u);
    EXPECT_EQ(open_windows(), (std::vector<WindowId>{kMainWindow, teleprompter}));

    const auto options = options_of(teleprompter);
    ASSERT_TRUE(options);
    wm::WindowOptions expected;
    expected.root = "teleprompter";
    expected.content = *process::main::webview_source(process::main::UiTarget::Bundled);
    expected.min_size = wm::LogicalSize{200, 200};
    expected.size = wm::LogicalSize{400, 400};
    expected.position = top_center();
    expected.transparency = 0.25;
    expected.title = std::nullopt;
    // visible, resizable and maximizable are not set, so the teleprompter must have the defaults
    // there, unlike the recorder.
    expected.floating = true;
    expected.exclude_from_capture = true;
    EXPECT_EQ(*options, expected);
    // Creating it queues nothing by itself.
    EXPECT_TRUE(queued_commands().empty());

    announce(wm::events::WindowMoved{teleprompter, 30, 40});
    settle();
    announce(wm::events::WindowResized{teleprompter, 500, 300});
    settle();
    // Hidden through the manager and not through the actor, which learns of it only from the
    // manager's event.
    loop.manager().handle().hide(teleprompter);
    settle();
    ASSERT_TRUE(run(window->set_teleprompter_transparency(0.75)));
    settle();
    const auto transparencies = requests_for<wm::requests::SetTransparency>(teleprompter);
    ASSERT_EQ(transparencies.size(), 1u);
    EXPECT_EQ(transparencies[0].transparency, 0.75);
    // Its close button closes it at once.
    announce(wm::events::CloseWindowRequested{teleprompter});
    settle();
    EXPECT_TRUE(closed(teleprompter));
    // WindowState takes a signed id, and its braces would refuse the unsigned one as a narrowing
    // conversion.
    const auto id = static_cast<std::int32_t>(teleprompter);
    // Five steps give four updates: the move and the resize each repeat the visible state, hiding
    // sends false and closing sends an empty state, while the new transparency queues nothing.
    EXPECT_EQ(queued_commands(), (std::vector<GenericCommand>{
                                     teleprompter_update(store::WindowState{id, true}),
                                     teleprompter_update(store::WindowState{id, true}),
                                     teleprompter_update(store::WindowState{id, false}),
                                     teleprompter_update(std::nullopt),
                                 }));

    // It reopens where it was left, at the top centre when that place is off every monitor.
    const WindowId reopened = open_teleprompter();
    // The new window has a new id, yet place and size carry over, so they are remembered for the
    // teleprompter and not for a window id.
    EXPECT_NE(reopened, teleprompter);
    const auto again = options_of(reopened);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->position, at(30, 40, top_center()));
    EXPECT_EQ(again->size, (wm::LogicalSize{500, 300}));
}

TEST_F(WindowActorWindows, RequestsForAMissingTeleprompterOnlyWarn) {
    // Both requests must succeed with no teleprompter there; a missing window is answered with a
    // warning, not an error.
    ASSERT_TRUE(run(window->set_teleprompter_transparency(0.5)));
    ASSERT_TRUE(run(window->close_teleprompter_window()));
    settle();
    EXPECT_TRUE(logs.contains(Level::Warn, actor::kLogTarget,
                              "Requested to set teleprompter transparency, but it is not created yet"));
    EXPECT_TRUE(logs.contains(Level::Warn, actor::kLogTarget,
                              "Requested to close teleprompter window, but it is not created yet"));
    // Nothing but the main window's state went to the manager.
    for (const auto& request : requests_seen) EXPECT_TRUE(std::holds_alternative<wm::requests::SendIpcMessage>(request));
    EXPECT_TRUE(events_seen.empty());
    EXPECT_EQ(open_windows(), std::vector<WindowId>{kMainWindow});
    EXPECT_TRUE(queued_commands().empty());
    // Confirms that neither request was counted as failed inside the actor, which would have
    // logged this line.
    EXPECT_EQ(log_count("Failed to handle window actor request"), 0u);
}

// ---------------------------------------------------------------- failures

TEST_F(WindowActorWindows, AFailedCreationFailsTheRequestAndTheActorGoesOn) {
    // From here on the manager refuses requests while the actor still runs. settle() is of no use
    // any more, as its own marker needs the manager's loop.
    loop.stop();
    auto created = run(window->create_teleprompter_window());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "channel closed");
    // This request succeeds although the recorder cannot be created: it returns no id, and the
    // failure shows only in the log. The teleprompter request above must return an id, so it
    // passes the failure on.
    ASSERT_TRUE(run(window->open_recorder_window(std::nullopt)));
    // Handled in order: once this answer comes, both failures have been logged.
    EXPECT_FALSE(run(window->create_main_window()));
    EXPECT_TRUE(logs.contains(Level::Error, actor::kLogTarget,
                              "Failed to handle window actor request: Failed to create teleprompter window"));
    EXPECT_TRUE(logs.contains(Level::Error, actor::kLogTarget,
                              "Failed to handle window actor request: Failed to create recorder window"));
}

}  // namespace
}  // namespace quenda::window_actor_testing
