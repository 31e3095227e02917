// Window input through the real X server: keys and text under the US and German layouts,
// focus changes with held keys, pointer, wheel and buttons injected with XTest, raw device
// events, file drags from a GTK program in another process, and made-up touch events.

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/window_system/window.hpp>

#include "layout_rig.hpp"

// Last: X.h names words of its protocol like the cursor shapes and the device filters.
#include <gdk/gdkx.h>
#undef CursorShape
#undef Always

namespace quenda::window_system {
namespace {

using namespace testing::keycodes;
using testing::character;
using testing::current;
using testing::named;
using testing::set_layout;
using testing::window_event_name;
using testing::x_client;

// The X keycode of F4, which the test client sends to the server by number.
constexpr std::uint32_t kF4 = 70;

// One focused 300 × 200 window at the screen's top left, whose input events are recorded.
class InputRig {
public:
    // Leaves the window focused, the pointer over it at 150, 100 and the records empty, so a test
    // sees what it causes itself and not the setup.
    explicit InputRig(const char* layout = "us") {
        // The toolkit's own composing input method, whatever the environment asks for.
        ::setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
        WindowAttributes a;
        a.inner_size = PhysicalSize{300, 200};
        a.position = PhysicalPosition{0, 0};
        a.decorations = false;
        auto made = Window::create(rig.loop.window_target(), a);
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        window.emplace(std::move(*made));
        id = window->id();
        // Key events read the layout active when they come.
        set_layout(layout);
        // The pointer is moved before the wait for the focus, so the clear that follows can drop
        // the events of both.
        x("motion 150 100");
        focus(true);
        clear();
    }
    // The window goes first, while the loop still exists to handle its closing. The pointer is
    // then parked at 1000, 700, outside the place where the next rig opens its window.
    ~InputRig() {
        window.reset();
        rig.settle();
        x("motion 1000 700");
    }

    // Sends one command to the shared X client. The records below do not change by this alone;
    // they fill while the rig's loop runs, so a caller waits with one of the run functions
    // afterwards.
    static std::string x(const std::string& line) { return x_client().request(line); }

    // "focus 0" takes the focus from the window. The wait ends on the focus event itself, so
    // events that lead up to it, such as synthetic key presses, are in the records before it.
    void focus(bool on) {
        x(on ? "focus " + std::to_string(id) : "focus 0");
        EXPECT_TRUE(run_until_name(on ? "Focused(true)" : "Focused(false)"));
    }

    // Runs the loop until the predicate holds after an event (the limit only guards against
    // a hung loop).
    bool run_until(const std::function<bool()>& done) {
        // The predicate is asked after every loop event, not just after those of the window, and
        // sees the records as they are. A condition that already holds therefore ends the wait at
        // the next loop event; clear first when an old match would count.
        return run([&](const LoopEvent<int>&) { return done(); });
    }
    bool run_until_name(const std::string& name) {
        // Looks at the newest recorded event only. As the check runs after each event, a match
        // cannot be passed over when another event follows it.
        return run_until([&] { return !events.empty() && window_event_name(events.back()) == name; });
    }
    // Lets the loop handle everything the server has sent so far: once the server has
    // answered, its events wait in the connection, and an iteration ends only when they are
    // handled.
    void settle() {
        sync_display();
        (void)rig.loop.create_proxy().send_event(7);
        // The user event with value 7 marks the end of what was waiting. Seeing it is not enough:
        // the run goes on to the next RedrawEventsCleared, so that the iteration which brought it
        // is finished too.
        bool got = false;
        (void)run([&](const LoopEvent<int>& e) {
            if (auto* user = std::get_if<events::User<int>>(&e); user && user->value == 7) got = true;
            return got && std::holds_alternative<events::RedrawEventsCleared>(e);
        });
    }

private:
    // Records the event first and asks the stop condition second, so a predicate finds the event
    // it was called for. All waiting in this class goes through here.
    bool run(const std::function<bool(const LoopEvent<int>&)>& stop) {
        return rig.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow&) {
            // Events of other windows are left out; device events belong to no window and are all
            // kept.
            if (auto* w = std::get_if<events::Window>(&e); w && w->window == id) events.push_back(w->event);
            if (auto* d = std::get_if<events::Device>(&e)) {
                devices.push_back(d->event);
                device_ids.push_back(d->device);
            }
            return stop(e);
        });
    }

public:
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(window_event_name(e));
        return out;
    }
    // Returns copies, so the result stays valid when the rig records more or is cleared.
    [[nodiscard]] std::vector<KeyInputEvent> keys() const {
        std::vector<KeyInputEvent> out;
        for (const auto& e : events)
            if (auto* k = std::get_if<window_events::KeyInput>(&e)) out.push_back(k->event);
        return out;
    }
    [[nodiscard]] std::vector<std::string> device_names() const {
        std::vector<std::string> out;
        for (const auto& e : devices) out.push_back(testing::device_event_name(e));
        return out;
    }
    // The two device lists are emptied together because they are matched by index.
    void clear() {
        events.clear();
        devices.clear();
        device_ids.clear();
    }

    // A whole key stroke, waiting for its release.
    void stroke(std::uint32_t keycode) {
        // The press and the release go out in one request; waiting for the release means that the
        // press, and text committed between the two, is already recorded.
        x("key " + std::to_string(keycode));
        EXPECT_TRUE(run_until([&] { return released(keycode); }));
    }
    void down(std::uint32_t keycode) {
        x("keydown " + std::to_string(keycode));
        // Ends at the press, so text that the input method commits for it may be recorded only by
        // a later run.
        EXPECT_TRUE(run_until([&] { return pressed(keycode); }));
    }
    void up(std::uint32_t keycode) {
        x("keyup " + std::to_string(keycode));
        EXPECT_TRUE(run_until([&] { return released(keycode); }));
    }

    // The server first: the loop reads raw input from it.
    bool server_started = (testing::x_server(), true);
    // Members are built in the order they are declared and destroyed in reverse. The rig must stay
    // below the server start and above the window, which lives in the rig's loop.
    testing::LoopRig rig;
    std::optional<Window> window;
    WindowId id = 0;
    std::vector<WindowEvent> events;
    std::vector<DeviceEvent> devices;
    // Entry i is the device that sent entry i of devices.
    std::vector<DeviceId> device_ids;

