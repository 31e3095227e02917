/*
 * Keeps a tree of menu item records and mirrors it in GTK widgets, with one GtkMenu per menu or
 * submenu and one item widget for each place a record is added. Handles share a record through
 * shared pointers, so a change made through one is seen by the others. Adding goes through add_to,
 * which fills accelerator stores, builds the widget and links both sides; remove_from undoes the
 * link. Records hold raw pointers to the menus that contain them, so a menu must clear these
 * before it is destroyed. Separately, send_menu_event feeds a process-wide, mutex-guarded queue
 * that MenuEventReceiver objects drain.
 */
#include "menu_internal.hpp"

#include <quenda/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quenda::menu {

// ------------------------------------------------------------------ ids, errors, details

std::uint32_t next_internal_id() {
    // Menus and items draw from this one counter, so their numbers don't collide unless it wraps.
    // fetch_add returns the value before the addition, so the first caller gets kFirstInternalId
    // itself.
    static std::atomic<std::uint32_t> counter{kFirstInternalId};
    return counter.fetch_add(1);
}

std::string MenuError::message() const {
    switch (kind_) {
        case Kind::NotAChildOfThisMenu: return "This menu item is not a child of this `Menu` or `Submenu`";
        case Kind::SubmenuNotFound: return "submenu not found";
        case Kind::NotInitialized: return "This menu has not been initialized for this hwnd`";
        case Kind::AlreadyInitialized: return "This menu has already been initialized for this hwnd`";
        // The parse error is present only for this kind of error; without one the message is
        // empty.
        case Kind::AcceleratorParseError: return parse_ ? parse_->message() : std::string();
    }
    return {};
}

std::optional<Accelerator> default_accelerator(PredefinedKind kind) {
    using namespace modifiers;
    switch (kind) {
        case PredefinedKind::Copy: return Accelerator(CONTROL, CodeValue::KeyC);
        case PredefinedKind::Cut: return Accelerator(CONTROL, CodeValue::KeyX);
        case PredefinedKind::Paste: return Accelerator(CONTROL, CodeValue::KeyV);
        case PredefinedKind::Hide: return Accelerator(CONTROL, CodeValue::KeyH);
        case PredefinedKind::HideOthers: return Accelerator(CONTROL | ALT, CodeValue::KeyH);
        // The remaining kinds have no shortcut, so their widgets show only a caption.
        default: return std::nullopt;
    }
}

namespace {

// Captions use "&" before the mnemonic letter; mnemonic_label turns that into GTK's form when the
// widget is built.
std::string_view default_caption(PredefinedKind kind) {
    switch (kind) {
        case PredefinedKind::Separator: return "";
        case PredefinedKind::Copy: return "&Copy";
        case PredefinedKind::Cut: return "Cu&t";
        case PredefinedKind::Paste: return "&Paste";
        case PredefinedKind::Hide: return "&Hide";
        case PredefinedKind::HideOthers: return "Hide Others";
        case PredefinedKind::ShowAll: return "Show All";
        case PredefinedKind::About: return "&About";
        case PredefinedKind::Services: return "Services";
    }
    return "";
}

}  // namespace

// Builds the title and body of the about box, leaving out the line of each detail that is absent.
// With name "Demo", version "1.2" and short version "12", the title is "About Demo" and the body
// starts with "Name: Demo" and then "Version: 1.2 (12)".
AboutText about_text(const AboutDetails& d) {
    std::string text;
    if (d.name) text += "Name: " + *d.name + "\n";
    if (d.version) {
        text += "Version: " + *d.version;
        // A short version is shown only in brackets after a full version; alone it adds nothing.
        if (d.short_version) text += " (" + *d.short_version + ")";
        text += "\n";
    }
    if (d.authors) {
        text += "Authors: ";
        // The separator goes before each author except the first, so none trails at the end.
        for (std::size_t i = 0; i < d.authors->size(); ++i) text += (i ? ", " : "") + (*d.authors)[i];
        text += "\n";
    }
    if (d.license) text += "License: " + *d.license + "\n";
    if (d.website_label && d.website) text += "Website: " + *d.website_label + " " + *d.website + "\n";
    else if (d.website_label) text += "Website: " + *d.website_label + "\n";
    else if (d.website) text += "Website: " + *d.website + "\n";
    if (d.paragraph_1) text += "\n" + *d.paragraph_1 + "\n";
    if (d.paragraph_2) text += "\n" + *d.paragraph_2 + "\n";
    return {"About " + d.name.value_or(""), std::move(text)};
}

