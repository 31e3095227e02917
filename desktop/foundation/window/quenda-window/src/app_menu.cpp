/*
 * Turns menu trees into native menus and keeps the application's two menus in step with the latest
 * tree. An update diffs the old and new trees once for the primary and once for the secondary
 * menu, each time over the items that carry that flag, and applies the edits in place, going down
 * into submenus that kept their label. The position-based edits hold only while the native menu
 * mirrors the filtered old tree, so the stored tree is replaced last. Shortcuts are looked up in
 * that same stored tree and sent out as click events, while context menus are built afresh from
 * their own tree.
 */
#include <quenda/window/app_menu.hpp>

#include <quenda/log/log.hpp>
#include <quenda/window_system/keys.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace quenda::window {

namespace {

namespace m = quenda::menu;

base::Error menu_error(const m::MenuError& error) { return base::Error(error.message()); }

// Item kinds that have no `primary` member count as unflagged, so filtering leaves them out of
// both menus.
bool flagged(const WindowMenuItem& item, MenuFlag flag) {
    return std::visit(
        [flag](const auto& v) {
            if constexpr (requires { v.primary; }) return flag == MenuFlag::Primary ? v.primary : v.secondary;
            else return false;
        },
        item.value);
}

// An unknown key name costs the item its accelerator, not its place in the menu: the failure is
// logged and the item is still built.
std::optional<m::Accelerator> native_accelerator(const std::optional<MenuItemAccellerator>& accelerator) {
    if (!accelerator) return std::nullopt;
    auto key = window_system::CodeValue::from_name(accelerator->key);
    if (!key) {
        QLOG_WARN(kManagerTarget, "Failed to parse accelerator key: {}", key.error().message());
        return std::nullopt;
    }
    m::AcceleratorModifiers mods = 0;
    if (accelerator->shift) mods |= m::modifiers::SHIFT;
    if (accelerator->meta) mods |= m::modifiers::META;
    if (accelerator->alt) mods |= m::modifiers::ALT;
    // On this platform `cmd_or_control` means Control; accelerator_matches folds the two together
    // in the same way, so the shown accelerator and the matched shortcut agree.
    if (accelerator->control || accelerator->cmd_or_control) mods |= m::modifiers::CONTROL;
    return m::Accelerator(mods, *key);
}

m::PredefinedMenuItem builtin_item(BuiltinMenuItem kind, const std::string& label) {
    switch (kind) {
        case BuiltinMenuItem::About: return m::PredefinedMenuItem::about(label);
        case BuiltinMenuItem::Services: return m::PredefinedMenuItem::services(label);
        case BuiltinMenuItem::Hide: return m::PredefinedMenuItem::hide(label);
        case BuiltinMenuItem::HideOthers: return m::PredefinedMenuItem::hide_others(label);
        case BuiltinMenuItem::ShowAll: return m::PredefinedMenuItem::show_all(label);
        case BuiltinMenuItem::Cut: return m::PredefinedMenuItem::cut(label);
        case BuiltinMenuItem::Copy: return m::PredefinedMenuItem::copy(label);
        case BuiltinMenuItem::Paste: return m::PredefinedMenuItem::paste(label);
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return m::PredefinedMenuItem::separator();
}

// ------------------------------------------------------------------ the difference

enum class Change : std::uint8_t { Equal, Delete, Insert };
// Points into the trees being compared, not into the filtered vectors, so steps and edits stay
// usable after those vectors are gone but not after the trees change.
struct Step {
    Change change;
    const WindowMenuItem* item;  // the old item for Equal and Delete, the new one for Insert
};

// The shortest edit script from `a` to `b` (Myers), whole items compared, no time limit.
std::vector<Step> myers(const std::vector<const WindowMenuItem*>& a, const std::vector<const WindowMenuItem*>& b) {
    const int n = int(a.size());
    const int m = int(b.size());
    const int max = n + m;
    // The rounds read diagonals from -max-1 to max+1, one beyond each end, which makes 2 * max + 3
    // slots; `at` shifts a diagonal by max + 1 so that the lowest lands on 0.
    std::vector<int> v(std::size_t(2 * max + 3), 0);
    std::vector<std::vector<int>> trace;
    const auto at = [max](int k) { return std::size_t(k + max + 1); };
    int found_d = 0;
    for (int d = 0; d <= max; ++d) {
        // Saved before the round changes it, so trace[d] holds how far d - 1 edits reached, which
        // is what the walk back needs for step d.
        trace.push_back(v);
        bool done = false;
        // Diagonal k is x - y, and each edit moves it by one, so after d edits k has the same
        // parity as d.
        for (int k = -d; k <= d; k += 2) {
            // Coming from k + 1 keeps x and inserts an item of `b`; coming from k - 1 advances x
            // and deletes an item of `a`. The neighbour that got further wins, and a tie deletes.
            // The walk back must repeat this exact choice to find the same path.
            int x = (k == -d || (k != d && v[at(k - 1)] < v[at(k + 1)])) ? v[at(k + 1)] : v[at(k - 1)] + 1;
            int y = x - k;
            while (x < n && y < m && *a[std::size_t(x)] == *b[std::size_t(y)]) ++x, ++y;
            v[at(k)] = x;
            if (x >= n && y >= m) {
                done = true;
                break;
            }
        }
        if (done) {
            found_d = d;
            break;
        }
    }
    std::vector<Step> steps;
    int x = n;
    int y = m;
    // Walks from the end to the origin, so steps come out last first and are reversed on return.
    // For [A, B] against [A, C] it collects Insert C, Delete B, Equal A, which is returned as
    // Equal A, Delete B, Insert C.
    for (int d = found_d; d >= 0; --d) {
        const std::vector<int>& before = trace[std::size_t(d)];
        const int k = x - y;
        const int prev_k = (k == -d || (k != d && before[at(k - 1)] < before[at(k + 1)])) ? k + 1 : k - 1;
        const int prev_x = d == 0 ? 0 : before[at(prev_k)];
        const int prev_y = d == 0 ? 0 : prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            steps.push_back({Change::Equal, a[std::size_t(x - 1)]});
            --x, --y;
        }
        if (d > 0) {
            // With the equal run undone, an unchanged x means the edit of this round moved only
            // through `b`, which is an insertion.
            if (x == prev_x) steps.push_back({Change::Insert, b[std::size_t(prev_y)]});
            else steps.push_back({Change::Delete, a[std::size_t(prev_x)]});
        }
        x = prev_x;
        y = prev_y;
    }
    return {steps.rbegin(), steps.rend()};
}

// Null for an item that is not a submenu, which edits_of uses as its test.
const menu_items::Submenu* as_submenu(const WindowMenuItem* item) { return std::get_if<menu_items::Submenu>(&item->value); }

// Remove sets just old_item, Insert just new_item, UpdateSubmenu both, and Keep neither.
struct Edit {
    enum class Kind : std::uint8_t { Keep, Remove, Insert, UpdateSubmenu } kind;
    const WindowMenuItem* old_item = nullptr;
    const WindowMenuItem* new_item = nullptr;
};

// Items are compared whole, so a submenu with one changed child shows up as a deletion next to an
// insertion. Such neighbours with the same label, in either order, become one UpdateSubmenu, which
// spares the native submenu from being rebuilt.
std::vector<Edit> edits_of(const std::vector<Step>& steps) {
    std::vector<Edit> edits;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.change == Change::Equal) {
            edits.push_back({Edit::Kind::Keep});
            continue;
        }
        if (i + 1 < steps.size() && steps[i + 1].change != Change::Equal && steps[i + 1].change != s.change) {
            const auto* here = as_submenu(s.item);
            const auto* next = as_submenu(steps[i + 1].item);
            if (here && next && here->label == next->label) {
                const bool deleted_first = s.change == Change::Delete;
                edits.push_back({Edit::Kind::UpdateSubmenu, deleted_first ? s.item : steps[i + 1].item,
                                 deleted_first ? steps[i + 1].item : s.item});
                // The partner step is used up by this edit; handling it again would remove or
                // insert the submenu a second time.
                ++i;
                continue;
            }
        }
        if (s.change == Change::Delete) edits.push_back({Edit::Kind::Remove, s.item});
        else edits.push_back({Edit::Kind::Insert, nullptr, s.item});
    }
    return edits;
}