private:
    [[nodiscard]] bool last_key_is(std::uint32_t keycode, PressState state) const {
        // With nothing recorded there is no last event to look at, and calling back() on an empty
        // vector would be undefined.
        if (events.empty()) return false;
        const auto* k = std::get_if<window_events::KeyInput>(&events.back());
        // Compares physical codes, translated from the X keycode, so the answer does not depend on
        // the layout: the same keycode matches under "us" and "de".
        return k && k->event.code == code_from_x_keycode(keycode) && k->event.state == state;
    }
    [[nodiscard]] bool pressed(std::uint32_t keycode) const { return last_key_is(keycode, PressState::Pressed); }
    [[nodiscard]] bool released(std::uint32_t keycode) const { return last_key_is(keycode, PressState::Released); }
};

std::vector<KeyInputEvent> presses(const std::vector<KeyInputEvent>& keys) {
    std::vector<KeyInputEvent> out;
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(out),
                 [](const KeyInputEvent& k) { return k.state == PressState::Pressed; });
    return out;
}

// Gives the first press of the key, or null if there is none. The pointer goes into the caller's
// vector, so keep that vector in a variable for as long as the pointer is used.
const KeyInputEvent* press_of(const std::vector<KeyInputEvent>& keys, CodeValue code) {
    for (const auto& k : keys)
        if (k.code == PhysicalCode(code) && k.state == PressState::Pressed) return &k;
    return nullptr;
}

// ------------------------------------------------------------------ keys

