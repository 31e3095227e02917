/*
 * Applies patch operations to lists, maps and whole values, and checks both the result and the
 * inverse recorded on the way; the list and map round trips then run that inverse to get the
 * starting value back. Order matters: list inserts come first, then removals, then appends, and
 * map inserts come before map removals. The last tests cover sorting records by sequence key and
 * the byte order of those keys.
 */
#include <quenda/store_core/lseq.hpp>
#include <quenda/store_core/patch_ops.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store_core;
using Strings = std::vector<std::string>;

// The list rules on their own: each case applies one kind of list operation, checks the
// list and the recorded inverse, then applies the inverse and gets the list back.
struct ListCase {
    const char* name;
    Strings before;
    ListInsert<std::string> linsert;
    IndexList lremove;
    Strings lappend;
    Strings after;
    ListInsert<std::string> inverse_linsert;
    IndexList inverse_lremove;
};

void apply_all(Strings& list, const ListInsert<std::string>& ins, const IndexList& rem, const Strings& app,
               ListInsert<std::string>& inv_ins, IndexList& inv_rem) {
    // A failed ASSERT leaves only this helper, so the caller still goes on to its own comparisons.
    ASSERT_TRUE(check_list_ops("l", list.size(), ins, rem));
    apply_list_insert(list, ins, inv_rem);
    apply_list_remove(list, rem, inv_ins);
    // Appended indices are recorded as they will stand once the inverse has put the removed
    // elements back, hence the size of inv_ins. Removing 0 from a, b and appending x leaves x at
    // 1; with one element to restore, 2 is recorded.
    apply_list_append(list, app, inv_ins.size(), inv_rem);
}

