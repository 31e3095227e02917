/*
 * Supplies the engine's tests with data types of many shapes and, after them, the descriptors
 * through which the engine reads, writes and prints them. A descriptor ties keys to member
 * pointers, and ties variants to enumerators or std::variant alternatives by position, so both
 * lists must change together. Payloads with members have descriptors of their own, while empty
 * payloads are covered by a unit entry in their enumeration. Tests also rely on field and variant
 * positions, so reordering a declaration can break them.
 */
#pragma once

// A small hand-written model in the shape the model generator emits: plain structs with a
// defaulted ==, enumerations as enum classes or as a struct holding a std::variant, and a
// Describe<T> specialisation for each. The engine's tests read and write these.

#include <quenda/json/describe.hpp>
#include <quenda/json/poly.hpp>
#include <quenda/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace example {

// A unit-only enumeration, internally tagged.
enum class CountdownSound { Beep, Sticks };

// An internally tagged enumeration with struct variants.
struct MediaStatus {
    // Recording and Ready hold nothing, but they are separate types, so the variant's index alone
    // tells them apart and two values of the same one are equal.
    struct Recording {
        bool operator==(const Recording&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Recovering {
        double progress = 0;
        bool operator==(const Recovering&) const = default;
    };
    struct Error {
        std::string error;
        bool operator==(const Error&) const = default;
    };
    // The order here is the order of the descriptor's entries: index 2 is Recovering in both. A
    // default MediaStatus is a Recording, the first alternative.
    std::variant<Recording, Ready, Recovering, Error> value;
    bool operator==(const MediaStatus&) const = default;
};

// A record with required, optional, list and map fields.
struct RgbColor {
    std::int32_t r = 0;
    std::int32_t g = 0;
    std::int32_t b = 0;
    bool operator==(const RgbColor&) const = default;
};

// A newtype string.
struct LSeq {
    // The only member; the descriptor points straight at it and gives it no key.
    std::string value;
    bool operator==(const LSeq&) const = default;
};

// The members cover required, optional and defaulted presence together with nested described
// types. The descriptor lists them in this same order, and the tests look fields up by that
// position.
struct Clip {
    std::string id;
    LSeq seq;
    std::optional<std::string> name;
    double start = 0;
    std::optional<double> duration;
    std::uint32_t count = 0;
    bool enabled = false;
    std::optional<CountdownSound> sound;
    MediaStatus status;
    std::vector<std::string> tags;
    std::optional<RgbColor> color;
    bool operator==(const Clip&) const = default;
};

struct Take {
    std::string id;
    // Entries keep the map's own order and are not sorted by key, so "b" inserted before "a" comes
    // out first.
    quenda::base::IdMap<std::string, Clip> clips;
    std::vector<std::pair<std::uint32_t, std::string>> inserts;
    bool operator==(const Take&) const = default;
};

// A node patch: every member may be untouched; `name` is clearable.
struct ClipPatch {
    // Two levels give three states: an empty outer option leaves the name alone, an outer one
    // holding an empty inner one clears it, and a held string sets it. In debug text these are
    // None, Some(None) and Some(Some("x")).
    std::optional<std::optional<std::string>> name;
    std::optional<double> start;
    // The option around the list separates an untouched list from one replaced by an empty list.
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<std::pair<std::uint32_t, std::string>>> tags_linsert;
    bool operator==(const ClipPatch&) const = default;
};

// A node patch with a plain record member and the edit lists and maps of its collections,
// and the patch kind that carries it boxed beside its tag.
struct ScenePatch {
    std::optional<RgbColor> color;
    std::optional<LSeq> seq;
    // This list and the map below have no option around them, so "absent" and "empty" are one and
    // the same value. That is why their descriptor entries use another presence than the two
    // members above.
    std::vector<std::string> takes_mremove;
    quenda::base::IdMap<std::string, std::int32_t> takes_minsert;
    bool operator==(const ScenePatch&) const = default;
};
struct PatchKind {
    // A moved-from box still reads, as a default value: after a move, a PatchKind that held a
    // colour reads as RgbColor{0, 0, 0} and keeps its alternative.
    std::variant<quenda::json::Boxed<ScenePatch>, quenda::json::Boxed<RgbColor>> value;
    bool operator==(const PatchKind&) const = default;
};

// Internally tagged by "type", written tag values that differ from the declared names,
// and a variant that wraps a record whose keys stand beside the tag.
struct HeadingNode {
    std::int32_t level = 0;
    std::string content;
    bool operator==(const HeadingNode&) const = default;
};
struct ParagraphNode {
    std::string content;
    bool operator==(const ParagraphNode&) const = default;
};
struct BlockNode {
    // The paragraph comes first, so a default BlockNode is an empty paragraph.
    std::variant<ParagraphNode, HeadingNode> value;
    bool operator==(const BlockNode&) const = default;
};

// Externally tagged (service messages): unit, newtype, struct and tuple variants.
struct PlayerMessage {
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Seek {
        double time = 0;
        bool operator==(const Seek&) const = default;
    };
    struct Resize {
        // The members of a tuple variant have only a position. Their order is their meaning to the
        // engine, and these names reach no output.
        std::int32_t _0 = 0;
        std::int32_t _1 = 0;
        bool operator==(const Resize&) const = default;
    };
    // The string is an alternative in its own right, without a wrapping struct, so assigning a
    // std::string selects it. A second string alternative would make that assignment ambiguous.
    std::variant<Stop, std::string, Seek, Resize> value;
    bool operator==(const PlayerMessage&) const = default;
};

// A recursive enumeration: a submenu holds menu items.
struct MenuItem {
    struct Item {
        std::string id;
        bool operator==(const Item&) const = default;
    };
    struct Submenu {
        std::string label;
        // MenuItem is still incomplete here. std::vector accepts such an element type, whereas a
        // direct MenuItem member would not compile.
        std::vector<MenuItem> items;
        bool operator==(const Submenu&) const = default;
    };
    std::variant<Item, Submenu> value;
    bool operator==(const MenuItem&) const = default;
};

// Written by name only.
enum class SizingMode { Fill, Contain };

// Enough variants to be found through the index of written names: names of one length,
// names that begin another, declared names that differ from the written ones.
enum class Note { Do, Re, Mi, Fa, So, La, Ti, DoSharp, ReSharp, FaSharp, SoSharp, LaSharp, ReFlat, MiFlat, SoFlat, LaFlat, TiFlat, Rest };

// A command vocabulary: dotted written names, declared names in texts.
struct Command {
    struct ClipRightTrim {
        std::string range;
        std::vector<std::string> selection;
        // Three states: not given, false and true.
        std::optional<bool> collapse;
        bool operator==(const ClipRightTrim&) const = default;
    };
    struct SettingsUpdate {
        RgbColor settings;
        bool operator==(const SettingsUpdate&) const = default;
    };
    struct PermissionsRefresh {
        bool operator==(const PermissionsRefresh&) const = default;
    };
    // The struct names differ from the declared variant names in the descriptor; only the position
    // links them.
    std::variant<ClipRightTrim, SettingsUpdate, PermissionsRefresh> value;
    bool operator==(const Command&) const = default;
};

// A record of one field, a record without fields and a unit struct.
struct Flag {
    bool value = false;
    bool operator==(const Flag&) const = default;
};
// This struct and the next have the same empty C++ shape. What tells them apart is the descriptor,
// a record without fields here and a unit there.
struct WizardDialog {
    bool operator==(const WizardDialog&) const = default;
};
struct VoidUpdate {
    bool operator==(const VoidUpdate&) const = default;
};

// A type with a hand-written JSON form: a colour written as "#rrggbb".
struct HexColor {
    // Red is in the highest of the three bytes and blue in the lowest. Only the low 24 bits are
    // written, so a value must stay within 0xFFFFFF to compare equal after being written and read
    // back.
    std::uint32_t rgb = 0;
    bool operator==(const HexColor&) const = default;
};
// The result is always seven characters long, with lowercase digits.
std::string hex_to_proxy(const HexColor& c);
// Digits of either case are read, so "#FF8000" gives 0xFF8000 and is written back as "#ff8000". A
// failure returns a message that quotes the refused text.
std::expected<HexColor, std::string> hex_from_proxy(std::string&& text);

// A record holding any JSON value.
struct Envelope {
    std::string type;
    // Holds JSON of any shape, so this part of the record needs no descriptor of its own.
    quenda::json::Value message;
    bool operator==(const Envelope&) const = default;
};

// A polymorphic family read by a registry.
struct ArgsFamily {
    // The members are static because the family is passed to Poly as a type; no object of it is
    // needed.
    static constexpr std::string_view name = "TaskArgs";
    static constexpr std::string_view tag = "type";
};
// Neither this nor DiskArgs has a base class or mentions the family, so both stay ordinary records
// that can be compared and described like the rest.
struct ThumbnailArgs {
    std::string path;
    std::uint32_t width = 0;
    bool operator==(const ThumbnailArgs&) const = default;
};
struct DiskArgs {
    std::vector<std::string> paths;
    bool operator==(const DiskArgs&) const = default;
};
using TaskArgs = quenda::json::Poly<ArgsFamily>;

}  // namespace example

template <>
struct quenda::json::Describe<example::CountdownSound> {
    // The units follow the order of the enumerators, as the engine works by index: emplacing index
    // 1 yields Sticks. A new enumerator needs its unit at the same place.
    static constexpr auto desc =
        enumeration<example::CountdownSound>("CountdownSound", tagged("kind"), unit("Beep"), unit("Sticks"));
};

template <>
struct quenda::json::Describe<example::MediaStatus::Recovering> {
    // The enumeration's name comes first and the variant's second. Both are kept, so a payload
    // view can tell which enumeration it belongs to.
    static constexpr auto desc = variant_record<example::MediaStatus::Recovering>(
        "MediaStatus", "Recovering", field<&example::MediaStatus::Recovering::progress>("progress"));
};
template <>
struct quenda::json::Describe<example::MediaStatus::Error> {
    static constexpr auto desc = variant_record<example::MediaStatus::Error>(
        "MediaStatus", "Error", field<&example::MediaStatus::Error::error>("error"));
};
template <>
struct quenda::json::Describe<example::MediaStatus> {
    // A unit entry has no payload operations, while a struct variant leads to the payload's own
    // descriptor. Those specialisations stand above, since a specialisation must be declared
    // before a use that would instantiate the primary template.
    static constexpr auto desc =
        enumeration<&example::MediaStatus::value>("MediaStatus", tagged("kind"), unit("Recording"), unit("Ready"),
                                                  struct_variant("Recovering"), struct_variant("Error"));
};

template <>
struct quenda::json::Describe<example::RgbColor> {
    // Fields are printed in the order listed here, which gives "r: 255, g: 128, b: 0".
    static constexpr auto desc =
        record<example::RgbColor>("RgbColor", field<&example::RgbColor::r>("r"), field<&example::RgbColor::g>("g"),
                                  field<&example::RgbColor::b>("b"));
};

template <>
struct quenda::json::Describe<example::LSeq> {
    // With no field key, the debug text has parentheses in place of named members: LSeq("a").
    static constexpr auto desc = newtype<&example::LSeq::value>("LSeq");
};

template <>
struct quenda::json::Describe<example::Clip> {
    using C = example::Clip;
    // Presence is inferred from std::optional where none is given. The tags need theirs spelled
    // out, because a plain vector would otherwise not be taken as a field with a default.
    static constexpr auto desc =
        record<C>("Clip", field<&C::id>("id"), field<&C::seq>("seq"), field<&C::name>("name"),
                  field<&C::start>("start"), field<&C::duration>("duration"), field<&C::count>("count"),
                  field<&C::enabled>("enabled"), field<&C::sound>("sound"), field<&C::status>("status"),
                  field<&C::tags>("tags", Presence::Default), field<&C::color>("color"));
};

template <>
struct quenda::json::Describe<example::Take> {
    using T = example::Take;
    static constexpr auto desc =
        record<T>("Take", field<&T::id>("id"), field<&T::clips>("clips"), field<&T::inserts>("inserts"));
};

template <>
struct quenda::json::Describe<example::ClipPatch> {
    using P = example::ClipPatch;
    // Patch is stated for each member because std::optional alone would be inferred as Optional.
    // The tag is a constant pair with no member behind it, so a ClipPatch carries it without
    // storing it.
    static constexpr auto desc =
        record<P>("ClipPatch", field<&P::name>("name", Presence::Patch), field<&P::start>("start", Presence::Patch),
                  field<&P::tags>("tags", Presence::Patch), field<&P::tags_linsert>("tags_linsert", Presence::Patch))
            .tag("__patch_kind", "Clip");
};

template <>
struct quenda::json::Describe<example::ScenePatch> {
    using P = example::ScenePatch;
    // The optional members are marked Patch and the bare collections Companion. Unlike ClipPatch,
    // this record has no tag of its own, since PatchKind supplies it.
    static constexpr auto desc =
        record<P>("ScenePatch", field<&P::color>("color", Presence::Patch), field<&P::seq>("seq", Presence::Patch),
                  field<&P::takes_mremove>("takes_mremove", Presence::Companion),
                  field<&P::takes_minsert>("takes_minsert", Presence::Companion));
};
template <>
struct quenda::json::Describe<example::PatchKind> {
    // The names Scene and Color are tied to the boxed ScenePatch and RgbColor by position only;
    // swapping two entries would pair each name with the other payload.
    static constexpr auto desc = enumeration<&example::PatchKind::value>(
        "PatchKind", tagged("__patch_kind"), newtype_variant("Scene"), newtype_variant("Color"));
};

template <>
struct quenda::json::Describe<example::HeadingNode> {
    using H = example::HeadingNode;
    // Inside a BlockNode these keys share one object with the tag "type", so no field may take
    // that key.
    static constexpr auto desc =
        record<H>("HeadingNode", field<&H::level>("level"), field<&H::content>("content"));
};
template <>
struct quenda::json::Describe<example::ParagraphNode> {
    using P = example::ParagraphNode;
    static constexpr auto desc = record<P>("ParagraphNode", field<&P::content>("content"));
};
template <>
struct quenda::json::Describe<example::BlockNode> {
    // The first name is the one in debug text, the second the tag value in JSON: a ParagraphNode
    // prints as Paragraph(...) but is tagged "paragraph".
    static constexpr auto desc =
        enumeration<&example::BlockNode::value>("BlockNode", tagged("type"), newtype_variant("Paragraph", "paragraph"),
                                                newtype_variant("Heading", "heading"));
};

template <>
struct quenda::json::Describe<example::PlayerMessage::Seek> {
    using S = example::PlayerMessage::Seek;
    static constexpr auto desc = variant_record<S>("PlayerMessage", "Seek", field<&S::time>("time"));
};
template <>
struct quenda::json::Describe<example::PlayerMessage::Resize> {
    using R = example::PlayerMessage::Resize;
    // Positional entries take no key, so Resize{1, -2} prints as Resize(1, -2).
    static constexpr auto desc =
        tuple_record<R>("PlayerMessage", "Resize", positional<&R::_0>(), positional<&R::_1>());
};
template <>
struct quenda::json::Describe<example::PlayerMessage> {
    // One entry of each variant kind. External tagging takes no key name, as the variant's name
    // itself marks the value.
    static constexpr auto desc = enumeration<&example::PlayerMessage::value>(
        "PlayerMessage", external(), unit("Stop"), newtype_variant("Load"), struct_variant("Seek"),
        tuple_variant("Resize"));
};

template <>
struct quenda::json::Describe<example::MenuItem::Item> {
    using I = example::MenuItem::Item;
    static constexpr auto desc = variant_record<I>("MenuItem", "Item", field<&I::id>("id"));
};
template <>
struct quenda::json::Describe<example::MenuItem::Submenu> {
    using S = example::MenuItem::Submenu;
    // The items lead back to MenuItem, whose descriptor comes further down. The engine reaches an
    // element's view through a call, which lets a type contain itself.
    static constexpr auto desc =
        variant_record<S>("MenuItem", "Submenu", field<&S::label>("label"), field<&S::items>("items"));
};
template <>
struct quenda::json::Describe<example::MenuItem> {
    static constexpr auto desc = enumeration<&example::MenuItem::value>("MenuItem", tagged("kind"),
                                                                       struct_variant("Item"), struct_variant("Submenu"));
};

template <>
struct quenda::json::Describe<example::Command::ClipRightTrim> {
    using C = example::Command::ClipRightTrim;
    // The descriptor's names are free text: the enumeration is called CommandKind although the
    // type is Command. The variant name is repeated in the enumeration below, so change both
    // together.
    static constexpr auto desc = variant_record<C>("CommandKind", "ProjectTimelineClipRightTrim",
                                                   field<&C::range>("range"), field<&C::selection>("selection"),
                                                   field<&C::collapse>("collapse"));
};
template <>
struct quenda::json::Describe<example::Command::SettingsUpdate> {
    using C = example::Command::SettingsUpdate;
    // The colour stays nested under its own key "settings", whereas the record in a newtype
    // variant has its keys beside the tag.
    static constexpr auto desc =
        variant_record<C>("CommandKind", "SettingsUpdate", field<&C::settings>("settings"));
};
template <>
struct quenda::json::Describe<example::Command> {
    // Each entry gives the declared name for texts and then the dotted name for JSON, so renaming
    // one leaves the other as it was.
    static constexpr auto desc = enumeration<&example::Command::value>(
        "CommandKind", tagged("kind"),
        struct_variant("ProjectTimelineClipRightTrim", "project.timeline.clip_right_trim"),
        struct_variant("SettingsUpdate", "settings.update"),
        unit("RequestAppPermissionsRefresh", "request.app.permissions.refresh"));
};

template <>
struct quenda::json::Describe<example::Flag> {
    // A single field does not make this a newtype: it keeps its key "value", unlike LSeq.
    static constexpr auto desc = record<example::Flag>("Flag", field<&example::Flag::value>("value"));
};
template <>
struct quenda::json::Describe<example::WizardDialog> {
    static constexpr auto desc = record<example::WizardDialog>("WizardDialog");
};
template <>
struct quenda::json::Describe<example::VoidUpdate> {
    static constexpr auto desc = unit_record<example::VoidUpdate>("VoidUpdate");
};
template <>
struct quenda::json::Describe<example::HexColor> {
    // The proxy type comes second and fixes both signatures: the first function returns a
    // std::string, the second takes one by rvalue and may refuse it with a message.
    static constexpr auto desc =
        custom<example::HexColor, std::string, &example::hex_to_proxy, &example::hex_from_proxy>("HexColor");
};
template <>
struct quenda::json::Describe<example::Envelope> {
    using E = example::Envelope;
    static constexpr auto desc = record<E>("Envelope", field<&E::type>("type"), field<&E::message>("message"));
};

template <>
struct quenda::json::Describe<example::SizingMode> {
    // A bare string has no object around it and so no tag key; Fill is written simply as "fill".
    static constexpr auto desc =
        enumeration<example::SizingMode>("SizingMode", bare_string(), unit("Fill", "fill"), unit("Contain", "contain"));
};

template <>
struct quenda::json::Describe<example::Note> {
    // Matching has to cover the whole name: "re" also begins "re.sharp", "re.flat" and "rest", and
    // "re.flat" is as long as "mi.flat". The 18 units keep the order of the enumerators.
    static constexpr auto desc = enumeration<example::Note>(
        "Note", bare_string(), unit("Do", "do"), unit("Re", "re"), unit("Mi", "mi"), unit("Fa", "fa"), unit("So", "so"),
        unit("La", "la"), unit("Ti", "ti"), unit("DoSharp", "do.sharp"), unit("ReSharp", "re.sharp"),
        unit("FaSharp", "fa.sharp"), unit("SoSharp", "so.sharp"), unit("LaSharp", "la.sharp"), unit("ReFlat", "re.flat"),
        unit("MiFlat", "mi.flat"), unit("SoFlat", "so.flat"), unit("LaFlat", "la.flat"), unit("TiFlat", "ti.flat"),
        unit("Rest", "rest"));
};

template <>
struct quenda::json::Describe<example::ThumbnailArgs> {
    using A = example::ThumbnailArgs;
    // The family's tag key "type" is not among the fields, so it cannot clash with one of them;
    // the same holds for DiskArgs.
    static constexpr auto desc =
        record<A>("ThumbnailArgs", field<&A::path>("path"), field<&A::width>("width"));
};
template <>
struct quenda::json::Describe<example::DiskArgs> {
    using A = example::DiskArgs;
    static constexpr auto desc = record<A>("DiskArgs", field<&A::paths>("paths"));
};
