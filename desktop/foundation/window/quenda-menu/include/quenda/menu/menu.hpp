#pragma once

// Native menus on GTK. A Menu or a Submenu is a container of items; every item is a shared
// record that any number of handles and containers refer to. Each container owns one GtkMenu,
// and an item added to a container gets a GtkMenuItem of its own there, so the record keeps one
// widget (and one parent entry) per container it was added to. Captions carry "&" before their
// mnemonic letter ("&&" for a literal "&"); an accelerator's text is shown right-aligned after
// the caption. Accelerators are kept in each menu's key table and installed nowhere: shortcuts
// reach menus from the page.
//
// Everything except the event channel belongs to the thread that runs GTK's main loop. A
// chosen item that is neither predefined nor disabled is reported on the process-wide
// channel as a MenuEvent with its id.

#include <quenda/menu/accelerator.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct _GtkWidget;

namespace quenda::dialog {
class DialogBackend;
}

namespace quenda::menu {

inline constexpr std::string_view kMenuTarget = "quenda_menu::menu";
inline constexpr std::string_view kSubmenuTarget = "quenda_menu::items::submenu";

using MenuId = std::string;
using NativeWindow = _GtkWidget*;

// Menus, submenus and predefined items are numbered from 1000 by one process-wide counter.
inline constexpr std::uint32_t kFirstInternalId = 1000;

enum class MenuItemType : std::uint8_t { MenuItem = 0, Submenu = 1, Predefined = 2, Check = 3 };

enum class PredefinedKind : std::uint8_t { Separator, Copy, Cut, Paste, Hide, HideOthers, ShowAll, About, Services };

struct AboutDetails {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> short_version;
    std::optional<std::string> license;
    std::optional<std::string> website;
    std::optional<std::string> website_label;
    std::optional<std::string> paragraph_1;
    std::optional<std::string> paragraph_2;
    std::optional<std::vector<std::string>> authors;
};

// The about box of these details: its title and text.
struct AboutText {
    std::string title;
    std::string text;
};
AboutText about_text(const AboutDetails& details);

// The kind's accelerator: Ctrl+C, Ctrl+X, Ctrl+V, Ctrl+H, Ctrl+Alt+H, or none.
std::optional<Accelerator> default_accelerator(PredefinedKind kind);

class MenuError {
public:
    enum class Kind : std::uint8_t { NotAChildOfThisMenu, SubmenuNotFound, NotInitialized, AlreadyInitialized, AcceleratorParseError };
    explicit MenuError(Kind kind) : kind_(kind) {}
    explicit MenuError(AcceleratorParseError error) : kind_(Kind::AcceleratorParseError), parse_(std::move(error)) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::optional<AcceleratorParseError>& parse_error() const { return parse_; }
    [[nodiscard]] std::string message() const;

private:
    Kind kind_;
    std::optional<AcceleratorParseError> parse_;
};

using MenuResult = std::expected<void, MenuError>;

// One chosen item.
struct MenuEvent {
    MenuId id;
    friend bool operator==(const MenuEvent&, const MenuEvent&) = default;
};

// The receiving end of the process-wide event channel. While no receiver exists, sent events
// are dropped; one receiver at a time is the rule.
class MenuEventReceiver {
public:
    MenuEventReceiver();
    ~MenuEventReceiver();
    MenuEventReceiver(const MenuEventReceiver&) = delete;
    MenuEventReceiver& operator=(const MenuEventReceiver&) = delete;

    // Blocks until an event arrives; nothing once `stop` is requested.
    std::optional<MenuEvent> recv(std::stop_token stop);
    std::optional<MenuEvent> try_recv();
};
// Sends from any thread.
void send_menu_event(MenuEvent event);

// A key-table entry: the flags, the virtual-key number and the item's command number.
struct AccelEntry {
    std::uint8_t flags = 0;
    std::uint16_t key = 0;
    std::uint16_t cmd = 0;
    friend bool operator==(const AccelEntry&, const AccelEntry&) = default;
};
// One per Menu, shared with every record whose accelerator it holds: entries by command number.
struct AcceleratorStore {
    std::map<std::uint32_t, AccelEntry> entries;
};

struct MenuItemRecord {
    MenuItemRecord() = default;
    MenuItemRecord(const MenuItemRecord&) = delete;
    MenuItemRecord& operator=(const MenuItemRecord&) = delete;
    ~MenuItemRecord();

    std::string text;
    bool enabled = true;
    bool checked = false;
    MenuId id;
    std::uint32_t internal_id = 0;
    MenuItemType item_type = MenuItemType::MenuItem;
    std::optional<Accelerator> accelerator;
    std::optional<PredefinedKind> predefined_kind;
    // About items only: what their box shows (none: choosing it does nothing).
    std::optional<AboutDetails> about;
    // Submenus only.
    std::optional<std::vector<std::shared_ptr<MenuItemRecord>>> children;
    // One entry per container added to, in the order of adding: the container's GtkMenu and
    // the item's widget there.
    std::vector<_GtkWidget*> parent_menus;
    std::vector<_GtkWidget*> widgets;
    // The menus (by internal id) whose key tables this item's accelerator belongs in.
    std::map<std::uint32_t, std::shared_ptr<AcceleratorStore>> accelerator_stores;
    // Submenus only: the GtkMenu that holds the children.
    _GtkWidget* native_menu = nullptr;

