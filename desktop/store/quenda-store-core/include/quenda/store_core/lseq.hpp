#pragma once

#include <compare>
#include <string>

namespace quenda::store_core {

// The ordering key of scenes and project sources: a text of the characters '!' to '~'.
// Keys compare as byte strings (a key that is a prefix of another sorts first). The keys
// are made and split by the store engine; the model only stores, copies and compares them.
struct LSeq {
    std::string value;

    friend bool operator==(const LSeq&, const LSeq&) = default;
    friend std::strong_ordering operator<=>(const LSeq&, const LSeq&) = default;
};

}  // namespace quenda::store_core