// ------------------------------------------------------------------ the event channel

namespace {

// The mutex guards both the queue and the receiver count, because a sender has to check the count
// and push as one step.
struct EventChannel {
    std::mutex mutex;
    // The _any variant is used because only it has a wait that takes a stop token.
    std::condition_variable_any ready;
    std::deque<MenuEvent> queue;
    std::size_t receivers = 0;
};

// The channel is never deleted, so a receiver destroyed during static destruction at exit still
// finds a live mutex.
EventChannel& channel() {
    static EventChannel* shared = new EventChannel;  // lives as long as the process
    return *shared;
}

}  // namespace

MenuEventReceiver::MenuEventReceiver() {
    std::lock_guard lock(channel().mutex);
    ++channel().receivers;
}

MenuEventReceiver::~MenuEventReceiver() {
    std::lock_guard lock(channel().mutex);
    // The last receiver to go empties the queue, so one created later doesn't start with events
    // from before its time.
    if (--channel().receivers == 0) channel().queue.clear();
}

// Blocks until an event is queued or a stop is requested. Each event goes to one receiver only,
// because taking it removes it from the shared queue.
std::optional<MenuEvent> MenuEventReceiver::recv(std::stop_token stop) {
    EventChannel& c = channel();
    std::unique_lock lock(c.mutex);
    // The wait returns the state of the predicate, so an event already queued is still delivered
    // after a stop request; nullopt means stopped and empty.
    if (!c.ready.wait(lock, stop, [&] { return !c.queue.empty(); })) return std::nullopt;
    MenuEvent event = std::move(c.queue.front());
    c.queue.pop_front();
    return event;
}

std::optional<MenuEvent> MenuEventReceiver::try_recv() {
    EventChannel& c = channel();
    std::lock_guard lock(c.mutex);
    if (c.queue.empty()) return std::nullopt;
    MenuEvent event = std::move(c.queue.front());
    c.queue.pop_front();
    return event;
}

void send_menu_event(MenuEvent event) {
    EventChannel& c = channel();
    {
        std::lock_guard lock(c.mutex);
        // Without a receiver the event is dropped, otherwise the queue would grow with nobody to
        // drain it.
        if (c.receivers == 0) return;
        c.queue.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken receiver need not wait for this thread to
    // let go of it. All waiters wake, but those that find the queue empty go back to waiting.
    c.ready.notify_all();
}

// ------------------------------------------------------------------ records and handles

namespace {

// Common start of every record. The id, and what only some item types have, is left for the caller
// to fill in before the handle is returned.
RecordPtr make_record(MenuItemType type, std::string text, bool enabled, std::optional<Accelerator> accelerator) {
    auto record = std::make_shared<MenuItemRecord>();
    record->item_type = type;
    record->text = std::move(text);
    record->enabled = enabled;
    record->accelerator = accelerator;
    record->internal_id = next_internal_id();
    return record;
}

// The caption with its "&" mnemonics as GTK's "_" ones: "&&" is a literal "&", "_" a literal
// underscore.
std::string mnemonic_label(std::string_view caption) {
    // Examples: "Cu&t" becomes "Cu_t", "A && B" becomes "A & B", and "my_file" becomes "my__file".
    // A single "&" at the very end becomes "_".
    std::string label;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        const char c = caption[i];
        if (c == '&') {
            if (i + 1 < caption.size() && caption[i + 1] == '&') {
                label += '&';
                ++i;
            } else {
                label += '_';
            }
        } else if (c == '_') {
            label += "__";
        } else {
            label += c;
        }
    }
    return label;
}

// The record's number travels inside the pointer value itself, so there is no allocation to free
// and no record pointer that could outlive its record.
void on_item_activate(GtkMenuItem*, gpointer data) { note_chosen(GPOINTER_TO_UINT(data)); }

// Under this key an item widget remembers its submenu even while another widget has it attached;
// on_container_show reads it back.
constexpr const char* kSubmenuKey = "quenda-menu-submenu";

// A container about to be shown takes back the submenus of its items that another container's
// items hold.
void on_container_show(GtkWidget* menu, gpointer) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = children; at; at = at->next) {
        auto* item = GTK_WIDGET(at->data);
        auto* submenu = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(item), kSubmenuKey));
        if (!submenu) continue;
        GtkWidget* holder = gtk_menu_get_attach_widget(GTK_MENU(submenu));
        if (holder == item) continue;
        // GTK refuses to attach a menu that already has an attach widget, so the old holder must
        // let go first. The record's own reference keeps the submenu alive between the two calls.
        if (holder) gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), nullptr);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    }
    // Frees only the list; the widgets in it belong to the container.
    g_list_free(children);
}

