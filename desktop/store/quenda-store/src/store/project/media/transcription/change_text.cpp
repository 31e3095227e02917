/*
 * Replaces the tokens inside a tick range by the words of a new text and returns a rebuilt
 * transcription. One pass sorts tokens into kept and removed and notes where the first removed one
 * stood; the new words are then timed from the removed tokens and inserted there.
 */
#include "transcription.hpp"

#include <quenda/time/ticks.hpp>

#include <optional>

namespace quenda::store::project {

base::Result<Transcription> change_text(const TextChange& change) {
    using time::seconds_to_ticks;
    Transcription out;
    out.segments.reserve(change.transcription.segments.size());
    std::vector<TranscriptionToken> removed;
    std::optional<std::pair<std::size_t, std::size_t>> injection;  // segment, token index
    for (const TranscriptionSegment& segment : change.transcription.segments) {
        TranscriptionSegment kept;
        for (const TranscriptionToken& token : segment.tokens) {
            // Both bounds are inclusive, and a token that only overlaps the range is kept.
            const bool inside =
                seconds_to_ticks(token.start) >= change.start && seconds_to_ticks(token.end) <= change.end;
            if (!inside) {
                kept.tokens.push_back(token);
                continue;
            }
            // Both numbers index the output: with A and B kept and C removed, the token index is
            // 2.
            if (!injection) injection = std::pair{out.segments.size(), kept.tokens.size()};
            removed.push_back(token);
        }
        // Pushed even when emptied, so segment indices stay aligned with the source.
        out.segments.push_back(std::move(kept));
    }
    if (!injection) return base::fail("Unable to find transcription injection point");

    const auto words = split_words(change.text);
    const std::size_t m = words.size();
    std::vector<TranscriptionToken> fresh;
    fresh.reserve(m);
    // Equal counts keep the old timing word by word.
    if (m == removed.size()) {
        for (std::size_t k = 0; k < m; ++k) fresh.push_back({std::string(words[k]), removed[k].start, removed[k].end});
    } else if (m > 0) {
        const double t0 = removed.front().start;
        const double t1 = removed.back().end;
        // Three words over 1.0 to 2.5 seconds get 0.5 each. With no words the range is simply
        // deleted.
        const double step = (t1 - t0) / static_cast<double>(m);
        for (std::size_t k = 0; k < m; ++k) {
            const double start = static_cast<double>(k) * step + t0;
            fresh.push_back({std::string(words[k]), start, step + start});
        }
    }
    auto& tokens = out.segments[injection->first].tokens;
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(injection->second), fresh.begin(), fresh.end());
    return out;
}

}  // namespace quenda::store::project
