#include <quenda/json/value.hpp>

#include <algorithm>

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

Object Object::from_entries(std::vector<Entry> entries) {
    // Stable, so of equal keys the later stays last; then keep the last of each run.
    const auto less = [](const Entry& a, const Entry& b) { return std::string_view(a.first) < std::string_view(b.first); };
    if (entries.size() <= 32) {
        // Small objects: an insertion sort needs no buffer.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (!less(entries[i], entries[i - 1])) continue;
            Entry moving = std::move(entries[i]);
            std::size_t j = i;
            for (; j > 0 && less(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
            entries[j] = std::move(moving);
        }
    } else {
        std::stable_sort(entries.begin(), entries.end(), less);
    }
    // Keep the last of each run of equal keys, in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    Object o;
    o.entries_ = std::move(entries);
    return o;
}

const Value* Value::find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace quenda::json