// The record's widget for one container: its caption and, right-aligned, its accelerator.
GtkWidget* make_widget(const MenuItemRecord& r) {
    if (r.predefined_kind == PredefinedKind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* item = r.item_type == MenuItemType::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    GtkWidget* caption = gtk_label_new_with_mnemonic(mnemonic_label(r.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(caption), 0);
    gtk_widget_set_hexpand(caption, TRUE);
    // The label is not the item's own, so it has to be told which widget its mnemonic activates.
    gtk_label_set_mnemonic_widget(GTK_LABEL(caption), item);
    gtk_box_pack_start(GTK_BOX(box), caption, TRUE, TRUE, 0);
    if (r.accelerator) {
        GtkWidget* accel = gtk_label_new(r.accelerator->to_string().c_str());
        gtk_label_set_xalign(GTK_LABEL(accel), 1);
        gtk_style_context_add_class(gtk_widget_get_style_context(accel), "accelerator");
        gtk_box_pack_end(GTK_BOX(box), accel, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(item), box);
    gtk_widget_show_all(box);
    // Changing the active state emits "activate" in GTK, so this must come before the signal is
    // connected below; otherwise building a checked item would count as the user choosing it.
    if (r.item_type == MenuItemType::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), r.checked);
    gtk_widget_set_sensitive(item, r.enabled);
    if (r.native_menu) {
        // A GtkMenu opens under one item at a time: this one, until a container shown later
        // takes it for its own item.
        g_object_set_data(G_OBJECT(item), kSubmenuKey, r.native_menu);
        // The submenu is attached right away only if no other widget holds it. Items with a
        // submenu don't connect "activate", so opening one is not reported as a choice.
        if (!gtk_menu_get_attach_widget(GTK_MENU(r.native_menu)))
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), r.native_menu);
    } else {
        g_signal_connect(item, "activate", G_CALLBACK(&on_item_activate), GUINT_TO_POINTER(r.internal_id));
    }
    return item;
}

// Takes the item's widget out of its container's menu; its submenu stays with the record.
void drop_widget(MenuItemRecord& r, GtkWidget* menu, GtkWidget* widget) {
    // The submenu is detached first because destroying an item widget also destroys the submenu
    // attached to it, and the record still needs it. If another widget holds the submenu, it is
    // left there.
    if (r.native_menu && gtk_menu_get_attach_widget(GTK_MENU(r.native_menu)) == widget)
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), nullptr);
    gtk_container_remove(GTK_CONTAINER(menu), widget);
}