TEST(ListOps, InverseRules) {
    // Removals run from the last listed to the first, each on the list as it then stands: {2, 0}
    // on a, b, c, d takes a, then d, which has moved to index 2. The inverse keeps the listed
    // order, so its inserts undo the latest removal first.
    const std::vector<ListCase> cases = {
        {"remove one", {"a", "b", "c"}, {}, {1}, {}, {"a", "c"}, {{1, "b"}}, {}},
        {"remove two, last listed first", {"a", "b", "c", "d"}, {}, {0, 2}, {}, {"b", "d"}, {{0, "a"}, {2, "c"}}, {}},
        {"remove listed high to low", {"a", "b", "c", "d"}, {}, {2, 0}, {}, {"b", "c"}, {{2, "d"}, {0, "a"}}, {}},
        {"insert at the length appends", {"a", "b", "c"}, {{3, "x"}}, {}, {}, {"a", "b", "c", "x"}, {}, {3}},
        {"inserts in list order", {"a", "b"}, {{0, "x"}, {2, "y"}}, {}, {}, {"x", "a", "y", "b"}, {}, {0, 2}},
        {"append two", {"a", "b"}, {}, {}, {"x", "y"}, {"a", "b", "x", "y"}, {}, {2, 3}},
        {"append to empty", {}, {}, {}, {"x"}, {"x"}, {}, {0}},
        // The inverse puts removed elements back before it takes appended ones out.
        {"remove then append", {"a", "b"}, {}, {0}, {"x"}, {"b", "x"}, {{0, "a"}}, {2}},
        {"insert, remove and append", {"a", "b"}, {{0, "x"}}, {1}, {"y"}, {"x", "b", "y"}, {{1, "a"}}, {0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Strings list = c.before;
        ListInsert<std::string> inv_ins;
        IndexList inv_rem;
        apply_all(list, c.linsert, c.lremove, c.lappend, inv_ins, inv_rem);
        EXPECT_EQ(list, c.after);
        EXPECT_EQ(inv_ins, c.inverse_linsert);
        EXPECT_EQ(inv_rem, c.inverse_lremove);

        ListInsert<std::string> back_ins;
        IndexList back_rem;
        apply_all(list, inv_ins, inv_rem, {}, back_ins, back_rem);
        EXPECT_EQ(list, c.before);
    }
}

TEST(ListOps, OutOfRangeIndicesAreRefusedBeforeUse) {
    struct Case {
        const char* name;
        std::size_t length;
        ListInsert<int> linsert;
        IndexList lremove;
        const char* error;  // nullptr: accepted
    };
    // An insert index may equal the current length, a removal index must be below it. The message
    // gives the length at the failing step, not the starting one: after {1, 1} has removed one of
    // two elements, it reports length 1.
    const std::vector<Case> cases = {
        {"insert at length", 2, {{2, 0}}, {}, nullptr},
        {"insert past length", 2, {{3, 0}}, {}, "Patch list index out of range: l_linsert index 3 for a list of length 2"},
        {"second insert sees the first", 0, {{0, 0}, {1, 0}}, {}, nullptr},
        {"remove last", 2, {}, {1}, nullptr},
        {"remove at length", 2, {}, {2}, "Patch list index out of range: l_lremove index 2 for a list of length 2"},
        // Removals run last listed first: [0, 1] on two elements removes 1, then 0.
        {"removals shrink in reverse order", 2, {}, {0, 1}, nullptr},
        {"the same index twice runs out", 2, {}, {1, 1}, "Patch list index out of range: l_lremove index 1 for a list of length 1"},
        {"removals count the inserts", 1, {{1, 0}}, {}, nullptr},
        {"removal after an insert", 1, {{1, 0}}, {1}, nullptr},
        {"empty list", 0, {}, {0}, "Patch list index out of range: l_lremove index 0 for a list of length 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto st = check_list_ops("l", c.length, c.linsert, c.lremove);
        if (c.error == nullptr) {
            EXPECT_TRUE(st);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

TEST(MapOps, InsertAndRemoveRecordTheirUndoing) {
    Map<int> map{{"a", 1}, {"b", 2}};
    Map<int> inv_ins;
    IdList inv_rem;
    // The id b exists, so its old value 2 is saved in inv_ins; c is new, so its id goes to
    // inv_rem.
    apply_map_insert(map, Map<int>{{"b", 20}, {"c", 30}}, inv_ins, inv_rem);
    EXPECT_EQ(map.keys(), (IdList{"a", "b", "c"}));
    EXPECT_EQ(map.at("b"), 20);
    EXPECT_EQ(inv_ins, (Map<int>{{"b", 2}}));
    EXPECT_EQ(inv_rem, IdList{"c"});

    // An unknown or repeated id is skipped without a record. The removed value joins what the
    // insert step already saved in inv_ins.
    apply_map_remove(map, IdList{"a", "zz", "a"}, inv_ins);
    EXPECT_EQ(map.keys(), (IdList{"b", "c"}));
    EXPECT_EQ(inv_ins, (Map<int>{{"b", 2}, {"a", 1}}));

    // The inverse: inserts first, then removals.
    Map<int> back_ins;
    IdList back_rem;
    apply_map_insert(map, inv_ins, back_ins, back_rem);
    apply_map_remove(map, inv_rem, back_ins);
    EXPECT_EQ(map, (Map<int>{{"a", 1}, {"b", 2}}));
}

// One patch may insert and remove the same id (a source both listed and removed): the
// inverse must bring back the record from before the patch, not the one it inserted.
TEST(MapOps, InsertAndRemoveOfTheSameIdInOnePatch) {
    const Map<int> before{{"a", 1}, {"b", 2}};
    Map<int> map = before;
    Map<int> inv_ins;
    IdList inv_rem;
    apply_map_insert(map, Map<int>{{"a", 10}, {"n", 5}}, inv_ins, inv_rem);
    // The insert step has already saved a = 1, so removing a must not overwrite that with 10. The
    // id n is in inv_rem, and since the inverse removes last, n stays out of the restored map.
    apply_map_remove(map, IdList{"a", "n"}, inv_ins);
    EXPECT_EQ(map, (Map<int>{{"b", 2}}));
    EXPECT_EQ(inv_ins.at("a"), 1);

    Map<int> back_ins;
    IdList back_rem;
    apply_map_insert(map, inv_ins, back_ins, back_rem);
    apply_map_remove(map, inv_rem, back_ins);
    EXPECT_EQ(map, before);
}

TEST(WholeValue, RecordsTheOldValueEvenWhenEqual) {
    int field = 3;
    std::optional<int> inverse;
    apply_set(field, std::optional<int>(3), inverse);
    EXPECT_EQ(inverse, 3);

    std::optional<std::string> clearable = "x";
    Clearable<std::string> inv;
    // A Clearable has two layers: an empty outer one means no change, a present outer one holding
    // nothing means clear. The inner optional is therefore spelled out here; a bare Clearable
    // would leave the field alone.
    apply_set(clearable, Clearable<std::string>(std::optional<std::string>()), inv);
    EXPECT_EQ(clearable, std::nullopt);
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(*inv, std::optional<std::string>("x"));

    Clearable<std::string> inv2;
    apply_set(clearable, Clearable<std::string>(std::optional<std::string>()), inv2);
    ASSERT_TRUE(inv2.has_value()) << "clearing an absent value still records a clear";
    EXPECT_FALSE(inv2->has_value());

    Clearable<std::string> unchanged;
    apply_set(clearable, Clearable<std::string>(), unchanged);
    EXPECT_FALSE(unchanged.has_value());
}

struct Keyed {
    std::string id;
    LSeq seq;
};

TEST(SortedBy, KeyAsBytesThenIdAsBytes) {
    // The map keys differ from the ids inside the records. Among the three records with key "O", B
    // comes first although it is stored under "5", so the record's own id breaks the tie.
    const Map<Keyed> map{{"1", {"b", {"O"}}}, {"2", {"a", {"O"}}}, {"3", {"c", {"N~"}}},
                         {"4", {"d", {"O!"}}}, {"5", {"B", {"O"}}}};
    std::vector<std::string> ids;
    for (const Keyed* k : sorted_by(map, &Keyed::seq)) ids.push_back(k->id);
    // "N~" < "O" < "O!" (a prefix sorts first); within "O", "B" < "a" < "b" by bytes.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "B", "a", "b", "d"}));
}

TEST(LSeqOrder, ComparesBytes) {
    EXPECT_LT(LSeq{"!"}, LSeq{"~"});
    EXPECT_LT(LSeq{"O"}, LSeq{"O!"});
    EXPECT_LT(LSeq{"Z"}, LSeq{"a"});
    EXPECT_EQ(LSeq{"abc"}, LSeq{"abc"});
}

}  // namespace
