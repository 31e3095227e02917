#pragma once

// How every reducer dispatches a command: a table holding at most one case per command
// kind, found by the kind's index. A reducer names its context (what its cases read and
// where they write) and its case type; the kinds without a case get only what the reducer
// does for every command.

#include <quenda/store/store.hpp>

#include <array>

namespace quenda::store {

template <class Case>
class CaseTable {
public:
    // The case of `Kind`; a later one replaces an earlier one.
    template <class Kind>
    CaseTable& on(Case c) {
        cases_[Kind::kIndex] = c;
        return *this;
    }

    // The case of the command's kind, or null.
    [[nodiscard]] Case find(const GenericCommand& command) const { return cases_[command.kind.index()]; }

private:
    std::array<Case, CommandKind::kNames.size()> cases_{};
};

// The payload of the command kind a case was dispatched for.
template <class Kind>
[[nodiscard]] const Kind& payload_of(const GenericCommand& command) {
    return *command.kind.get_if<Kind>();
}

// What the case of a node reducer reads (the node as it was before the command, and the
// command), and the node's patch it writes to.
template <class Node, class Builder>
struct NodeCommand {
    const Node& node;
    const GenericCommand& command;
    Builder& builder;

    template <class Kind>
    [[nodiscard]] const Kind& payload() const {
        return payload_of<Kind>(command);
    }
};

}  // namespace quenda::store