TEST(WindowInput, UsKeysGiveOnePressAndOneReleaseWithTheirText) {
    InputRig in("us");
    in.stroke(kKeyA);
    const auto keys = in.keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].code, PhysicalCode(CodeValue::KeyA));
    EXPECT_EQ(keys[0].key, character("a"));
    EXPECT_EQ(keys[0].text, "a");
    EXPECT_EQ(keys[0].system_text, "a");
    EXPECT_FALSE(keys[0].repeat);
    EXPECT_EQ(keys[1].state, PressState::Released);
    EXPECT_EQ(keys[1].key, character("a"));
    // A release still names its key but carries no text, so text built from key events gets each
    // letter once.
    EXPECT_EQ(keys[1].text, std::nullopt);
    // The input method commits the letter: one text event, after the key's press.
    EXPECT_EQ(in.names(), (std::vector<std::string>{"KeyInput(KeyA,Pressed)", "ImeTextReceived(a)",
                                                    "KeyInput(KeyA,Released)"}));

    struct Case {
        const char* name;
        // These keys go down before the stroke and come up after it.
        std::vector<std::uint32_t> held;
        std::uint32_t keycode;
        CodeValue::Value code;
        KeyValue key;
        std::optional<std::string> text;
        std::optional<std::string> system_text;
    };
    // Ctrl changes system_text but not text: for A the first is the control character 0x01 and the
    // second stays "a"; for Enter the first turns from a carriage return into a line feed. Num
    // Lock and Pause have neither.
    const Case cases[] = {
        {"Ctrl+A", {kControlLeft}, kKeyA, CodeValue::KeyA, character("a"), "a", "\x01"},
        {"Enter", {}, kEnter, CodeValue::Enter, named(NamedKey::Enter), "\r", "\r"},
        {"Ctrl+Enter", {kControlLeft}, kEnter, CodeValue::Enter, named(NamedKey::Enter), "\r", "\n"},
        {"Ctrl+NumLock", {kControlLeft}, kNumLock, CodeValue::NumLock, named(NamedKey::NumLock), std::nullopt,
         std::nullopt},
        {"Ctrl+Pause", {kControlLeft}, kPause, CodeValue::Pause, named(NamedKey::Pause), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Enter occurs in two rows, and press_of takes the first press it finds, so the previous
        // row's events must be gone.
        in.clear();
        for (auto k : c.held) in.down(k);
        in.stroke(c.keycode);
        for (auto k : c.held) in.up(k);
        const auto keys = in.keys();
        const KeyInputEvent* press = press_of(keys, c.code);
        ASSERT_NE(press, nullptr);
        EXPECT_EQ(press->key, c.key);
        EXPECT_EQ(press->text, c.text);
        EXPECT_EQ(press->system_text, c.system_text);
    }
    // Num Lock back as it was.
    in.stroke(kNumLock);
}

TEST(WindowInput, AHeldKeyRepeats) {
    InputRig in("us");
    in.down(kKeyA);
    // A second press with no release between is what makes a repeat.
    in.down(kKeyA);
    in.up(kKeyA);
    // The server also repeats a key held past its repeat delay, as a slow machine may hold it:
    // every press after the first is a repeat.
    const auto keys = presses(in.keys());
    ASSERT_GE(keys.size(), 2u);
    EXPECT_FALSE(keys[0].repeat);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(keys[i].repeat) << i;
}

TEST(WindowInput, AltF4AsksForTheCloseWithoutAKeyEvent) {
    InputRig in("us");
    in.down(kAltLeft);
    // Sent directly and not with stroke, which waits for a key event of F4 to arrive; the close
    // request is the event to wait for here.
    InputRig::x("key " + std::to_string(kF4));
    EXPECT_TRUE(in.run_until_name("CloseRequested"));
    in.up(kAltLeft);
    // The modifier change comes before the key that made it.
    const auto names = in.names();
    ASSERT_GE(names.size(), 2u);
    // 256 is the modifier mask with only Alt held.
    EXPECT_EQ(names[0], "ModifierKeysChanged(256)");
    EXPECT_EQ(names[1], "KeyInput(AltLeft,Pressed)");
    const auto keys = in.keys();
    // The shortcut swallows F4 alone; the Alt press before it is reported as usual.
    EXPECT_EQ(press_of(keys, CodeValue::F4), nullptr);
    EXPECT_NE(press_of(keys, CodeValue::AltLeft), nullptr);
}

TEST(WindowInput, GermanAltGrGivesTheThirdLevelWithoutControlOrAlt) {
    InputRig in("de");
    // Stops the test if no layout is active, since the next line reads through the pointer.
    ASSERT_NE(current(), nullptr);
    EXPECT_TRUE(current()->has_altgr);
    in.down(kAltRight);
    in.stroke(kKeyE);
    in.up(kAltRight);
    const auto keys = in.keys();
    const KeyInputEvent* altgr = press_of(keys, CodeValue::AltRight);
    ASSERT_NE(altgr, nullptr);
    EXPECT_EQ(altgr->key, named(NamedKey::AltGraph));
    const KeyInputEvent* e = press_of(keys, CodeValue::KeyE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, "€");
    EXPECT_EQ(e->key, character("€"));
    // AltGr stands for itself here: no left Control key comes with it.
    for (const auto& k : keys) EXPECT_NE(k.code, PhysicalCode(CodeValue::ControlLeft));
    for (const auto& event : in.events) {
        if (auto* m = std::get_if<window_events::ModifierKeysChanged>(&event)) {
            // Looks at whatever modifier changes were recorded, and also passes when there were
            // none.
            EXPECT_EQ(m->modifiers & (ModifierKeys::CONTROL | ModifierKeys::ALT), 0u);
        }
    }
}

