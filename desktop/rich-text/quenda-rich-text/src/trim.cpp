/*
 * Cuts white space from one edge of rich text and drops the nodes this leaves empty. The public
 * overloads pick an edge and pass their content to one recursive walk. In that walk trim_sequence
 * hands the outermost node to trim_node, which trims it in place, children first, and answers
 * whether anything is left. An emptied node goes and the next is tried; the first that still holds
 * something ends the walk.
 */
#include <quenda/rich_text/rich_text.hpp>

#include "text.hpp"

#include <string>
#include <variant>

namespace quenda::rich_text {

namespace {

enum class Edge { Start, End };

// Trims the node at one edge; true when it still holds something and the walk stops.
bool trim_run(TextNode& run, Edge edge) {
    // Absent text counts as empty, so the run is removed.
    if (!run.text) return false;
    const std::string_view kept =
        edge == Edge::Start ? text::trim_white_space_start(*run.text) : text::trim_white_space_end(*run.text);
    if (kept.size() != run.text->size()) *run.text = std::string(kept);
    return !run.text->empty();
}

bool trim_node(InlineNode& node, Edge edge) { return trim_run(std::get<TextNode>(node.value), edge); }
bool trim_node(TextNode& run, Edge edge) { return trim_run(run, edge); }

// Declared early because blocks, items and sequences call each other in a cycle, and trim_sequence
// needs the trim_node overloads declared above it.
void trim_block(BlockNode& block, Edge edge);

bool trim_node(BlockNode& block, Edge edge) {
    trim_block(block, edge);
    return has_children(block);
}

void trim_item(ListItemNode& item, Edge edge);

bool trim_node(ListItemNode& item, Edge edge) {
    trim_item(item, edge);
    return !item.content.empty();
}

// Walks from the edge inwards, removing emptied nodes, until one still holds something.
template <class Node>
void trim_sequence(std::vector<Node>& nodes, Edge edge) {
    if (edge == Edge::Start) {
        // Counts first and erases once, so the kept nodes shift a single time: runs "  " and " x "
        // give removed = 1 and leave "x ".
        std::size_t removed = 0;
        while (removed < nodes.size() && !trim_node(nodes[removed], edge)) ++removed;
        nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(removed));
    } else {
        while (!nodes.empty() && !trim_node(nodes.back(), edge)) nodes.pop_back();
    }
}

void trim_block(BlockNode& block, Edge edge) {
    std::visit([edge](auto& b) { trim_sequence(b.content, edge); }, block.value);
}

void trim_item(ListItemNode& item, Edge edge) { trim_sequence(item.content, edge); }

}  // namespace

void trim_start(RichText& document) { trim_sequence(document.content, Edge::Start); }
void trim_end(RichText& document) { trim_sequence(document.content, Edge::End); }
// The block itself stays even when its content ends up empty; only a walk over the sequence
// holding it removes it.
void trim_start(BlockNode& block) { trim_block(block, Edge::Start); }
void trim_end(BlockNode& block) { trim_block(block, Edge::End); }
void trim_start(ListItemNode& item) { trim_item(item, Edge::Start); }
void trim_end(ListItemNode& item) { trim_item(item, Edge::End); }
void trim_start(std::vector<BlockNode>& blocks) { trim_sequence(blocks, Edge::Start); }
void trim_end(std::vector<BlockNode>& blocks) { trim_sequence(blocks, Edge::End); }
void trim_start(std::vector<InlineNode>& runs) { trim_sequence(runs, Edge::Start); }
void trim_end(std::vector<InlineNode>& runs) { trim_sequence(runs, Edge::End); }
void trim_start(std::vector<TextNode>& runs) { trim_sequence(runs, Edge::Start); }
void trim_end(std::vector<TextNode>& runs) { trim_sequence(runs, Edge::End); }
void trim_start(std::vector<ListItemNode>& items) { trim_sequence(items, Edge::Start); }
void trim_end(std::vector<ListItemNode>& items) { trim_sequence(items, Edge::End); }

}  // namespace quenda::rich_text