// Forgets the container's entries in the record (the container is going).
void forget_container(MenuItemRecord& r, GtkWidget* menu) {
    // parent_menus and widgets are parallel: entry i of one belongs to entry i of the other, so
    // both are erased together. The index moves on only when nothing was erased, since erasing
    // shifts the next entry into place i; this also catches a record added twice to the same
    // container.
    for (std::size_t i = 0; i < r.parent_menus.size();) {
        if (r.parent_menus[i] != menu) {
            ++i;
            continue;
        }
        if (r.native_menu && gtk_menu_get_attach_widget(GTK_MENU(r.native_menu)) == r.widgets[i])
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(r.widgets[i]), nullptr);
        r.parent_menus.erase(r.parent_menus.begin() + std::ptrdiff_t(i));
        r.widgets.erase(r.widgets.begin() + std::ptrdiff_t(i));
    }
}

GtkWidget* new_native_menu() {
    GtkWidget* menu = gtk_menu_new();
    // The new widget's floating reference is turned into one that this code owns. It keeps a
    // submenu alive while it is attached to no item, and release_native_menu gives it back.
    g_object_ref_sink(menu);
    g_signal_connect(menu, "show", G_CALLBACK(&on_container_show), nullptr);
    return menu;
}

void release_native_menu(GtkWidget* menu) {
    if (!menu) return;
    // Destroying makes GTK let go of the menu and its item widgets; the unref after it drops the
    // reference taken in new_native_menu. The order matters, as the menu must still be valid for
    // the first call.
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

void drop_accelerator(MenuItemRecord& r) {
    if (!r.accelerator) return;
    // The record may have an entry in several stores, one per menu it is reachable from, so each
    // is cleared of its command number.
    for (auto& [menu, store] : r.accelerator_stores) store->entries.erase(r.command_id());
}

// A Menu or a Submenu as the adding and removing steps see it.
struct Container {
    GtkWidget* menu;
    std::vector<RecordPtr>& children;
    // A Menu's own id and store; absent for a Submenu, whose stores are its record's.
    std::optional<std::pair<std::uint32_t, std::shared_ptr<AcceleratorStore>>> own_store;
    // Set only for a Submenu, where it points at the record's own map of stores by menu id. Code
    // may follow it only when own_store is absent.
    const std::map<std::uint32_t, std::shared_ptr<AcceleratorStore>>* inherited = nullptr;
    std::string_view target;
};

// Registers the accelerator, then inserts a new widget and the record at the same index, so the
// order on screen matches the children vector.
MenuResult add_to(const Container& c, const RecordPtr& record, std::optional<std::size_t> position) {
    MenuItemRecord& r = *record;
    if (c.own_store) {
        r.accelerator_stores[c.own_store->first] = c.own_store->second;
    } else {
        for (const auto& [id, store] : *c.inherited) r.accelerator_stores[id] = store;
    }
    // A submenu that belongs to no menu yet has no store to fill, so the key is not converted and
    // an unsupported key raises no error at that point.
    if (r.accelerator && (c.own_store || !c.inherited->empty())) {
        auto key = to_virtual_key(r.accelerator->key());
        // Returning here, before a widget exists, leaves the container's children as they were.
        if (!key) return std::unexpected(MenuError(std::move(key.error())));
        // The table entry has 16 bits for the command, so only the low half of the number is kept:
        // 0x10005 is stored as 0x0005. The map itself is keyed by the full number.
        const AccelEntry entry{r.accelerator->table_flags(), *key, std::uint16_t(r.command_id() & 0xFFFF)};
        if (c.own_store) {
            c.own_store->second->entries[r.command_id()] = entry;
        } else {
            for (const auto& [id, store] : *c.inherited) store->entries[r.command_id()] = entry;
        }
    }
    GtkWidget* widget = make_widget(r);
    // A position beyond the children is the end.
    const std::size_t at = std::min(position.value_or(c.children.size()), c.children.size());
    gtk_menu_shell_insert(GTK_MENU_SHELL(c.menu), widget, gint(at));
    gtk_widget_show(widget);
    // These two pushes must stay paired, because removal finds the widget by the index of its
    // menu.
    r.parent_menus.push_back(c.menu);
    r.widgets.push_back(widget);
    c.children.insert(c.children.begin() + std::ptrdiff_t(at), record);
    return {};
}

// Undoes the link on both sides: the record's menu and widget pair first, then the container's
// child entry. A record that isn't in this container gives NotAChildOfThisMenu before anything
// changes.
MenuResult remove_from(const Container& c, const RecordPtr& record) {
    MenuItemRecord& r = *record;
    auto parent = std::find(r.parent_menus.begin(), r.parent_menus.end(), c.menu);
    if (parent == r.parent_menus.end()) return std::unexpected(MenuError(MenuError::Kind::NotAChildOfThisMenu));
    // The index is taken before the erase below, which invalidates the iterator, and is then used
    // for the parallel widgets vector.
    const auto index = parent - r.parent_menus.begin();
    drop_widget(r, c.menu, r.widgets[std::size_t(index)]);
    r.parent_menus.erase(parent);
    r.widgets.erase(r.widgets.begin() + index);
    auto child = std::find_if(c.children.begin(), c.children.end(),
                              [&](const RecordPtr& x) { return x->command_id() == r.command_id(); });
    if (child == c.children.end()) return std::unexpected(MenuError(MenuError::Kind::NotAChildOfThisMenu));
    c.children.erase(child);
    return {};
}

void remove_at(const Container& c, std::size_t position) {
    if (position >= c.children.size()) {
        QLOG_WARN(c.target, "Failed to remove item at position: {}", position);
        return;
    }
    // A copy, not a reference: remove_from erases the vector's own pointer, and this one keeps the
    // record alive until the call is over.
    const RecordPtr record = c.children[position];
    (void)remove_from(c, record);
}

std::vector<MenuItemRef> refs_of(const std::vector<RecordPtr>& children);

// Walks the whole subtree, since submenus hand their stores on to the items added to them.
void forget_menu_id(const std::vector<RecordPtr>& children, std::uint32_t menu_id) {
    for (const auto& child : children) {
        child->accelerator_stores.erase(menu_id);
        if (child->children) forget_menu_id(*child->children, menu_id);
    }
}

}  // namespace

