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
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return std::string_view(a.first) < std::string_view(b.first); });
    Object o;
    o.entries_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        o.entries_.push_back(std::move(entries[i]));
    }
    return o;
}

const Value* Value::find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace quenda::json
