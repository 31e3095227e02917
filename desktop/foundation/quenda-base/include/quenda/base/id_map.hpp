#pragma once

#include <quenda/base/fatal.hpp>
#include <quenda/base/fx_hash.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quenda::base {

// A map that keeps its entries in insertion order, with O(1) average lookup by key.
// Replacing the value of a present key keeps its position; erasing keeps the order of the
// rest. Equality ignores order, as for any hash map. Iteration yields std::pair<K, V> in
// insertion order; keys must not be changed through an iterator.
//
// The entries live in one vector; the index is an open-addressing table of positions into
// it, so a key is stored once and an insertion allocates nothing but the entry itself.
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
        return lookup(key) != kNone;
    }
    [[nodiscard]] bool contains(const K& key) const { return lookup(key) != kNone; }

    template <class Q>
    iterator find(const Q& key) {
        const std::size_t i = lookup(key);
        return i == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(i);
    }
    iterator find(const K& key) { return find<K>(key); }
    template <class Q>
    const_iterator find(const Q& key) const {
        const std::size_t i = lookup(key);
        return i == kNone ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(i);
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
        const auto [slot, found] = probe(key);
        if (found != kNone) {
            entries_[found].second = std::move(value);
            return false;
        }
        append(slot, std::move(key), std::move(value));
        return true;
    }

    // One lookup: the value under key and true when the key was new (appended,
    // default-constructed), or the present value and false.
    std::pair<V*, bool> try_emplace(K key) {
        const auto [slot, found] = probe(key);
        if (found != kNone) return {&entries_[found].second, false};
        return {&append(slot, std::move(key), V{}), true};
    }

    void reserve(std::size_t n) {
        entries_.reserve(n);
        if (table_size_for(n) > slots_.size()) rebuild(table_size_for(n));
    }

    // The value under key, default-constructed and appended when missing.
    V& operator[](const K& key) {
        const auto [slot, found] = probe(key);
        if (found != kNone) return entries_[found].second;
        return append(slot, key, V{});
    }

    // Removes the key, keeping the order of the others. Returns whether it was present.
    template <class Q>
    bool erase(const Q& key) {
        const std::size_t i = lookup(key);
        if (i == kNone) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        rebuild(slots_.size());
        return true;
    }
    bool erase(const K& key) { return erase<K>(key); }

    void clear() {
        entries_.clear();
        slots_.clear();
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
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Slots hold an entry's position plus one; 0 is empty. The table is a power of two
    // and at most half full.
    static std::size_t table_size_for(std::size_t n) {
        std::size_t size = 8;
        while (size < 2 * n) size *= 2;
        return size;
    }

    template <class Q>
    std::size_t home(const Q& key) const {
        // Fibonacci hashing: the high bits of the product index the table.
        const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> shift_);
    }

    template <class Q>
    std::size_t lookup(const Q& key) const {
        if (slots_.empty()) return kNone;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = home(key);; s = (s + 1) & mask) {
            const std::uint32_t v = slots_[s];
            if (v == 0) return kNone;
            if (KeyEqual{}(entries_[v - 1].first, key)) return v - 1;
        }
    }

    // The slot where key is or would go, and the entry that holds it (or kNone). Grows
    // the table first so that an insertion into the returned slot keeps it half empty.
    std::pair<std::size_t, std::size_t> probe(const K& key) {
        if (2 * (entries_.size() + 1) > slots_.size()) rebuild(table_size_for(entries_.size() + 1));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = home(key);; s = (s + 1) & mask) {
            const std::uint32_t v = slots_[s];
            if (v == 0) return {s, kNone};
            if (KeyEqual{}(entries_[v - 1].first, key)) return {s, v - 1};
        }
    }

    template <class KK>
    V& append(std::size_t slot, KK&& key, V value) {
        slots_[slot] = static_cast<std::uint32_t>(entries_.size() + 1);
        return entries_.emplace_back(std::forward<KK>(key), std::move(value)).second;
    }

    void rebuild(std::size_t size) {
        slots_.assign(size, 0);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        const std::size_t mask = size - 1;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t s = home(entries_[i].first);
            while (slots_[s] != 0) s = (s + 1) & mask;
            slots_[s] = static_cast<std::uint32_t>(i + 1);
        }
    }

    std::vector<value_type> entries_;
    std::vector<std::uint32_t> slots_;
    unsigned shift_ = 61;
};

}  // namespace quenda::base
