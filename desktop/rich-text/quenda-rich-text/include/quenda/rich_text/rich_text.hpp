#pragma once

// Scene scripts: sizes and positions of rich-text documents, and splitting, appending and
// trimming them.
//
// Every node but a text run takes one position for its opening and one for its closing; a
// text run takes one per character (Unicode scalar value). Within a sequence of nodes,
// position 0 is before the first node and each node advances the position by its size.
// The node types are the state model's (`RichText`, `BlockNode`, ...).

#include <quenda/base/error.hpp>
#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <vector>

namespace quenda::rich_text {

using store::BlockNode;
using store::BulletListNode;
using store::CodeBlockNode;
using store::HeadingNode;
using store::InlineNode;
using store::ListItemNode;
using store::OrderedListNode;
using store::ParagraphNode;
using store::QuoteNode;
using store::RichText;
using store::Selection;
using store::TextNode;

// ---------------------------------------------------------------- sizes and positions

[[nodiscard]] std::uint64_t size(const TextNode& run);
[[nodiscard]] std::uint64_t size(const InlineNode& node);
[[nodiscard]] std::uint64_t size(const BlockNode& block);
[[nodiscard]] std::uint64_t size(const ListItemNode& item);

// The place after the last character of a document ending in a paragraph, else after the
// last block's closing; 0 for a document without blocks.
[[nodiscard]] std::uint64_t end_position(const RichText& document);

// ---------------------------------------------------------------- split and append

// Splits the document at a position: the document keeps the head (its selection becomes
// absent) and the tail is returned with the selection {0, 0}; the edges the split makes
// are trimmed. A position past the end fails ("Failed to split rich text at position: ")
// and leaves the document unchanged.
[[nodiscard]] base::Result<RichText> split(RichText& document, std::uint64_t position);

// Adds copies of the other document's blocks at the end and puts the selection just
// inside the first appended block (at the old end when nothing was appended).
void append(RichText& document, const RichText& other);

// Each keeps the part before the position (relative to the node's start) and returns the
// part after it. Blocks: position 0 keeps the block whole and splits off an empty one of
// the same kind. Text runs: an offset in characters, at most the run's size.
[[nodiscard]] BlockNode split(BlockNode& block, std::uint64_t position);
[[nodiscard]] ParagraphNode split(ParagraphNode& block, std::uint64_t position);
[[nodiscard]] HeadingNode split(HeadingNode& block, std::uint64_t position);
[[nodiscard]] CodeBlockNode split(CodeBlockNode& block, std::uint64_t position);
[[nodiscard]] std::vector<BlockNode> split(QuoteNode& quote, std::uint64_t position);
[[nodiscard]] std::vector<BlockNode> split(ListItemNode& item, std::uint64_t position);
[[nodiscard]] BulletListNode split(BulletListNode& list, std::uint64_t position);
[[nodiscard]] OrderedListNode split(OrderedListNode& list, std::uint64_t position);
[[nodiscard]] TextNode split(TextNode& run, std::uint64_t offset);

// ---------------------------------------------------------------- trimming

// Remove white space and emptied nodes at one edge: runs lose leading (or trailing) white
// space and go when empty or without text; blocks and items are trimmed at the same edge
// and go when left without children. Only that edge is touched.
void trim_start(RichText& document);
void trim_end(RichText& document);
void trim_start(BlockNode& block);
void trim_end(BlockNode& block);
void trim_start(ListItemNode& item);
void trim_end(ListItemNode& item);
void trim_start(std::vector<BlockNode>& blocks);
void trim_end(std::vector<BlockNode>& blocks);
void trim_start(std::vector<InlineNode>& runs);
void trim_end(std::vector<InlineNode>& runs);
void trim_start(std::vector<TextNode>& runs);  // a code block's runs
void trim_end(std::vector<TextNode>& runs);
void trim_start(std::vector<ListItemNode>& items);
void trim_end(std::vector<ListItemNode>& items);

// Whether a block still holds children (runs, blocks or items).
[[nodiscard]] bool has_children(const BlockNode& block);

}  // namespace quenda::rich_text