// Children may outlive this record through handles held elsewhere, so their pointers to its menu
// are cleared while the menu still exists; only then is it released. The accelerator entries go
// last, because the stores may outlive the record too.
MenuItemRecord::~MenuItemRecord() {
    if (native_menu) {
        if (children)
            for (const auto& child : *children) forget_container(*child, native_menu);
        release_native_menu(native_menu);
    }
    drop_accelerator(*this);
}

MenuId ItemHandle::into_id() && {
    // The string is moved out only when no other handle shares it; otherwise a copy is returned
    // and the others keep theirs.
    if (id_.use_count() == 1) return std::move(*id_);
    return *id_;
}

MenuItem MenuItem::with_id(MenuId id, std::string text, bool enabled, std::optional<Accelerator> accelerator) {
    auto record = make_record(MenuItemType::MenuItem, std::move(text), enabled, accelerator);
    // The record gets a copy before the id is moved into the handle on the next line.
    record->id = id;
    return MenuItem(std::make_shared<MenuId>(std::move(id)), std::move(record));
}

CheckMenuItem CheckMenuItem::with_id(MenuId id, std::string text, bool enabled, bool checked,
                                     std::optional<Accelerator> accelerator) {
    auto record = make_record(MenuItemType::Check, std::move(text), enabled, accelerator);
    record->checked = checked;
    record->id = id;
    return CheckMenuItem(std::make_shared<MenuId>(std::move(id)), std::move(record));
}

PredefinedMenuItem PredefinedMenuItem::make(PredefinedKind kind, std::optional<std::string> text) {
    auto record = make_record(MenuItemType::Predefined, text.value_or(std::string(default_caption(kind))), true,
                              default_accelerator(kind));
    record->predefined_kind = kind;
    // Predefined items take no id from the caller, so their internal number in decimal serves:
    // number 1001 gives "1001".
    record->id = std::to_string(record->internal_id);
    auto id = std::make_shared<MenuId>(record->id);
    return PredefinedMenuItem(std::move(id), std::move(record));
}

