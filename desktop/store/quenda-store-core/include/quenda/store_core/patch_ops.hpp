#pragma once

// The pieces every node patch is made of, and the rules by which an applier carries them
// out while it records the patch that undoes them. The generated appliers call these once
// per patch member, in the member order of the patch.

#include <quenda/base/error.hpp>
#include <quenda/base/id_map.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::store_core {

// A map from a text id to records, in insertion order.
template <class T>
using Map = base::IdMap<std::string, T>;

// A patch member for an optional field: not set; set to none (clear); set to a value.
template <class T>
using Clearable = std::optional<std::optional<T>>;

// `_linsert`: (index, value) pairs; `_lremove`: indices; `_mremove`: ids.
template <class T>
using ListInsert = std::vector<std::pair<std::uint32_t, T>>;
using IndexList = std::vector<std::uint32_t>;
using IdList = std::vector<std::string>;

// A whole value (plain field, clearable field, child record, whole map or list): the
// inverse takes the old value, the field a copy of the new one. No comparison: setting the
// current value is recorded like any other.
template <class T>
void apply_set(T& field, const std::optional<T>& value, std::optional<T>& inverse) {
    if (!value) return;
    inverse.emplace(std::move(field));
    field = *value;
}

// `_minsert`: an id already held sends its old record to the inverse's inserts, a new id
// goes to the inverse's removals; then the map holds a copy of the new record.
template <class T>
void apply_map_insert(Map<T>& map, const Map<T>& inserts, Map<T>& inverse_inserts, IdList& inverse_removes) {
    for (const auto& [id, record] : inserts) {
        const auto it = map.find(id);
        if (it != map.end()) {
            inverse_inserts.insert_or_assign(id, std::move(it->second));
            it->second = record;
        } else {
            inverse_removes.push_back(id);
            map.insert_or_assign(id, record);
        }
    }
}

// `_mremove`: a held record goes to the inverse's inserts; an absent id changes nothing.
// An id that this patch's `_minsert` replaced already has its record from before the patch
// in the inverse, and keeps it: that is the record the inverse must bring back.
template <class T>
void apply_map_remove(Map<T>& map, const IdList& removes, Map<T>& inverse_inserts) {
    for (const auto& id : removes) {
        const auto it = map.find(id);
        if (it == map.end()) continue;
        T removed = std::move(it->second);
        map.erase(id);
        if (!inverse_inserts.contains(id)) inverse_inserts.insert_or_assign(id, std::move(removed));
    }
}

// `_linsert`, in list order: the index goes to the inverse's removals, the value is
// inserted there (an index equal to the length appends).
template <class T>
void apply_list_insert(std::vector<T>& list, const ListInsert<T>& inserts, IndexList& inverse_removes) {
    for (const auto& [index, value] : inserts) {
        inverse_removes.push_back(index);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), value);
    }
}

// `_lremove`: indices from the last listed to the first, each against the list as it is
// then. The inverse's inserts list the removed elements in the order of the patch's
// indices, so that inserting them in that order puts every element back.
template <class T>
void apply_list_remove(std::vector<T>& list, const IndexList& removes, ListInsert<T>& inverse_inserts) {
    const std::size_t first = inverse_inserts.size();
    for (auto it = removes.rbegin(); it != removes.rend(); ++it) {
        const auto pos = list.begin() + static_cast<std::ptrdiff_t>(*it);
        inverse_inserts.emplace_back(*it, std::move(*pos));
        list.erase(pos);
    }
    std::reverse(inverse_inserts.begin() + static_cast<std::ptrdiff_t>(first), inverse_inserts.end());
}

// `_lappend`: each value's index goes to the inverse's removals. The inverse puts the
// elements this patch removed (`removed` of them) back before it takes the appended ones
// out, so an appended element is recorded where it will stand then: its index now plus
// `removed`.
template <class T>
void apply_list_append(std::vector<T>& list, const std::vector<T>& appends, std::size_t removed,
                       IndexList& inverse_removes) {
    for (const auto& value : appends) {
        inverse_removes.push_back(static_cast<std::uint32_t>(list.size() + removed));
        list.push_back(value);
    }
}

base::Error list_index_error(std::string_view field, std::string_view operation, std::uint32_t index,
                             std::size_t length);

// Patches also arrive from other processes, so an applier checks, before it changes
// anything, that every index of a list's inserts and removals lies in range when it is
// used: an insertion index at most the length, a removal index below it.
template <class T>
base::Status check_list_ops(std::string_view field, std::size_t length, const ListInsert<T>& inserts,
                            const IndexList& removes) {
    std::size_t n = length;
    for (const auto& entry : inserts) {
        if (entry.first > n) return std::unexpected(list_index_error(field, "_linsert", entry.first, n));
        ++n;
    }
    for (auto it = removes.rbegin(); it != removes.rend(); ++it) {
        if (*it >= n) return std::unexpected(list_index_error(field, "_lremove", *it, n));
        --n;
    }
    return {};
}

// The records of a map ordered by a key member and, for equal keys, by their `id`, both
// compared as byte strings; records with equal key and id keep the map's order.
template <class T, class K>
std::vector<const T*> sorted_by(const Map<T>& map, K T::*key) {
    std::vector<const T*> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(&entry.second);
    std::stable_sort(out.begin(), out.end(), [key](const T* a, const T* b) {
        if (a->*key != b->*key) return a->*key < b->*key;
        return a->id < b->id;
    });
    return out;
}

}  // namespace quenda::store_core