TEST(WindowInput, GermanDeadKeyThenEGivesOneComposedText) {
    InputRig in("de");
    in.stroke(kEqual);  // the acute accent
    in.stroke(kKeyE);
    const auto keys = presses(in.keys());
    // One press for the accent key and one for E; the composed letter adds no press of its own.
    ASSERT_EQ(keys.size(), 2u);
    // The dead key reports itself as dead and without text, while base_key still tells which
    // accent it is. The composed "é" belongs to the next press, as both its text and its key.
    EXPECT_TRUE(std::holds_alternative<KeyValue::Dead>(keys[0].key.value));
    EXPECT_EQ(keys[0].base_key, character("´"));
    EXPECT_EQ(keys[0].text, std::nullopt);
    EXPECT_EQ(keys[1].text, "é");
    EXPECT_EQ(keys[1].key, character("é"));
    std::vector<std::string> texts;
    for (const auto& event : in.events)
        if (auto* t = std::get_if<window_events::ImeTextReceived>(&event)) texts.push_back(t->text);
    // The input method commits once, when the letter is complete, so neither the bare accent nor a
    // plain "e" shows up.
    EXPECT_EQ(texts, (std::vector<std::string>{"é"}));

    in.clear();
    // Shows that the accent is used up: the next key gives a plain letter. The key at the US Y
    // position is z on a German keyboard.
    in.stroke(kKeyY);
    const auto after = in.keys();
    const KeyInputEvent* z = press_of(after, CodeValue::KeyY);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->key, character("z"));
}

// ------------------------------------------------------------------ focus

TEST(WindowInput, HeldKeysArePressedOnFocusAndReleasedOnItsLoss) {
    InputRig in("us");
    in.focus(false);
    // Pressed while the window has no focus, so it learns of these keys only when the focus comes
    // back.
    InputRig::x("keydown " + std::to_string(kShiftLeft));
    InputRig::x("keydown " + std::to_string(kKeyA));
    in.clear();
    in.focus(true);
    // The held keys are reported as synthetic presses, then the modifiers, and the focus event
    // closes the group. 4 is the mask with Shift held.
    EXPECT_EQ(in.names(), (std::vector<std::string>{"KeyInput(KeyA,Pressed,synthetic)",
                                                    "KeyInput(ShiftLeft,Pressed,synthetic)", "ModifierKeysChanged(4)",
                                                    "Focused(true)"}));
    ASSERT_FALSE(in.keys().empty());
    // KeyA is reported before Shift, so its text is the small letter although both keys are down.
    EXPECT_EQ(in.keys()[0].text, "a");

    in.clear();
    in.focus(false);
    // The releases run in the reverse order of the presses, again with the modifiers and the focus
    // event after them.
    EXPECT_EQ(in.names(), (std::vector<std::string>{"KeyInput(ShiftLeft,Released,synthetic)",
                                                    "KeyInput(KeyA,Released,synthetic)", "ModifierKeysChanged(0)",
                                                    "Focused(false)"}));
    for (const auto& k : in.keys()) EXPECT_EQ(k.text, std::nullopt);
    // The synthetic releases concern the window only; on the server both keys are still down and
    // would stay held for the next test.
    InputRig::x("keyup " + std::to_string(kKeyA));
    InputRig::x("keyup " + std::to_string(kShiftLeft));
}

// ------------------------------------------------------------------ pointer