PredefinedMenuItem PredefinedMenuItem::separator() { return make(PredefinedKind::Separator, std::nullopt); }
PredefinedMenuItem PredefinedMenuItem::copy(std::optional<std::string> t) { return make(PredefinedKind::Copy, std::move(t)); }
PredefinedMenuItem PredefinedMenuItem::cut(std::optional<std::string> t) { return make(PredefinedKind::Cut, std::move(t)); }
PredefinedMenuItem PredefinedMenuItem::paste(std::optional<std::string> t) { return make(PredefinedKind::Paste, std::move(t)); }
PredefinedMenuItem PredefinedMenuItem::hide(std::optional<std::string> t) { return make(PredefinedKind::Hide, std::move(t)); }
PredefinedMenuItem PredefinedMenuItem::hide_others(std::optional<std::string> t) {
    return make(PredefinedKind::HideOthers, std::move(t));
}
PredefinedMenuItem PredefinedMenuItem::show_all(std::optional<std::string> t) {
    return make(PredefinedKind::ShowAll, std::move(t));
}
PredefinedMenuItem PredefinedMenuItem::services(std::optional<std::string> t) {
    return make(PredefinedKind::Services, std::move(t));
}
PredefinedMenuItem PredefinedMenuItem::about(std::optional<std::string> t, std::optional<AboutDetails> details) {
    PredefinedMenuItem item = make(PredefinedKind::About, std::move(t));
    // The details live in the shared record, so every copy of the returned handle sees them.
    item.record_->about = std::move(details);
    return item;
}

MenuItemRef::MenuItemRef(const ItemHandle& item) : ItemHandle(item) {}
// Makes a fresh id object from the record's id, so this handle shares the record, but not the id
// object, with the handle the item was created through.
MenuItemRef::MenuItemRef(const RecordPtr& record) : ItemHandle(std::make_shared<MenuId>(record->id), record) {}

std::optional<Submenu> MenuItemRef::as_submenu() const {
    if (record_->item_type != MenuItemType::Submenu) return std::nullopt;
    // The result is another handle to the same record, so what is added through it shows up in the
    // original submenu.
    return Submenu(id_, record_);
}

namespace {
std::vector<MenuItemRef> refs_of(const std::vector<RecordPtr>& children) {
    std::vector<MenuItemRef> refs;
    refs.reserve(children.size());
    for (const auto& child : children) refs.push_back(MenuItemRef(child));
    return refs;
}
}  // namespace

// ------------------------------------------------------------------ submenus

Submenu Submenu::create(std::string text, bool enabled) {
    auto record = make_record(MenuItemType::Submenu, std::move(text), enabled, std::nullopt);
    record->id = std::to_string(record->internal_id);
    // Having a children vector, even an empty one, is what marks a record as a container for the
    // recursive walks, and submenu_container dereferences it without a check.
    record->children.emplace();
    record->native_menu = new_native_menu();
    auto id = std::make_shared<MenuId>(record->id);
    return Submenu(std::move(id), std::move(record));
}

namespace {
// Valid only for a record built by Submenu::create, which sets both the native menu and the
// children.
Container submenu_container(MenuItemRecord& r) {
    return Container{r.native_menu, *r.children, std::nullopt, &r.accelerator_stores, kSubmenuTarget};
}
}  // namespace

MenuResult Submenu::append(const ItemHandle& item) const {
    return add_to(submenu_container(*record_), item.shared_record(), std::nullopt);
}
MenuResult Submenu::insert(const ItemHandle& item, std::size_t position) const {
    return add_to(submenu_container(*record_), item.shared_record(), position);
}
void Submenu::remove_at(std::size_t position) const { menu::remove_at(submenu_container(*record_), position); }
std::vector<MenuItemRef> Submenu::items() const { return refs_of(*record_->children); }