// The pointers refer to elements of `items`, which must outlive them unchanged.
std::vector<const WindowMenuItem*> filtered(const std::vector<WindowMenuItem>& items, MenuFlag flag) {
    std::vector<const WindowMenuItem*> kept;
    for (const auto& item : items)
        if (flagged(item, flag)) kept.push_back(&item);
    return kept;
}

template <class Container>
base::Status update_native_menu(const Container& native, const std::vector<WindowMenuItem>& old_items,
                                const std::vector<WindowMenuItem>& new_items, MenuFlag flag) {
    const auto edits = edits_of(myers(filtered(old_items, flag), filtered(new_items, flag)));
    // The position in the native menu as edited so far. Removing leaves it alone because the next
    // item moves up into its place. Turning [A, B] into [A, C] keeps A (p = 1), removes at 1, then
    // inserts C at 1 (p = 2).
    std::size_t p = 0;
    for (const Edit& edit : edits) {
        switch (edit.kind) {
            case Edit::Kind::Keep: ++p; break;
            case Edit::Kind::Remove: native.remove_at(p); break;
            case Edit::Kind::Insert: {
                auto item = to_native_item(*edit.new_item, flag);
                if (!item) return std::unexpected(std::move(item.error()));
                if (auto added = native.insert(*item, p); !added) return base::fail(menu_error(added.error()));
                ++p;
                break;
            }
            case Edit::Kind::UpdateSubmenu: {
                const auto& old_sub = *as_submenu(edit.old_item);
                const auto& new_sub = *as_submenu(edit.new_item);
                const auto items = native.items();
                if (p < items.size() && items[p].type() == m::MenuItemType::Submenu) {
                    const m::Submenu submenu = *items[p].as_submenu();
                    if (auto updated = update_native_menu(submenu, old_sub.items, new_sub.items, flag); !updated)
                        return updated;
                    // The labels are equal by the pairing in edits_of, so besides the children
                    // only the enabled state can need changing.
                    submenu.set_enabled(new_sub.enabled);
                } else {
                    // The native item here is not a submenu, so the new one is built whole and put
                    // in its place.
                    native.remove_at(p);
                    auto item = to_native_item(*edit.new_item, flag);
                    if (!item) return std::unexpected(std::move(item.error()));
                    if (auto added = native.insert(*item, p); !added) return base::fail(menu_error(added.error()));
                }
                ++p;
                break;
            }
        }
    }
    return {};
}

}  // namespace