TEST(WindowInput, PointerMovesEntersLeavesWheelAndButtons) {
    InputRig in("us");
    InputRig::x("motion 40 50");
    ASSERT_TRUE(in.run_until_name("MouseMoved(40,50)"));
    // The same place again must give no second event. The move to 41, 50 is there to wait for:
    // once it is recorded, a repeated 40, 50 would have been recorded before it.
    InputRig::x("motion 40 50");
    InputRig::x("motion 41 50");
    ASSERT_TRUE(in.run_until_name("MouseMoved(41,50)"));
    const auto moves = in.names();
    EXPECT_EQ(std::count(moves.begin(), moves.end(), "MouseMoved(40,50)"), 1);

    in.clear();
    // 600, 500 lies outside the 300 x 200 window at the screen's corner, so the pointer leaves it.
    InputRig::x("motion 600 500");
    ASSERT_TRUE(in.run_until_name("MouseLeft"));
    InputRig::x("motion 20 30");
    ASSERT_TRUE(in.run_until_name("MouseMoved(20,30)"));
    EXPECT_EQ(in.names(), (std::vector<std::string>{"MouseLeft", "MouseEntered", "MouseMoved(20,30)"}));

    in.clear();
    // X sends wheel steps as button presses: 4 is up and 6 is left. The press gives the wheel
    // event and the release gives nothing, so four requests make two events.
    InputRig::x("press 4");
    InputRig::x("release 4");
    InputRig::x("press 6");
    InputRig::x("release 6");
    ASSERT_TRUE(in.run_until_name("WheelScrolled(-1,0)"));
    EXPECT_EQ(in.names(), (std::vector<std::string>{"WheelScrolled(0,1)", "WheelScrolled(-1,0)"}));

    in.clear();
    // Shift is held throughout, which puts the modifier mask 4 into the button texts.
    in.down(kShiftLeft);
    InputRig::x("press 1");
    InputRig::x("release 1");
    InputRig::x("press 9");
    InputRig::x("release 9");
    ASSERT_TRUE(in.run_until_name("MouseButtonChanged(Released,Other(9),4)"));
    in.up(kShiftLeft);
    // The Shift key and its modifier changes are in the records as well, so the button events are
    // picked out by name.
    std::vector<std::string> buttons;
    for (const auto& name : in.names())
        if (name.starts_with("MouseButtonChanged")) buttons.push_back(name);
    EXPECT_EQ(buttons, (std::vector<std::string>{"MouseButtonChanged(Pressed,Left,4)",
                                                 "MouseButtonChanged(Released,Left,4)",
                                                 "MouseButtonChanged(Pressed,Other(9),4)",
                                                 "MouseButtonChanged(Released,Other(9),4)"}))
        << ::testing::PrintToString(in.names());
}

TEST(WindowInput, AMadeUpTouchArrivesAsItIs) {
    InputRig in("us");
    GdkDisplay* display = gdk_display_get_default();
    // Finds GDK's own object for the window by its X id; the result is borrowed and is not
    // released here.
    GdkWindow* gdk = gdk_x11_window_lookup_for_display(display, in.id);
    ASSERT_NE(gdk, nullptr);
    const auto touch = [&](GdkEventType type, double x, double y) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the event's window, so the event has to hold one of
        // its own.
        event->touch.window = GDK_WINDOW(g_object_ref(gdk));
        event->touch.x = x;
        event->touch.y = y;
        // The sequence is just a tag: the number 7 stored as a pointer comes back as the touch id.
        event->touch.sequence = reinterpret_cast<GdkEventSequence*>(GUINT_TO_POINTER(7));
        event->touch.time = GDK_CURRENT_TIME;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
        // gdk_event_put queues a copy, so the event can be freed at once.
        gdk_event_put(event);
        gdk_event_free(event);
        // The queued event is handled only when the loop runs below, so clearing here removes old
        // touches and cannot remove the new one.
        in.events.clear();
        EXPECT_TRUE(in.run_until([&] {
            return !in.events.empty() && std::holds_alternative<window_events::Touch>(in.events.back());
        }));
        // If the wait failed, an empty Touch lets the checks fail normally instead of reading from
        // an empty list.
        return in.events.empty() ? window_events::Touch{} : std::get<window_events::Touch>(in.events.back());
    };
    const auto began = touch(GDK_TOUCH_BEGIN, 23.45, 10);
    EXPECT_EQ(began.phase, TouchPhase::Started);
    EXPECT_DOUBLE_EQ(began.x, 23.45);
    EXPECT_DOUBLE_EQ(began.y, 10);
    EXPECT_EQ(began.id, 7u);
    EXPECT_EQ(began.force, std::nullopt);
    // A contact the system takes away ends like a lifted one: no touch is left open.
    const auto cancelled = touch(GDK_TOUCH_CANCEL, 24, 11);
    EXPECT_EQ(cancelled.phase, TouchPhase::Ended);
    EXPECT_EQ(cancelled.id, 7u);
}

