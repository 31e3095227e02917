#pragma once

#include <quenda/base/fatal.hpp>
#include <quenda/base/fx_hash.hpp>

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenda::base {

// A map that keeps its entries in insertion order, with O(1) average lookup by key.
// Replacing the value of a present key keeps its position; erasing keeps the order of the
// rest. Equality ignores order, as for any hash map. Iteration yields std::pair<K, V> in
// insertion order; keys must not be changed through an iterator.
template <class K, class V, class Hash = FxHash, class KeyEqual = std::equal_to<>>
class IdMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    IdMap() = default;
    IdMap(std::initializer_list<value_type> items) {
        for (const auto& item : items) insert_or_assign(item.first, item.second);
    }

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    template <class Q>
    [[nodiscard]] bool contains(const Q& key) const {
        return index_.find(key) != index_.end();
    }
    [[nodiscard]] bool contains(const K& key) const { return index_.find(key) != index_.end(); }

    template <class Q>
    iterator find(const Q& key) {
        const auto it = index_.find(key);
        return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    iterator find(const K& key) { return find<K>(key); }
    template <class Q>
    const_iterator find(const Q& key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    const_iterator find(const K& key) const { return find<K>(key); }

    // The value of a present key; a missing key is a programming error.
    template <class Q>
    V& at(const Q& key) {
        const auto it = find(key);
        if (it == end()) fatal("IdMap::at: key not found");
        return it->second;
    }
    V& at(const K& key) { return at<K>(key); }
    template <class Q>
    const V& at(const Q& key) const {
        const auto it = find(key);
        if (it == end()) fatal("IdMap::at: key not found");
        return it->second;
    }
    const V& at(const K& key) const { return at<K>(key); }

    // Inserts or replaces; a replaced value keeps the key's position. Returns
    // true when the key was new.
    bool insert(K key, V value) { return insert_or_assign(std::move(key), std::move(value)); }

    bool insert_or_assign(K key, V value) {
        const auto it = index_.find(key);
        if (it != index_.end()) {
            entries_[it->second].second = std::move(value);
            return false;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
        return true;
    }

    // The value under key, default-constructed and appended when missing.
    V& operator[](const K& key) {
        const auto it = index_.find(key);
        if (it != index_.end()) return entries_[it->second].second;
        index_.emplace(key, entries_.size());
        return entries_.emplace_back(key, V{}).second;
    }

    // Removes the key, keeping the order of the others. Returns whether it was present.
    template <class Q>
    bool erase(const Q& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return false;
        const std::size_t pos = it->second;
        index_.erase(it);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (std::size_t i = pos; i < entries_.size(); ++i) index_.find(entries_[i].first)->second = i;
        return true;
    }
    bool erase(const K& key) { return erase<K>(key); }

    void clear() {
        entries_.clear();
        index_.clear();
    }

    [[nodiscard]] std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(e.first);
        return out;
    }

    friend bool operator==(const IdMap& a, const IdMap& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.entries_) {
            const auto it = b.find(key);
            if (it == b.end() || !(it->second == value)) return false;
        }
        return true;
    }

private:
    std::vector<value_type> entries_;
    std::unordered_map<K, std::size_t, Hash, KeyEqual> index_;
};

}  // namespace quenda::base