void Submenu::set_enabled(bool enabled) const {
    record_->enabled = enabled;
    // The record has one widget per container, and all of them must follow; widgets made later
    // read the flag in make_widget.
    for (GtkWidget* widget : record_->widgets) gtk_widget_set_sensitive(widget, enabled);
}

// ------------------------------------------------------------------ menus

namespace {

// Called by GObject while the window is going away, so the pointer serves only as a map key and is
// not used as an object.
void on_window_finalized(gpointer data, GObject* window) {
    static_cast<MenuState*>(data)->windows.erase(reinterpret_cast<NativeWindow>(window));
}

Container menu_container(MenuState& s) {
    // A Menu passes its own id and store and no inherited map, which sends add_to down the
    // own_store branch.
    return Container{s.native_menu, s.children, std::pair{s.internal_id, s.accelerator_store}, nullptr, kMenuTarget};
}

}  // namespace

MenuState::~MenuState() {
    // Without this, a window that outlives the menu would later call on_window_finalized with a
    // pointer to freed state.
    for (const auto& [window, theme] : windows) g_object_weak_unref(G_OBJECT(window), &on_window_finalized, this);
    forget_menu_id(children, internal_id);
    // Must run before the menu is released: it detaches submenus that would otherwise be destroyed
    // with their item widgets, and clears pointers in records that handles may keep alive.
    for (const auto& child : children) forget_container(*child, native_menu);
    release_native_menu(native_menu);
}

Menu::Menu() : state_(std::make_shared<MenuState>()) {
    state_->internal_id = next_internal_id();
    state_->native_menu = new_native_menu();
    id_ = std::make_shared<MenuId>(std::to_string(state_->internal_id));
}

std::uint32_t Menu::internal_id() const { return state_->internal_id; }

MenuResult Menu::append(const ItemHandle& item) const { return add_to(menu_container(*state_), item.shared_record(), std::nullopt); }
MenuResult Menu::insert(const ItemHandle& item, std::size_t position) const {
    return add_to(menu_container(*state_), item.shared_record(), position);
}
void Menu::remove_at(std::size_t position) const { menu::remove_at(menu_container(*state_), position); }
std::vector<MenuItemRef> Menu::items() const { return refs_of(state_->children); }

MenuResult Menu::init_for_window(NativeWindow window) const {
    if (state_->windows.contains(window)) return std::unexpected(MenuError(MenuError::Kind::AlreadyInitialized));
    state_->windows.emplace(window, MenuTheme::Auto);
    // The callback gets a raw pointer, so the registration doesn't keep the state alive; the
    // MenuState destructor withdraws it.
    g_object_weak_ref(G_OBJECT(window), &on_window_finalized, state_.get());
    return {};
}

void Menu::set_menu_theme(NativeWindow window, MenuTheme theme) const {
    auto [entry, added] = state_->windows.try_emplace(window, theme);
    // A weak reference is added only with a new entry. That keeps exactly one per window, which is
    // what the destructor's single unref for each entry relies on.
    if (added) g_object_weak_ref(G_OBJECT(window), &on_window_finalized, state_.get());
    else entry->second = theme;
}

std::map<NativeWindow, MenuTheme> Menu::windows() const { return state_->windows; }
const AcceleratorStore& Menu::accelerator_store() const { return *state_->accelerator_store; }
GtkWidget* Menu::native_menu() const { return state_->native_menu; }

// With children 5, 6 (holding 7) and 8, a search for 7 visits 5, 6 and then 7, and never reaches
// 8. The result is null when nothing matches.
RecordPtr find_record(const std::vector<RecordPtr>& children, std::uint32_t command_id) {
    for (const auto& child : children) {
        if (child->command_id() == command_id) return child;
        if (child->children)
            if (auto found = find_record(*child->children, command_id)) return found;
    }
    return nullptr;
}

}  // namespace quenda::menu