TEST(WindowInput, PressureBecomesANormalizedForce) {
    // GDK scales a pen's axis to 0..1: 512 of 1024 arrives as 0.5.
    EXPECT_EQ(force_from_pressure(0.5), (Force{Force::Normalized{0.5}}));
    EXPECT_EQ(force_from_pressure(1.0), (Force{Force::Normalized{1.0}}));
    // No pressure gives no force at all, the same as a device that reports none, and not a
    // normalized 0.
    EXPECT_EQ(force_from_pressure(0.0), std::nullopt);
    EXPECT_EQ(force_from_pressure(std::nullopt), std::nullopt);
}

TEST(WindowInput, CursorShapesAndFlagsShowOverTheClientArea) {
    InputRig in("us");
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gdk_x11_window_lookup_for_display(display, in.id);
    ASSERT_NE(gdk, nullptr);
    in.window->set_cursor_icon(CursorShape::Text);
    GdkCursor* text = gdk_cursor_new_from_name(display, "text");
    ASSERT_NE(text, nullptr);
    // Compares pointers, which relies on GDK handing out the same cursor object for the same name.
    // The window's cursor is borrowed, while the one made here is released after the check.
    EXPECT_EQ(gdk_window_get_cursor(gdk), text);
    g_object_unref(text);

    in.window->set_cursor_visible(false);
    // A hidden cursor has to be a blank one: a GDK window whose cursor is null shows its parent's.
    ASSERT_NE(gdk_window_get_cursor(gdk), nullptr);
    EXPECT_EQ(gdk_cursor_get_cursor_type(gdk_window_get_cursor(gdk)), GDK_BLANK_CURSOR);
    in.window->set_cursor_visible(true);

    // Grabbed, the pointer stays inside the client area.
    ASSERT_TRUE(in.window->set_cursor_grab(true));
    // Aims well outside the window. The loop then settles before the position is read, so the
    // server has dealt with the move.
    InputRig::x("motion 900 700");
    in.settle();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window sits at 0, 0 and has no decorations, so screen coordinates equal client
    // coordinates and its size gives the limits.
    EXPECT_LT(x, 300);
    EXPECT_LT(y, 200);
    // The grab is given up so that later pointer moves are free again.
    ASSERT_TRUE(in.window->set_cursor_grab(false));
    EXPECT_EQ(cursor_name(CursorShape::EwResize), std::string("ew-resize"));
    EXPECT_EQ(cursor_name(CursorShape::Crosshair), std::string("crosshair"));
}

// ------------------------------------------------------------------ raw device events

TEST(WindowInput, RawMotionAndKeysFollowTheFilter) {
    InputRig in("us");
    // The filter says when raw events are dropped: Never lets them all through and Always drops
    // them.
    ASSERT_TRUE(in.rig.loop.window_target().set_device_event_filter(DeviceEventFilter::Never));
    InputRig::x("rmotion 3 0");
    ASSERT_TRUE(in.run_until([&] { return in.devices.size() >= 2; }));
    // One raw motion gives one axis event for the axis that moved, then the combined delta. The
    // axis that stayed at 0 is not reported.
    EXPECT_EQ(in.device_names(), (std::vector<std::string>{"AxisValue(0,3)", "PointerDelta(3,0)"}));

    in.clear();
    InputRig::x("key " + std::to_string(kKeyA));
    // The press and the release both come as RawKey, so two of them end the wait.
    ASSERT_TRUE(in.run_until([&] {
        return std::count_if(in.devices.begin(), in.devices.end(), [](const DeviceEvent& e) {
                   return std::holds_alternative<device_events::RawKey>(e);
               }) == 2;
    }));
    std::vector<std::string> raw_keys;
    for (const auto& name : in.device_names())
        if (name.starts_with("RawKey")) raw_keys.push_back(name);
    EXPECT_EQ(raw_keys, (std::vector<std::string>{"RawKey(KeyA,Pressed)", "RawKey(KeyA,Released)"}));

    ASSERT_TRUE(in.rig.loop.window_target().set_device_event_filter(DeviceEventFilter::Always));
    in.clear();
    InputRig::x("rmotion 3 0");
    InputRig::x("key " + std::to_string(kKeyA));
    // Key events of the window do not pass through the device filter. Waiting for both shows that
    // the input has arrived, so an empty device list means it was dropped and is not just late.
    EXPECT_TRUE(in.run_until([&] { return in.keys().size() == 2; }));
    in.settle();
    EXPECT_TRUE(in.devices.empty()) << testing::device_event_name(in.devices.front());

    // Unfocused: only while a window of the process has the focus.
    ASSERT_TRUE(in.rig.loop.window_target().set_device_event_filter(DeviceEventFilter::Unfocused));
    // Without the focus the motion must be dropped. No event will come to wait for, so settle
    // makes sure the loop has handled what the server sent.
    in.focus(false);
    in.clear();
    InputRig::x("rmotion 0 2");
    in.settle();
    EXPECT_TRUE(in.devices.empty()) << testing::device_event_name(in.devices.front());
    in.focus(true);
    InputRig::x("rmotion 0 2");
    ASSERT_TRUE(in.run_until([&] { return in.devices.size() >= 2; }));
    // The earlier motion would also have left two entries, so an exact list shows that just the
    // one after the focus came through.
    EXPECT_EQ(in.device_names(), (std::vector<std::string>{"AxisValue(1,2)", "PointerDelta(0,2)"}));
}

