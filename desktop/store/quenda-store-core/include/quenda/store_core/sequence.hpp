#pragma once

// Keys between neighbours. A new key can always be made between two keys without touching
// any other child, so moving or inserting one child changes exactly one key.

#include <quenda/store_core/lseq.hpp>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quenda::store_core
