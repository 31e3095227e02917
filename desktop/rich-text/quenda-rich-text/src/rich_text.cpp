/*
 * Measures documents bottom-up: a run counts its characters, each block or item adds two for its
 * edges to the sum of its children, and the end position and appending build on those sums,
 * recounted on every call.
 */
#include <quenda/rich_text/rich_text.hpp>

#include "text.hpp"

#include <variant>

namespace quenda::rich_text {

namespace {

template <class Node>
std::uint64_t sum(const std::vector<Node>& nodes) {
    std::uint64_t total = 0;
    for (const auto& n : nodes) total += size(n);
    return total;
}

}  // namespace

std::uint64_t size(const TextNode& run) { return run.text ? text::count_chars(*run.text) : 0; }

std::uint64_t size(const InlineNode& node) {
    return std::visit([](const TextNode& run) { return size(run); }, node.value);
}

std::uint64_t size(const BlockNode& block) {
    return 2 + std::visit([](const auto& b) { return sum(b.content); }, block.value);
}

std::uint64_t size(const ListItemNode& item) { return 2 + sum(item.content); }

std::uint64_t end_position(const RichText& document) {
    if (document.content.empty()) return 0;
    const std::uint64_t total = sum(document.content);
    // Steps back over the paragraph's closing: a lone paragraph "ab" has size 4, so the end is 3.
    return document.content.back().is<ParagraphNode>() ? total - 1 : total;
}

bool has_children(const BlockNode& block) {
    return std::visit([](const auto& b) { return !b.content.empty(); }, block.value);
}

void append(RichText& document, const RichText& other) {
    // Taken before the insert, which would otherwise count the new blocks too.
    const std::uint64_t before = sum(document.content);
    document.content.insert(document.content.end(), other.content.begin(), other.content.end());
    // The extra 1 passes the first new block's opening: after a size 4 document the selection is
    // 5.
    const std::uint64_t p = other.content.empty() ? before : before + 1;
    document.selection = Selection{p, p};
}

}  // namespace quenda::rich_text
