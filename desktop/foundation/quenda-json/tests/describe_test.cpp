// The descriptor contract: what the generator emits compiles into the views the engine
// walks, with the names, keys, presences and variant kinds it was given.

#include "example_model.hpp"

#include <quenda/json/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace {

using quenda::json::Presence;
using quenda::json::VariantKind;
using quenda::json::detail::desc_view;
using quenda::json::detail::DescKind;
using quenda::json::detail::Kind;

TEST(Describe, RecordViewKeepsDeclarationOrderKeysAndPresence) {
    constexpr auto& v = desc_view<example::Clip>;
    static_assert(v.kind == DescKind::Record);
    static_assert(v.field_count == 11);
    EXPECT_EQ(v.name, "Clip");
    EXPECT_EQ(v.fields[0].key, "id");
    EXPECT_EQ(v.fields[0].presence, Presence::Required);
    EXPECT_EQ(v.fields[2].key, "name");
    EXPECT_EQ(v.fields[2].presence, Presence::Optional);  // inferred from std::optional
    EXPECT_EQ(v.fields[9].presence, Presence::Default);
    EXPECT_EQ(v.fields[0].ops->kind, Kind::String);
    EXPECT_EQ(v.fields[1].ops->kind, Kind::Described);
    EXPECT_EQ(v.fields[9].ops->kind, Kind::List);

    example::Clip clip;
    *static_cast<std::string*>(v.fields[0].at(&clip)) = "c1";
    EXPECT_EQ(clip.id, "c1");
}

TEST(Describe, EnumerationViewsCarryEncodingTagsAndAlternatives) {
    constexpr auto& status = desc_view<example::MediaStatus>;
    static_assert(status.kind == DescKind::Enum);
    EXPECT_EQ(status.encoding.tag, "kind");
    EXPECT_EQ(status.variant_count, 4);
    EXPECT_EQ(status.variants[2].kind, VariantKind::Struct);
    EXPECT_EQ(status.variants[0].ops, nullptr);
    ASSERT_NE(status.variants[2].ops, nullptr);
    EXPECT_EQ(status.variants[2].ops->desc()->enum_name, "MediaStatus");

    example::MediaStatus s;
    auto* payload = static_cast<example::MediaStatus::Recovering*>(status.emplace(&s, 2));
    payload->progress = 0.5;
    EXPECT_EQ(status.index(&s), 2u);
    EXPECT_EQ(std::get<2>(s.value).progress, 0.5);

    constexpr auto& block = desc_view<example::BlockNode>;
    EXPECT_EQ(block.variants[1].name, "Heading");
    EXPECT_EQ(block.variants[1].written, "heading");

    constexpr auto& sound = desc_view<example::CountdownSound>;
    example::CountdownSound cs{};
    sound.emplace(&cs, 1);
    EXPECT_EQ(cs, example::CountdownSound::Sticks);
}

TEST(Describe, PatchRecordsCarryTheirConstantTag) {
    constexpr auto& v = desc_view<example::ClipPatch>;
    EXPECT_EQ(v.tag_key, "__patch_kind");
    EXPECT_EQ(v.tag_value, "Clip");
    EXPECT_EQ(v.fields[0].presence, Presence::Patch);
    EXPECT_EQ(v.fields[0].ops->kind, Kind::Optional);
    EXPECT_EQ(v.fields[0].ops->inner->kind, Kind::Optional);
}

TEST(Describe, RecursiveTypesResolveThroughTheirOwnDescriptor) {
    constexpr auto& submenu = desc_view<example::MenuItem::Submenu>;
    const auto* items = submenu.fields[1].ops;
    ASSERT_EQ(items->kind, Kind::List);
    EXPECT_EQ(items->inner->desc(), &desc_view<example::MenuItem>);
}

// A moved-from box stays usable: read, compared, copied and assigned from as a default value.
TEST(Boxed, MovedFromBoxesStayUsable) {
    quenda::json::Boxed<std::string> a(std::string("x"));
    const quenda::json::Boxed<std::string> b(std::move(a));
    EXPECT_EQ(*b, "x");
    const quenda::json::Boxed<std::string> copy(a);  // NOLINT: use after move is the point
    EXPECT_EQ(*copy, "");
    quenda::json::Boxed<std::string> assigned(std::string("y"));
    assigned = a;
    EXPECT_EQ(*assigned, "");
    EXPECT_EQ(a, copy);
    EXPECT_EQ(*a, "");
}

// A shared value is never left empty: moving one copies it, so the source still reads,
// compares and writes out what it held.
TEST(Shared, MovingLeavesTheSourceHoldingItsValue) {
    quenda::json::Shared<std::string> a(std::string("x"));
    const quenda::json::Shared<std::string> b(std::move(a));
    const auto& source = a;  // NOLINT: use after move is the point
    ASSERT_NE(source.pointer(), nullptr);
    EXPECT_EQ(source.pointer(), b.pointer());
    EXPECT_EQ(*source, "x");
    quenda::json::Shared<std::string> assigned(std::string("y"));
    assigned = std::move(a);
    EXPECT_EQ(*source, "x");
    EXPECT_EQ(*assigned, "x");
    EXPECT_EQ(quenda::json::to_text(source), "\"x\"");
}

// Reading a moved-from box writes nothing, so threads may read one shared snapshot at once:
// two threads write the same moved-from patch out, and every such box reads one constant.
TEST(Boxed, MovedFromBoxesAreReadByManyThreadsAtOnce) {
    example::PatchKind source;
    source.value = quenda::json::Boxed<example::RgbColor>(example::RgbColor{1, 2, 3});
    const example::PatchKind taken(std::move(source));
    const example::PatchKind& shared = source;  // NOLINT: use after move is the point
    const auto& box = std::get<quenda::json::Boxed<example::RgbColor>>(shared.value);

    std::array<std::string, 2> texts;
    std::array<const example::RgbColor*, 2> read{};
    std::array<std::thread, 2> threads;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i] = std::thread([&, i] {
            texts[i] = quenda::json::to_text(shared);
            read[i] = &*box;
        });
    }
    for (auto& t : threads) t.join();

    const std::string expected = quenda::json::to_text(example::PatchKind{quenda::json::Boxed<example::RgbColor>()});
    EXPECT_EQ(texts[0], expected);
    EXPECT_EQ(texts[1], expected);
    quenda::json::Boxed<example::RgbColor> other(example::RgbColor{4, 5, 6});
    const quenda::json::Boxed<example::RgbColor> elsewhere(std::move(other));
    const auto& other_view = other;  // NOLINT: use after move is the point
    EXPECT_EQ(read[0], &*other_view);
    EXPECT_EQ(read[1], &*other_view);
    EXPECT_NE(taken, shared);
}

}  // namespace
