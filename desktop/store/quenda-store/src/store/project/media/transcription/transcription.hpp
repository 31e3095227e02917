#pragma once

// Rewriting transcripts: sharing a new text out among stretches of media by their
// durations, and replacing the tokens of one stretch by the words of its share.

#include <quenda/base/error.hpp>
#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::store::project {

// The words of a text: split at Unicode white space, empty pieces dropped.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// One piece of the text per duration, each with a share of the words in proportion to its
// duration. One duration takes the whole text unchanged.
[[nodiscard]] base::Result<std::vector<std::string>> weighted_split(std::string_view text,
                                                                    std::span<const double> durations);

// New words for the tokens that lie wholly inside [start, end] of the media's timeline.
struct TextChange {
    std::string text;
    const Transcription& transcription;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The transcription with the change made; the given one is not changed.
[[nodiscard]] base::Result<Transcription> change_text(const TextChange& change);

}  // namespace quenda::store::project
