/*
 * Cuts a text into words and shares them out among durations in proportion. Each duration first
 * gets its rounded-down share, leftover words are handed out one at a time by a score, and the
 * words are then joined in order into one piece per duration.
 */
#include "transcription.hpp"

#include <quenda/base/utf8.hpp>

#include <cmath>
#include <limits>

namespace quenda::store::project {

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto seq = base::utf8_sequence(text.substr(i));
        // An invalid sequence counts as part of a word. The returned views point into `text`,
        // which must outlive them.
        if (seq.valid && base::is_white_space(seq.code_point)) {
            if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
            word_start = i + seq.length;
        }
        i += seq.length;
    }
    if (text.size() > word_start) words.push_back(text.substr(word_start));
    return words;
}

namespace {

std::uint64_t count_of(double share) {
    if (!(share > 0.0)) return 0;  // negative or NaN
    // The bound is 2^64; converting a double that large to a 64-bit integer is undefined, so it
    // saturates first.
    if (share >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(share);
}

}  // namespace

base::Result<std::vector<std::string>> weighted_split(std::string_view text, std::span<const double> durations) {
    const std::size_t n = durations.size();
    if (n == 0) return base::fail("No durations provided");
    // Returns before the total is checked, so a single duration of 0 is accepted.
    if (n == 1) return std::vector<std::string>{std::string(text)};
    double total = -0.0;
    for (const double d : durations) total += d;
    if (total == 0.0) return base::fail("Total duration is 0");

    const std::vector<std::string_view> words = split_words(text);
    const std::uint64_t word_count = words.size();
    std::vector<std::uint64_t> counts(n);
    for (std::size_t i = 0; i < n; ++i) {
        counts[i] = count_of(durations[i] / total * static_cast<double>(word_count));
    }
    std::uint64_t assigned = 0;
    for (const std::uint64_t c : counts) {
        assigned = c > std::numeric_limits<std::uint64_t>::max() - assigned ? std::numeric_limits<std::uint64_t>::max()
                                                                            : assigned + c;
    }
    // Below the word count the sum is exact, and each round adds one word to it.
    for (; assigned < word_count; ++assigned) {
        const double a = static_cast<double>(assigned);
        std::size_t chosen = 0;
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            // Durations {1, 1, 4} with 4 words start at {0, 0, 2}; the two rounds pick the first
            // and then the second, giving {1, 1, 2}. Ties go to the earlier duration.
            const double score = durations[i] / (total + 1.0) - static_cast<double>(counts[i]) / (a + 1.0);
            if (score > best) {
                best = score;
                chosen = i;
            }
        }
        ++counts[chosen];
    }

    // Counts that add up to more than the words (negative durations) take what is left.
    std::vector<std::string> pieces;
    pieces.reserve(n);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string piece;
        // Comparing with the words left avoids overflow in `at + counts[i]`.
        const std::uint64_t stop = counts[i] > word_count - at ? word_count : at + counts[i];
        for (; at < stop; ++at) {
            // Words are never empty, so an empty piece means its first word.
            if (!piece.empty()) piece += ' ';
            piece += words[at];
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace quenda::store::project
