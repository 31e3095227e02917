#pragma once

// Keys between neighbours. A new key can always be made between two keys without touching
// any other child, so moving or inserting one child changes exactly one key.

#include <quenda/base/error.hpp>
#include <quenda/store_core/lseq.hpp>
#include <quenda/store_core/patch_ops.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::store_core {

// The deterministic part of a key between `previous` (absent: the front) and `following`
// (absent: the end): the first position where the neighbours leave room takes the middle
// character and ends the key; positions without room copy the previous key; with no room
// anywhere, 'O' is appended to the previous key.
//
// Neighbours holding bytes outside '!' to '~' are accepted: the result is still made only
// of those characters and still lies between the neighbours where such a key exists.
[[nodiscard]] std::string lseq_midpoint(std::optional<std::string_view> previous,
                                        std::optional<std::string_view> following);

// A key between two neighbours: the midpoint followed by three random characters from
// '!' to '}', which spread keys made with the same neighbours.
[[nodiscard]] LSeq lseq_between(const std::optional<LSeq>& previous, const std::optional<LSeq>& following);

// The children of a map (scenes or sources of a project) in their order: by key, then by
// id. A fresh view on every call; nothing is cached.
template <class T>
[[nodiscard]] std::vector<const T*> sorted_by_seq(const Map<T>& children) {
    return sorted_by(children, &T::seq);
}

namespace detail {
// Where the child with the id stands in an ordered view, if it is there.
template <class T>
[[nodiscard]] std::optional<std::size_t> index_of(const std::vector<const T*>& order, std::string_view id) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i]->id == id) return i;
    }
    return std::nullopt;
}

// Logs what was asked and the scenes in order, and gives the error of a key that cannot be
// placed.
[[nodiscard]] base::Error lseq_not_generated(const std::optional<std::string>& previous_id,
                                             const std::optional<std::string>& following_id,
                                             std::span<const std::string_view> ordered_ids);
}  // namespace detail

// A scene with the scenes just before and after it in order; all absent when no scene has
// the id.
template <class T>
struct SceneNeighbours {
    const T* previous = nullptr;
    const T* scene = nullptr;
    const T* next = nullptr;
};

template <class T>
[[nodiscard]] SceneNeighbours<T> scene_neighbours(const Map<T>& scenes, std::string_view scene_id) {
    const std::vector<const T*> order = sorted_by_seq(scenes);
    const auto i = detail::index_of(order, scene_id);
    if (!i) return {};
    return {*i > 0 ? order[*i - 1] : nullptr, order[*i], *i + 1 < order.size() ? order[*i + 1] : nullptr};
}

// The key of a scene placed directly after `previous_id` or, without one, directly before
// `following_id`. A project without scenes gets a first key whatever was named; a named
// scene that does not exist is an error (the following id is not tried when a previous id
// was given).
template <class T>
[[nodiscard]] base::Result<LSeq> generate_lseq(const Map<T>& scenes, const std::optional<std::string>& previous_id,
                                               const std::optional<std::string>& following_id) {
    if (scenes.empty()) return LSeq::initial();
    const std::vector<const T*> order = sorted_by_seq(scenes);
    if (previous_id) {
        if (const auto i = detail::index_of(order, *previous_id)) {
            const std::optional<LSeq> next = *i + 1 < order.size() ? std::optional<LSeq>(order[*i + 1]->seq) : std::nullopt;
            return lseq_between(order[*i]->seq, next);
        }
    } else if (following_id) {
        if (const auto i = detail::index_of(order, *following_id)) {
            const std::optional<LSeq> before = *i > 0 ? std::optional<LSeq>(order[*i - 1]->seq) : std::nullopt;
            return lseq_between(before, order[*i]->seq);
        }
    }
    std::vector<std::string_view> ids;
    ids.reserve(order.size());
    for (const T* child : order) ids.push_back(child->id);
    return std::unexpected(detail::lseq_not_generated(previous_id, following_id, ids));
}

}  // namespace quenda::store_core