    // The command number: the internal id.
    [[nodiscard]] std::uint32_t command_id() const { return internal_id; }
};

using RecordPtr = std::shared_ptr<MenuItemRecord>;

// What every item handle holds: a shared id and the shared record.
class ItemHandle {
public:
    [[nodiscard]] const MenuId& id() const { return *id_; }
    [[nodiscard]] const MenuItemRecord& record() const { return *record_; }
    [[nodiscard]] const RecordPtr& shared_record() const { return record_; }
    // The id, taken over when this handle is its only holder, copied otherwise.
    MenuId into_id() &&;

protected:
    ItemHandle(std::shared_ptr<MenuId> id, RecordPtr record) : id_(std::move(id)), record_(std::move(record)) {}
    std::shared_ptr<MenuId> id_;
    RecordPtr record_;
};

class MenuItem : public ItemHandle {
public:
    static MenuItem with_id(MenuId id, std::string text, bool enabled, std::optional<Accelerator> accelerator);

private:
    using ItemHandle::ItemHandle;
};

class CheckMenuItem : public ItemHandle {
public:
    static CheckMenuItem with_id(MenuId id, std::string text, bool enabled, bool checked,
                                 std::optional<Accelerator> accelerator);
    [[nodiscard]] bool is_checked() const { return record_->checked; }

private:
    using ItemHandle::ItemHandle;
};

class PredefinedMenuItem : public ItemHandle {
public:
    static PredefinedMenuItem separator();
    static PredefinedMenuItem copy(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem cut(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem paste(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem hide(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem hide_others(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem show_all(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem services(std::optional<std::string> text = std::nullopt);
    static PredefinedMenuItem about(std::optional<std::string> text = std::nullopt,
                                    std::optional<AboutDetails> details = std::nullopt);

private:
    using ItemHandle::ItemHandle;
    static PredefinedMenuItem make(PredefinedKind kind, std::optional<std::string> text);
};

class Submenu;

// A handle of any item class, tagged with its type.
class MenuItemRef : public ItemHandle {
public:
    MenuItemRef(const ItemHandle& item);  // NOLINT(google-explicit-constructor)
    // A handle of the record with a fresh shared copy of its id.
    explicit MenuItemRef(const RecordPtr& record);
    [[nodiscard]] MenuItemType type() const { return record_->item_type; }
    // The submenu it is, when it is one.
    [[nodiscard]] std::optional<Submenu> as_submenu() const;
};

class Submenu : public ItemHandle {
public:
    static Submenu create(std::string text, bool enabled);

    MenuResult append(const ItemHandle& item) const;
    MenuResult insert(const ItemHandle& item, std::size_t position) const;
    // A position beyond the children is a warning and success.
    void remove_at(std::size_t position) const;
    [[nodiscard]] std::vector<MenuItemRef> items() const;
    // Enables or disables the submenu where it is shown.
    void set_enabled(bool enabled) const;

private:
    friend class MenuItemRef;
    using ItemHandle::ItemHandle;
};

enum class MenuTheme : std::uint8_t { Dark = 0, Light = 1, Auto = 2 };

// Where a pop-up opens: at the pointer (absent), or at a point of the window's client area in
// physical pixels or in logical ones (times the window's scale factor).
struct MenuPosition {
    struct Physical {
        std::int32_t x = 0;
        std::int32_t y = 0;
    };
    struct Logical {
        double x = 0;
        double y = 0;
    };
    std::variant<Physical, Logical> value;
};
// The client point in physical pixels: Logical values times `scale`, rounded half away from
// zero and limited to 32 bits (NaN 0).
std::pair<std::int32_t, std::int32_t> client_point(const MenuPosition& position, double scale);

struct MenuState;

class Menu {
public:
    Menu();

    [[nodiscard]] const MenuId& id() const { return *id_; }
    [[nodiscard]] std::uint32_t internal_id() const;

    MenuResult append(const ItemHandle& item) const;
    MenuResult insert(const ItemHandle& item, std::size_t position) const;
    void remove_at(std::size_t position) const;
    [[nodiscard]] std::vector<MenuItemRef> items() const;

    // Sets the menu up for a window (a GtkWindow): recorded with theme Auto; no menu bar.
    // AlreadyInitialized for a window set up before.
    MenuResult init_for_window(NativeWindow window) const;
    // The window's theme for this menu's pop-ups (the window is added when missing).
    void set_menu_theme(NativeWindow window, MenuTheme theme) const;
    // The windows set up, with their themes.
    [[nodiscard]] std::map<NativeWindow, MenuTheme> windows() const;
    [[nodiscard]] const AcceleratorStore& accelerator_store() const;
    // The GtkMenu shown as the pop-up.
    [[nodiscard]] _GtkWidget* native_menu() const;

    // Opens the menu over the window, returns once it has closed, then acts on the chosen
    // item (if any).
    void show_context_menu_for_window(NativeWindow window, std::optional<MenuPosition> position = std::nullopt) const;

private:
    std::shared_ptr<MenuId> id_;
    std::shared_ptr<MenuState> state_;
};

// Whether a window allows its menus to be dark: set by whoever themes the window (its theme
// is dark); read for the menus of theme Auto.
void allow_dark_for_window(NativeWindow window, bool allow);
// Dark: yes; Light: no; Auto: when the desktop's theme is dark and not high contrast, and the
// window allows it.
bool should_be_dark(NativeWindow window, MenuTheme theme);

// Where the about box is shown; without one, choosing About only logs a warning.
void use_dialog_backend(std::shared_ptr<dialog::DialogBackend> backend);

// Acts on the record as if it was chosen in `window` (the activation of a pop-up's choice).
void activate(const RecordPtr& record, NativeWindow window);

}  // namespace quenda::menu
