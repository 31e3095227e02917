#include <quenda/store/model/model.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenda::store;

TEST(ApplyPatch, Smoke) {
    Project p;
    ProjectPatch patch;
    patch.name = "x";
    auto inv = p.apply_patch(patch);
    ASSERT_TRUE(inv);
    EXPECT_EQ(p.name, "x");
}

}  // namespace
