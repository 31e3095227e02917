// Builder-shaped patches applied to random nodes of every type, then their inverses: the
// node comes back exactly, and the inverse of the inverse redoes the patch.

#include "node_list.hpp"
#include "random_model.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace quenda::json::detail;
using quenda::json::FieldDesc;
using model_test::Random;

// Finds a patch member by its key, which is how the generators below get from a node's field to
// the patch members that change it. A field "x" is matched by "x" for replacing it whole, a map
// also by "x_minsert" and "x_mremove", and a list by "x_linsert", "x_lremove" and "x_lappend". The
// result points into the patch's description, and nullptr means there is no such key. Callers
// dereference it at once, so a node type whose patch does not follow this naming cannot go through
// these tests.
const FieldDesc* patch_field(const DescView& patch, const std::string& key) {
    for (std::size_t i = 0; i < patch.field_count; ++i)
        if (patch.fields[i].key == key) return &patch.fields[i];
    return nullptr;
}

// The patch member must be an optional: emplace makes it present and hands back the storage of the
// inner value, which is then filled at random.
void set_whole(Random& r, const FieldDesc& f, void* patch) {
    const auto* o = static_cast<const OptionalOps*>(f.ops->container);
    r.fill(f.ops->inner, o->emplace(f.at(patch)), 1);
}

// What a builder records (whole values, map inserts and removals), plus any mix of the
// list operations on one list: the rules undo all of these exactly, also an id that one
// patch both inserts and removes, and removals followed by appends.
void builder_shaped(Random& r, const DescView& node_desc, void* node, const DescView& patch_desc, void* patch) {
    for (std::size_t i = 0; i < node_desc.field_count; ++i) {
        const FieldDesc& nf = node_desc.fields[i];
        const std::string key(nf.key);
        if (nf.ops->kind == Kind::Map) {
            const auto* m = static_cast<const MapOps*>(nf.ops->container);
            const void* map = nf.at(node);
            // 0 leaves the map alone, 1 replaces it whole and 2 changes single entries, so one
            // patch never does both to the same map.
            const int mode = static_cast<int>(r.below(3));
            if (mode == 1) set_whole(r, *patch_field(patch_desc, key), patch);
            if (mode != 2) continue;
            const FieldDesc& ins = *patch_field(patch_desc, key + "_minsert");
            const FieldDesc& rem = *patch_field(patch_desc, key + "_mremove");
            std::set<std::string> inserted;
            std::set<std::string> removed;
            std::vector<std::string> held;
            for (std::size_t k = 0; k < m->size(map); ++k) held.push_back(*m->key_at(map, k));
            for (std::size_t k = r.below(4); k > 0; --k) {
                // Half of the draws reuse a held id, so an insert may replace an entry as well as
                // add one. Testing for an empty map first keeps the random index from being drawn
                // out of nothing.
                std::string id = !held.empty() && r.chance(50) ? held[r.below(held.size())] : "new" + r.id();
                // An id drawn twice is skipped, so a patch can hold fewer inserts than were drawn.
                if (!inserted.insert(id).second) continue;
                r.fill(nf.ops->inner, static_cast<const MapOps*>(ins.ops->container)->slot(ins.at(patch), std::move(id)),
                       1);
            }
            // Adding the inserted ids to the candidates is what lets one patch insert and remove
            // the same id; the "absent" ids below cover removing something the map never had.
            std::vector<std::string> candidates = held;
            candidates.insert(candidates.end(), inserted.begin(), inserted.end());
            for (std::size_t k = r.below(4); k > 0; --k) {
                std::string id = !candidates.empty() && r.chance(70) ? candidates[r.below(candidates.size())]
                                                                     : "absent" + r.id();
                if (!removed.insert(id).second) continue;
                *static_cast<std::string*>(static_cast<const ListOps*>(rem.ops->container)->push(rem.at(patch))) = id;
            }
        } else if (nf.ops->kind == Kind::List) {
            // n follows the length the list will have while the patch is applied, as later indices
            // depend on earlier operations.
            std::size_t n = static_cast<const ListOps*>(nf.ops->container)->size(nf.at(node));
            const int mode = static_cast<int>(r.below(3));
            if (mode == 1) set_whole(r, *patch_field(patch_desc, key), patch);
            if (mode != 2) continue;
            if (r.chance(50)) {  // inserts, each at a position of the list as it then is
                const FieldDesc& f = *patch_field(patch_desc, key + "_linsert");
                const auto* l = static_cast<const ListOps*>(f.ops->container);
                for (std::size_t k = r.below(4); k > 0; --k) {
                    void* pair = l->push(f.at(patch));
                    const auto* po = static_cast<const PairOps*>(f.ops->inner->container);
                    *static_cast<std::uint32_t*>(po->first(pair)) = static_cast<std::uint32_t>(r.below(n + 1));
                    r.fill(f.ops->inner->inner2, po->second(pair), 1);
                    ++n;
                }
            }
            if (r.chance(50) && n > 0) {  // removals, valid when taken last listed first
                const FieldDesc& f = *patch_field(patch_desc, key + "_lremove");
                std::vector<std::uint32_t> indices;
                // Each index is drawn for the list as shortened by the ones before it, and the
                // order is then reversed for storing. With n = 3, drawing 2 and then 0 is stored
                // as [0, 2]: taking 2 first and 0 second fits, while going front to back would
                // look for index 2 in a list of two.
                for (std::size_t k = std::min<std::size_t>(r.below(4), n); k > 0; --k)
                    indices.push_back(static_cast<std::uint32_t>(r.below(n - indices.size())));
                auto& list = *static_cast<std::vector<std::uint32_t>*>(f.at(patch));
                list.assign(indices.rbegin(), indices.rend());
            }
            // Appends carry no index, so they need no bookkeeping in n and are possible on an
            // empty list too.
            if (r.chance(50)) r.fill(patch_field(patch_desc, key + "_lappend")->ops, patch_field(patch_desc, key + "_lappend")->at(patch), 1);
        } else if (r.chance(35)) {
            set_whole(r, *patch_field(patch_desc, key), patch);
        }
    }
}

