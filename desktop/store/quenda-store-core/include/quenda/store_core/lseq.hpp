#pragma once

#include <compare>
#include <string>

namespace quenda::store_core {

// The ordering key of scenes and project sources. Keys compare as byte strings (a key that
// is a prefix of another sorts first); children with equal keys are ordered by id. Keys are
// read as any text, and every key made here holds only the characters '!' to '~'.
struct LSeq {
    std::string value;

    // The key of a first child: 'O' and three random characters.
    [[nodiscard]] static LSeq initial();

    // A key after this one, which this key then becomes; hands out increasing keys.
    LSeq advance();

    friend bool operator==(const LSeq&, const LSeq&) = default;
    friend std::strong_ordering operator<=>(const LSeq&, const LSeq&) = default;
};

}  // namespace quenda::store_core
