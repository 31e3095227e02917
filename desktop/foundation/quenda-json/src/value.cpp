#include <quenda/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quenda::json {
namespace {

bool key_less(const Object::Entry& a, std::string_view key) { return std::string_view(a.first) < key; }

}  // namespace

Object::Object(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) insert(e.first, e.second);
}

Value& Object::insert(std::string key, Value value) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    return entries_.emplace(it, std::move(key), std::move(value))->second;
}

const Value* Object::find(std::string_view key) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

bool Object::erase(std::string_view key) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    if (it == entries_.end() || it->first != key) return false;
    entries_.erase(it);
    return true;
}

namespace {

// The first eight bytes of a key as a big-endian number, zero-padded: ordering by it agrees
// with ordering the keys bytewise, so most comparisons never look at the keys themselves.
std::uint64_t key_prefix(std::string_view key) {
    std::uint64_t p = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), 8);
    for (std::size_t k = 0; k < n; ++k) p |= std::uint64_t{static_cast<unsigned char>(key[k])} << (56 - 8 * k);
    return p;
}

bool strictly_ascending(std::span<const Object::Entry> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (!(std::string_view(entries[i - 1].first) < std::string_view(entries[i].first))) return false;
    return true;
}

// An entry's place in the input, sorted by key and then by place (so that of equal keys
// the later comes last).
struct SortItem {
    std::uint64_t prefix;
    std::uint32_t index;
};

}  // namespace

Object Object::from_entries(std::vector<Entry> entries) {
    if (strictly_ascending(entries)) {
        Object o;
        o.entries_ = std::move(entries);
        return o;
    }
    return from_entries(std::span<Entry>(entries));
}

Object Object::from_entries(std::span<Entry> entries) {
    Object o;
    o.entries_.reserve(entries.size());
    if (strictly_ascending(entries)) {
        for (auto& e : entries) o.entries_.push_back(std::move(e));
        return o;
    }
    // Sorts the places, not the entries: each entry then moves once.
    constexpr std::size_t kSmall = 32;
    std::array<SortItem, kSmall> small;
    std::vector<SortItem> large;
    if (entries.size() > kSmall) large.resize(entries.size());
    const std::span<SortItem> order =
        entries.size() > kSmall ? std::span<SortItem>(large) : std::span<SortItem>(small.data(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        order[i] = {key_prefix(entries[i].first), static_cast<std::uint32_t>(i)};
    const auto less = [&](const SortItem& a, const SortItem& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = std::string_view(entries[a.index].first).compare(entries[b.index].first);
        return c != 0 ? c < 0 : a.index < b.index;
    };
    if (order.size() <= kSmall) {
        // Small objects: an insertion sort is quicker than the general one.
        for (std::size_t i = 1; i < order.size(); ++i) {
            const SortItem moving = order[i];
            std::size_t j = i;
            for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = moving;
        }
    } else {
        std::sort(order.begin(), order.end(), less);
    }
    // Keep the last of each run of equal keys.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && entries[order[i + 1].index].first == entries[order[i].index].first) continue;
        o.entries_.push_back(std::move(entries[order[i].index]));
    }
    return o;
}

const Value* Value::find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace quenda::json