TEST(WindowInput, DevicesComingAndGoingAreReported) {
    InputRig in("us");
    ASSERT_TRUE(in.rig.loop.window_target().set_device_event_filter(DeviceEventFilter::Never));
    // Matches events to their devices by index, which holds as long as both lists are filled and
    // cleared together.
    const auto added = [&] {
        std::vector<DeviceId> ids;
        for (std::size_t i = 0; i < in.devices.size(); ++i)
            if (std::holds_alternative<device_events::DeviceAdded>(in.devices[i])) ids.push_back(in.device_ids[i]);
        return ids;
    };
    // A master pair: its pointer and keyboard and their XTEST devices.
    InputRig::x("addmaster qa");
    ASSERT_TRUE(in.run_until([&] { return added().size() >= 4; }));
    std::vector<DeviceId> ids = added();
    std::sort(ids.begin(), ids.end());

    in.clear();
    // After sorting, the front is the lowest of the new ids. Removing that one master takes the
    // whole group with it, so the wait is for four removals again.
    InputRig::x("removemaster " + std::to_string(ids.front()));
    ASSERT_TRUE(in.run_until([&] {
        return std::count_if(in.devices.begin(), in.devices.end(), [](const DeviceEvent& e) {
                   return std::holds_alternative<device_events::DeviceRemoved>(e);
               }) >= 4;
    }));
    std::vector<DeviceId> removed;
    for (std::size_t i = 0; i < in.devices.size(); ++i)
        if (std::holds_alternative<device_events::DeviceRemoved>(in.devices[i])) removed.push_back(in.device_ids[i]);
    std::sort(removed.begin(), removed.end());
    // Both lists are sorted because devices may be reported in a different order when they go than
    // when they came.
    EXPECT_EQ(removed, ids);
    ASSERT_TRUE(in.rig.loop.window_target().set_device_event_filter(DeviceEventFilter::Unfocused));
}

// ------------------------------------------------------------------ file drops

// A drag from the source program's window (at 400, 300) into the window.
class Drag {
public:
    // Starts the source program with the kind of drag, its window position and the items, then
    // blocks until it prints "ready", so the pointer does not press before the window is there.
    Drag(const std::string& kind, const std::vector<std::string>& items)
        : source_([&] {
              std::vector<std::string> argv{QUENDA_DRAG_SOURCE, kind, "400", "300"};
              argv.insert(argv.end(), items.begin(), items.end());
              return argv;
          }()) {
        EXPECT_EQ(source_.read_line(), "ready") << source_.err();
    }
    ~Drag() {
        // Closing the child's input comes before the wait; a child that reads until its input ends
        // would otherwise never finish.
        source_.close_stdin();
        (void)source_.wait();
    }
    // Presses in the source and moves over the window.
    void enter() {
        // 450, 350 lies inside the source window. GTK starts a drag only after the pointer has
        // moved some way with the button down, hence the four steps of 10 pixels on to 490, 390.
        InputRig::x("motion 450 350");
        InputRig::x("press 1");
        for (int step = 1; step <= 4; ++step)
            InputRig::x("motion " + std::to_string(450 + 10 * step) + " " + std::to_string(350 + 10 * step));
        // Waits until the drag has begun before the pointer goes over to the receiving window; the
        // moves that follow are then part of the drag.
        EXPECT_EQ(source_.read_line(), "begin") << source_.err();
        for (int step = 0; step < 4; ++step) InputRig::x("motion " + std::to_string(100 + step) + " 100");
    }
    // Moves to the place in two steps and lets the button go there. The loop is not run here, so
    // the caller waits for the resulting events.
    void release(int x, int y) {
        InputRig::x("motion " + std::to_string(x) + " " + std::to_string(y));
        InputRig::x("motion " + std::to_string(x + 1) + " " + std::to_string(y));
        InputRig::x("release 1");
    }
    // Blocks on the source program and does not run the loop, so call it after the window has
    // handled its side of the drag.
    void wait_end() { EXPECT_EQ(source_.read_line(), "end") << source_.err(); }

private:
    quenda::testing::PipedChild source_;
};

