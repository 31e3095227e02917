#include <quenda/store_core/sequence.hpp>

#include <quenda/base/json_escape.hpp>
#include <quenda/log/log.hpp>

#include <random>

namespace quenda::store_core {

namespace {

constexpr unsigned char kFirst = '!';  // also the padding of the previous key
constexpr unsigned char kLast = '~';   // also the padding of the following key
constexpr unsigned char kTailLast = '}';
constexpr int kTailLength = 3;
constexpr std::string_view kTarget = "quenda_store_core::sequence";

bool in_alphabet(unsigned int c) { return c >= kFirst && c <= kLast; }

unsigned char at(std::string_view s, std::size_t i, unsigned char pad) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : pad;
}

}  // namespace

std::string lseq_midpoint(std::optional<std::string_view> previous, std::optional<std::string_view> following) {
    static constexpr char kFirstText[] = {static_cast<char>(kFirst), 0};
    static constexpr char kLastText[] = {static_cast<char>(kLast), 0};
    const std::string_view p = previous ? *previous : std::string_view(kFirstText, 1);
    const std::string_view n = following ? *following : std::string_view(kLastText, 1);
    const std::size_t length = std::max(p.size(), n.size());

    std::string out;
    out.reserve(length + 1);
    bool copied_all = true;  // the result so far is the padded previous key
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned int lo = at(p, i, kFirst);
        const unsigned int hi = at(n, i, kLast);
        if (hi > lo + 1) {
            unsigned int mid = lo + (hi - lo) / 2;
            if (!in_alphabet(mid)) {
                // Only for neighbours outside the alphabet: the middle of the part of
                // (lo, hi) that the alphabet covers, if it covers any.
                const unsigned int a = std::max(lo + 1, static_cast<unsigned int>(kFirst));
                const unsigned int b = std::min(hi - 1, static_cast<unsigned int>(kLast));
                mid = a <= b ? a + (b - a) / 2 : 0;
            }
            if (mid != 0) {
                out.push_back(static_cast<char>(mid));
                return out;
            }
        }
        if (!in_alphabet(lo)) {
            // No key of the alphabet can copy this byte: take the nearest character and
            // stop. Below the alphabet the key still sorts after the previous one.
            out.push_back(static_cast<char>(lo < kFirst ? kFirst : kLast));
            copied_all = false;
            break;
        }
        out.push_back(static_cast<char>(lo));
    }
    if (copied_all) out.push_back('O');
    return out;
}

LSeq lseq_between(const std::optional<LSeq>& previous, const std::optional<LSeq>& following) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<int> tail(kFirst, kTailLast);
    std::string key = lseq_midpoint(previous ? std::optional<std::string_view>(previous->value) : std::nullopt,
                                    following ? std::optional<std::string_view>(following->value) : std::nullopt);
    for (int i = 0; i < kTailLength; ++i) key.push_back(static_cast<char>(tail(generator)));
    return LSeq{std::move(key)};
}

namespace {

// `None`, or `Some("id")` with the id escaped, so a quote or a line break in an id cannot
// pass for the end of the line or a line of its own.
std::string debug_form(const std::optional<std::string>& id) {
    return id ? "Some(" + base::json_quote(*id) + ")" : std::string("None");
}

}  // namespace

namespace detail {

base::Error lseq_not_generated(const std::optional<std::string>& previous_id,
                               const std::optional<std::string>& following_id,
                               std::span<const std::string_view> ordered_ids) {
    if (log::enabled(log::Level::Warn, kTarget)) {
        QLOG_WARN(kTarget, "Unable to generate lseq for sequence, dumping items information:");
        QLOG_WARN(kTarget, " Previous ID: {}", debug_form(previous_id));
        QLOG_WARN(kTarget, " Following ID: {}", debug_form(following_id));
        QLOG_WARN(kTarget, " Items:");
        for (std::size_t i = 0; i < ordered_ids.size(); ++i) QLOG_WARN(kTarget, "  - {}: {}", i, ordered_ids[i]);
    }
    return base::Error("Unable to generate lseq for sequence");
}

}  // namespace detail

LSeq LSeq::initial() { return lseq_between(std::nullopt, std::nullopt); }

LSeq LSeq::advance() {
    LSeq next = lseq_between(*this, std::nullopt);
    value = next.value;
    return next;
}

}  // namespace quenda::store_core
