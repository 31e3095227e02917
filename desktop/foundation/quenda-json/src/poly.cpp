#include <quenda/json/poly.hpp>

#include "common.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace quenda::json::detail {
namespace {

struct Family {
    std::deque<PolyEntry> entries;  // stable addresses
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<const void*, Family>& families() {
    static std::map<const void*, Family> f;
    return f;
}

}  // namespace

const PolyEntry* poly_register(const void* family_key, PolyEntry entry) {
    std::lock_guard lock(registry_mutex());
    Family& f = families()[family_key];
    for (const auto& e : f.entries)
        if (e.name == entry.name || e.type_key == entry.type_key) return nullptr;
    return &f.entries.emplace_back(entry);
}

const PolyEntry* poly_find(const void* family_key, std::string_view name) {
    std::lock_guard lock(registry_mutex());
    const auto it = families().find(family_key);
    if (it == families().end()) return nullptr;
    for (const auto& e : it->second.entries)
        if (e.name == name) return &e;
    return nullptr;
}

const PolyEntry* poly_find_type(const void* family_key, const void* type_key) {
    std::lock_guard lock(registry_mutex());
    const auto it = families().find(family_key);
    if (it == families().end()) return nullptr;
    for (const auto& e : it->second.entries)
        if (e.type_key == type_key) return &e;
    return nullptr;
}

std::string poly_names(const void* family_key) {
    std::vector<std::string_view> names;
    {
        std::lock_guard lock(registry_mutex());
        const auto it = families().find(family_key);
        if (it != families().end())
            for (const auto& e : it->second.entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return name_list(names);
}

}  // namespace quenda::json::detail