// The flag is applied to a submenu's children at every depth, but not to the item passed in; the
// caller decides whether that one belongs.
base::Result<m::MenuItemRef> to_native_item(const WindowMenuItem& item, MenuFlag flag) {
    if (const auto* plain = std::get_if<menu_items::Item>(&item.value))
        return m::MenuItemRef(m::MenuItem::with_id(plain->id, plain->label, plain->enabled, native_accelerator(plain->accelerator)));
    if (const auto* check = std::get_if<menu_items::Checkbox>(&item.value))
        return m::MenuItemRef(m::CheckMenuItem::with_id(check->id, check->label, check->enabled, check->checked,
                                                        native_accelerator(check->accelerator)));
    if (const auto* sub = std::get_if<menu_items::Submenu>(&item.value)) {
        const m::Submenu submenu = m::Submenu::create(sub->label, sub->enabled);
        for (const auto& child : sub->items) {
            if (!flagged(child, flag)) continue;
            auto native = to_native_item(child, flag);
            if (!native) return native;
            if (auto added = submenu.append(*native); !added) return base::fail(menu_error(added.error()));
        }
        return m::MenuItemRef(submenu);
    }
    if (std::holds_alternative<menu_items::Separator>(item.value)) return m::MenuItemRef(m::PredefinedMenuItem::separator());
    const auto& builtin = std::get<menu_items::Builtin>(item.value);
    return m::MenuItemRef(builtin_item(builtin.item, builtin.label));
}

