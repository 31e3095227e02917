#include <quenda/rich_text/rich_text.hpp>

#include "text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <utility>
#include <variant>

namespace quenda::rich_text {

namespace {

// The child that holds `position`: the first whose end (the sizes before it plus its own)
// is at least the position, so a boundary belongs to the earlier child. `before` receives
// the sizes of the children before it.
template <class Node>
std::optional<std::size_t> child_at(const std::vector<Node>& nodes, std::uint64_t position, std::uint64_t& before) {
    std::uint64_t passed = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::uint64_t end = passed + size(nodes[i]);
        if (end >= position) {
            before = passed;
            return i;
        }
        passed = end;
    }
    return std::nullopt;
}

// Moves the children after index j to the end of `tail`.
template <class Node>
void move_after(std::vector<Node>& nodes, std::size_t j, std::vector<Node>& tail) {
    tail.insert(tail.end(), std::make_move_iterator(nodes.begin() + static_cast<std::ptrdiff_t>(j + 1)),
                std::make_move_iterator(nodes.end()));
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(j + 1), nodes.end());
}

TextNode& run_of(InlineNode& node) { return std::get<TextNode>(node.value); }
TextNode& run_of(TextNode& node) { return node; }

// The runs of a paragraph, heading or code block split at q; no trimming at this level.
template <class Run>
std::vector<Run> split_runs(std::vector<Run>& runs, std::uint64_t q) {
    std::vector<Run> tail;
    std::uint64_t before = 0;
    const auto j = child_at(runs, q, before);
    if (!j) return tail;
    tail.emplace_back(split(run_of(runs[*j]), q - before));
    move_after(runs, *j, tail);
    return tail;
}

// The blocks of a quote or list item split at q, each side trimmed at the new edge.
std::vector<BlockNode> split_blocks(std::vector<BlockNode>& blocks, std::uint64_t q) {
    std::vector<BlockNode> tail;
    std::uint64_t before = 0;
    const auto j = child_at(blocks, q, before);
    if (!j) return tail;
    tail.push_back(split(blocks[*j], q - before));
    move_after(blocks, *j, tail);
    trim_end(blocks);
    trim_start(tail);
    return tail;
}

std::vector<ListItemNode> split_items(std::vector<ListItemNode>& items, std::uint64_t q) {
    std::vector<ListItemNode> tail;
    std::uint64_t before = 0;
    const auto j = child_at(items, q, before);
    if (!j) return tail;
    ListItemNode rest;
    // q - before == 0 is the place before the item's opening: the item stays whole.
    if (q - before > 0) rest.content = split(items[*j], q - before - 1);
    tail.push_back(std::move(rest));
    move_after(items, *j, tail);
    trim_end(items);
    trim_start(tail);
    return tail;
}

// An empty block of the same kind (a heading keeps its level, an ordered list its start).
BlockNode empty_like(const BlockNode& block) {
    return std::visit(
        [](const auto& b) -> BlockNode {
            using B = std::decay_t<decltype(b)>;
            B empty{};
            if constexpr (std::is_same_v<B, HeadingNode>) empty.level = b.level;
            if constexpr (std::is_same_v<B, OrderedListNode>) empty.start = b.start;
            return BlockNode(std::move(empty));
        },
        block.value);
}

}  // namespace

TextNode split(TextNode& run, std::uint64_t offset) {
    TextNode rest{std::nullopt, run.bold, run.italic, run.code, run.strike};
    if (!run.text) return rest;
    const std::size_t at = text::byte_offset(*run.text, offset);
    rest.text = run.text->substr(at);
    run.text->erase(at);
    return rest;
}

ParagraphNode split(ParagraphNode& block, std::uint64_t position) {
    return ParagraphNode{split_runs(block.content, position)};
}

HeadingNode split(HeadingNode& block, std::uint64_t position) {
    return HeadingNode{block.level, split_runs(block.content, position)};
}

CodeBlockNode split(CodeBlockNode& block, std::uint64_t position) {
    return CodeBlockNode{split_runs(block.content, position)};
}

std::vector<BlockNode> split(QuoteNode& quote, std::uint64_t position) { return split_blocks(quote.content, position); }

std::vector<BlockNode> split(ListItemNode& item, std::uint64_t position) {
    return split_blocks(item.content, position);
}

BulletListNode split(BulletListNode& list, std::uint64_t position) {
    return BulletListNode{split_items(list.content, position)};
}

OrderedListNode split(OrderedListNode& list, std::uint64_t position) {
    return OrderedListNode{list.start, split_items(list.content, position)};
}

BlockNode split(BlockNode& block, std::uint64_t position) {
    if (position == 0) return empty_like(block);
    const std::uint64_t inner = position - 1;  // inside the block's opening
    return std::visit(
        [inner](auto& b) -> BlockNode {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, QuoteNode>) {
                return BlockNode(QuoteNode{split(b, inner)});
            } else {
                return BlockNode(split(b, inner));
            }
        },
        block.value);
}

base::Result<RichText> split(RichText& document, std::uint64_t position) {
    std::uint64_t before = 0;
    const auto i = child_at(document.content, position, before);
    if (!i) return base::fail(fmt::format("Failed to split rich text at position: {}", position));

    RichText tail;
    tail.content.push_back(split(document.content[*i], position - before));
    move_after(document.content, *i, tail.content);
    document.selection.reset();
    trim_end(document);
    tail.selection = Selection{0, 0};
    trim_start(tail);
    return tail;
}

}  // namespace quenda::rich_text