std::vector<std::string> drop_names(const InputRig& in) {
    std::vector<std::string> out;
    // Hover, hover end and drop names all start with "File", which leaves out the pointer and
    // focus events around the drag.
    for (const auto& name : in.names())
        if (name.starts_with("File")) out.push_back(name);
    return out;
}

// A space and a non-ASCII letter are escaped in file URIs, so these names also show that the
// window reports plain paths.
const std::vector<std::string> kFiles = {"/srv/drop/one.txt", "/srv/drop/two words.txt", "/srv/drop/drei-ü.txt"};

TEST(WindowInput, FilesDraggedOverAndOutHoverThenEndOnce) {
    InputRig in("us");
    Drag drag("files", kFiles);
    drag.enter();
    ASSERT_TRUE(in.run_until([&] { return drop_names(in).size() == 3; }));
    // Let go outside the window: the hover ends and nothing is dropped.
    drag.release(600, 500);
    ASSERT_TRUE(in.run_until_name("FileHoverEnded"));
    drag.wait_end();
    // Gives a second hover end the chance to arrive, so the exact list below proves there was one.
    in.settle();
    EXPECT_EQ(drop_names(in), (std::vector<std::string>{"FileHovered(/srv/drop/one.txt)",
                                                        "FileHovered(/srv/drop/two words.txt)",
                                                        "FileHovered(/srv/drop/drei-ü.txt)", "FileHoverEnded"}));
}

TEST(WindowInput, FilesDroppedArriveWithoutAHoverEnd) {
    InputRig in("us");
    // A name longer than any fixed path buffer arrives whole.
    const std::string long_name = "/srv/drop/" + std::string(120, 'a') + "/" + std::string(169, 'b');
    // 10 for the directory, 120, 1 for the slash and 169 make 300. Each part stays below the 255
    // bytes that Linux allows for a single name.
    ASSERT_EQ(long_name.size(), 300u);
    std::vector<std::string> files = kFiles;
    files[2] = long_name;
    Drag drag("files", files);
    drag.enter();
    ASSERT_TRUE(in.run_until([&] { return drop_names(in).size() == 3; }));
    drag.release(120, 110);
    // Three hovers and three drops. A hover end would bring the count to seven, or push out a
    // drop, and so fail the comparison below.
    ASSERT_TRUE(in.run_until([&] { return drop_names(in).size() == 6; }));
    drag.wait_end();
    in.settle();
    EXPECT_EQ(drop_names(in),
              (std::vector<std::string>{"FileHovered(/srv/drop/one.txt)", "FileHovered(/srv/drop/two words.txt)",
                                        "FileHovered(" + long_name + ")", "FileDropped(/srv/drop/one.txt)",
                                        "FileDropped(/srv/drop/two words.txt)", "FileDropped(" + long_name + ")"}));
}

TEST(WindowInput, ATextDragIsRefusedWithADebugLine) {
    // Made before the rig, so it captures from the start and outlives the loop that logs into it.
    quenda::testing::LogCapture log;
    InputRig in("us");
    Drag drag("text", {"just words"});
    drag.enter();
    // The refusal gives no event: the loop runs until the line is there (the bound only
    // guards against a drag that never comes).
    for (int round = 0; round < 1000 && log.matching("item is not a file").empty(); ++round) in.settle();
    ASSERT_FALSE(log.matching("item is not a file").empty());
    // The refused drag is still carried through to its release, so that the source program can
    // report its end and the mouse button is up again.
    drag.release(120, 110);
    drag.wait_end();
    in.settle();
    // A refused drag leaves no trace in the events: no hover, no hover end and no drop, even after
    // the release over the window.
    EXPECT_TRUE(drop_names(in).empty());
    EXPECT_TRUE(log.contains(quenda::log::Level::Debug, "quenda_window_system::platform_impl::platform::drop_handler",
                             "Error occured while processing dropped/hovered item: item is not a file."));
}

}  // namespace
}  // namespace quenda::window_system
