/*
 * Box gives value semantics to a node type that contains itself: a copy equals its source but owns
 * separate storage at both nesting levels checked, and a move leaves the source null.
 */
#include <quenda/store_core/box.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenda::store_core::Box;

struct Node {
    std::string text;
    std::vector<Box<Node>> children;
    friend bool operator==(const Node&, const Node&) = default;
};

TEST(Box, CopyIsDeepAndIndependent) {
    Box<Node> a(Node{"root", {Node{"child", {}}}});
    Box<Node> b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a->children[0].get(), b->children[0].get());

    b->children[0]->text = "changed";
    EXPECT_EQ(a->children[0]->text, "child");
    EXPECT_NE(a, b);

    a = b;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.get(), b.get());
}

TEST(Box, MovedFromHoldsNothingAndCanBeReassigned) {
    Box<Node> a(Node{"x", {}});
    Box<Node> b = std::move(a);
    EXPECT_EQ(b->text, "x");
    EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): the documented state
    // The target holds null here, so copy assignment cannot simply assign through its pointer.
    a = b;
    EXPECT_EQ(a, b);
}

}  // namespace