template <class Node, class Patch>
void check(Random& r, int rounds) {
    const DescView& node_desc = *desc_of<Node>();
    const DescView& patch_desc = *desc_of<Patch>();
    for (int i = 0; i < rounds; ++i) {
        Node node = r.value<Node>();
        Patch patch{};
        builder_shaped(r, node_desc, &node, patch_desc, &patch);
        const Node before = node;
        auto inverse = node.apply_patch(patch);
        ASSERT_TRUE(inverse) << inverse.error().message() << "\n" << quenda::json::debug_text(patch);
        const Node after = node;
        auto redo = node.apply_patch(*inverse);
        ASSERT_TRUE(redo) << redo.error().message();
        ASSERT_EQ(node, before) << "patch: " << quenda::json::debug_text(patch)
                                << "\ninverse: " << quenda::json::debug_text(*inverse);
        ASSERT_TRUE(node.apply_patch(*redo));
        ASSERT_EQ(node, after) << "the inverse of the inverse redoes the patch";
    }
}

// Any patch at all, as another process may send it: random values in every member, list
// indices near the lists' lengths so that some are in range and some one or two past it.
template <class Node, class Patch>
void hostile(Random& r, int rounds, int& applied, int& refused) {
    const DescView& node_desc = *desc_of<Node>();
    const DescView& patch_desc = *desc_of<Patch>();
    for (int i = 0; i < rounds; ++i) {
        Node node = r.value<Node>();
        Patch patch = r.value<Patch>();
        for (std::size_t f = 0; f < node_desc.field_count; ++f) {
            const FieldDesc& nf = node_desc.fields[f];
            if (nf.ops->kind != Kind::List) continue;
            const std::size_t n = static_cast<const ListOps*>(nf.ops->container)->size(nf.at(&node));
            const std::string key(nf.key);
            const FieldDesc& ins = *patch_field(patch_desc, key + "_linsert");
            const auto* il = static_cast<const ListOps*>(ins.ops->container);
            const auto* po = static_cast<const PairOps*>(ins.ops->inner->container);
            for (std::size_t k = 0; k < il->size(ins.at(&patch)); ++k) {
                // The k-th insert fits up to index n + k if the earlier ones went in; the draw
                // reaches n + k + 1, one too far. The cast is needed because at() returns a const
                // pointer, though the patch itself is not const.
                void* pair = const_cast<void*>(il->at(ins.at(&patch), k));
                *static_cast<std::uint32_t*>(po->first(pair)) = static_cast<std::uint32_t>(r.below(n + k + 2));
            }
            auto& removes = *static_cast<std::vector<std::uint32_t>*>(patch_field(patch_desc, key + "_lremove")->at(&patch));
            for (auto& index : removes) index = static_cast<std::uint32_t>(r.below(n + 2));
        }
        const Node before = node;
        auto inverse = node.apply_patch(patch);
        if (!inverse) {
            ++refused;
            // Comparing the whole node catches a patch that was refused halfway, after some of its
            // fields had already been written.
            ASSERT_EQ(node, before) << "a refused patch changes nothing: " << quenda::json::debug_text(patch);
            continue;
        }
        ++applied;
        // The inverse of a patch that mixes list operations need not fit; it is applied or
        // refused like any other patch, and never reaches outside a list.
        const Node after = node;
        if (!node.apply_patch(*inverse)) {
            ASSERT_EQ(node, after);
        }
    }
}

TEST(RandomPatches, AnyPatchIsAppliedWholeOrRefusedUntouched) {
    Random r(77);
    int applied = 0;
    int refused = 0;
    // The first argument is ignored; the second serves for its type alone, which names the Node
    // and Patch to test.
    model_test::for_each_node([&](auto, auto types) {
        using T = decltype(types);
        SCOPED_TRACE(std::string(desc_of<typename T::Node>()->name));
        hostile<typename T::Node, typename T::Patch>(r, 60, applied, refused);
    });
    // Without these two checks the test could pass while exercising just one of the outcomes, for
    // example if the random indices stopped ever going out of range.
    EXPECT_GT(applied, 0);
    EXPECT_GT(refused, 0);
}

TEST(RandomPatches, InverseRestoresEveryNodeType) {
    // One generator with a fixed seed serves all types in turn, so adding a type or drawing one
    // more value changes the cases of those that follow.
    Random r(20240611);
    model_test::for_each_node([&](auto, auto types) {
        using T = decltype(types);
        // The same assertions in check run for each type, so this trace is what tells which type
        // failed.
        SCOPED_TRACE(std::string(desc_of<typename T::Node>()->name));
        check<typename T::Node, typename T::Patch>(r, 150);
    });
}

}  // namespace