// Modifiers must match exactly: Ctrl+Shift+S does not trigger an item that asks for Ctrl+S.
bool accelerator_matches(const MenuItemAccellerator& a, const requests::Shortcut& s) {
    return s.control == (a.control || a.cmd_or_control) && s.shift == a.shift && s.meta == a.meta && s.alt == a.alt &&
           s.key == a.key;
}

// Searches submenus depth first and returns the id of the first enabled match in tree order;
// disabled items are passed over, so a later item with the same accelerator can still answer.
std::optional<std::string> find_shortcut_item(const WindowMenuItem& item, const requests::Shortcut& shortcut) {
    const auto answer = [&](const auto& v) -> std::optional<std::string> {
        if (v.enabled && v.accelerator && accelerator_matches(*v.accelerator, shortcut)) return v.id;
        return std::nullopt;
    };
    if (const auto* plain = std::get_if<menu_items::Item>(&item.value)) return answer(*plain);
    if (const auto* check = std::get_if<menu_items::Checkbox>(&item.value)) return answer(*check);
    if (const auto* sub = std::get_if<menu_items::Submenu>(&item.value)) {
        for (const auto& child : sub->items)
            if (auto found = find_shortcut_item(child, shortcut)) return found;
    }
    return std::nullopt;
}

AppMenu::AppMenu(std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>> events) : events_(std::move(events)) {}

// Attaches the primary menu; a failure is logged and the caller is not told.
void AppMenu::init_for_window(m::NativeWindow window) const {
    if (auto set_up = primary_.init_for_window(window); !set_up)
        QLOG_WARN(kManagerTarget, "Failed to initialize app menu for window: {}", set_up.error().message());
}

base::Status AppMenu::update(WindowMenu tree) {
    if (auto primary = update_native_menu(primary_, items_, tree, MenuFlag::Primary); !primary) return primary;
    if (auto secondary = update_native_menu(secondary_, items_, tree, MenuFlag::Secondary); !secondary) return secondary;
    // Both diffs above read the old tree, so it may be replaced only after the second has
    // succeeded.
    items_ = std::move(tree);
    return {};
}

void AppMenu::show_menu(m::NativeWindow window) const { secondary_.show_context_menu_for_window(window); }

// Sends at most one click, for the first match; a shortcut that matches nothing is still a
// success.
base::Status AppMenu::handle_shortcut(const requests::Shortcut& shortcut) const {
    for (const auto& item : items_) {
        auto id = find_shortcut_item(item, shortcut);
        if (!id) continue;
        if (auto sent = events_->send(events::MenuClicked{std::move(*id)}); !sent) return base::fail(sent.error().to_error());
        return {};
    }
    return {};
}

// Top-level items all go in whatever their flags; Primary matters only for children of submenus.
base::Result<m::Menu> build_context_menu(const WindowMenu& tree) {
    m::Menu menu;
    for (const auto& item : tree) {
        auto native = to_native_item(item, MenuFlag::Primary);
        if (!native) return std::unexpected(std::move(native.error()));
        if (auto added = menu.append(*native); !added) return base::fail(menu_error(added.error()));
    }
    return menu;
}

base::Status show_context_menu(const WindowMenu& tree, m::NativeWindow window) {
    auto menu = build_context_menu(tree);
    if (!menu) return std::unexpected(std::move(menu.error()));
    menu->show_context_menu_for_window(window);
    return {};
}

}  // namespace quenda::window
