// The vocabulary against the command table kept in data/command_table.md: the same names
// in the same order, each with its declared name and its payload keys, their order, their
// types and which may be absent; and the declared names follow the UpperCamel rule.

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
namespace json = quenda::json;
using json::detail::DescKind;
using json::detail::DescView;
using json::detail::Kind;
using json::detail::TypeOps;

struct Row {
    std::size_t position = 0;
    std::string name;
    std::string variant;
    std::string keys;  // the table's cell: "key" (type), ... or none
};

std::vector<Row> table() {
    std::ifstream in(std::string(COMMANDS_TEST_DATA) + "/command_table.md");
    EXPECT_TRUE(in) << "cannot open the command table";
    static const std::regex row(R"re(^\| (\d+) \| "([^"]+)" \| `(\w+)` \| (.*) \|$)re");
    std::vector<Row> rows;
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, row)) rows.push_back({std::stoul(m[1]), m[2], m[3], m[4]});
    return rows;
}

const DescView& commands() { return *json::detail::desc_of<CommandKind>(); }

// The rule for declared names, written again here: every piece between "." and "_" with
// its first character in upper case.
std::string upper_camel(const std::string& dotted) {
    std::string out;
    bool start = true;
    for (char c : dotted) {
        if (c == '.' || c == '_') {
            start = true;
            continue;
        }
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        start = false;
    }
    return out;
}

// A payload member's type in the words of the table.
std::string type_words(const TypeOps* ops) {
    switch (ops->kind) {
        case Kind::Bool: return "boolean";
        case Kind::I32: return "signed 32-bit integer";
        case Kind::F64: return "64-bit float";
        case Kind::String: return "string";
        case Kind::Optional: return "optional " + type_words(ops->inner);
        case Kind::List:
            return ops->inner->kind == Kind::String ? "list of strings" : "list of " + type_words(ops->inner);
        case Kind::Map:
            return ops->inner->kind == Kind::String ? "map from string to string"
                                                    : "map from id to " + type_words(ops->inner);
        case Kind::Described: {
            const DescView* d = ops->desc();
            if (d->kind == DescKind::Custom) return type_words(d->inner);  // masked texts are strings
            return "`" + std::string(d->name) + "`";
        }
        default: return "?";
    }
}

std::string keys_of(const json::VariantDesc& v) {
    if (v.ops == nullptr) return "none";
    const DescView* payload = v.ops->desc();
    std::string out;
    for (std::size_t i = 0; i < payload->field_count; ++i) {
        const json::FieldDesc& f = payload->fields[i];
        if (i > 0) out += ", ";
        out += "\"" + std::string(f.key) + "\" (" + type_words(f.ops) + ")";
    }
    return out;
}

TEST(CommandTable, TheVocabularyIsTheTableInItsOrder) {
    const std::vector<Row> rows = table();
    ASSERT_EQ(rows.size(), 262U);
    const DescView& d = commands();
    ASSERT_EQ(d.variant_count, rows.size());
    ASSERT_EQ(CommandKind::kNames.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].position, i);
        EXPECT_EQ(d.variants[i].written, rows[i].name);
        EXPECT_EQ(CommandKind::kNames[i], rows[i].name);
        EXPECT_EQ(d.variants[i].name, rows[i].variant);
        EXPECT_EQ(keys_of(d.variants[i]), rows[i].keys);
    }
}

TEST(CommandTable, DebugNamesAreTheDottedNamesInUpperCamel) {
    const DescView& d = commands();
    for (std::size_t i = 0; i < d.variant_count; ++i)
        EXPECT_EQ(d.variants[i].name, upper_camel(std::string(d.variants[i].written))) << d.variants[i].written;

    struct Case {
        const char* dotted;
        const char* debug;
    };
    for (const Case& c : std::vector<Case>{
             {"app.active_screen.update", "AppActiveScreenUpdate"},
             {"select.active_project_tool", "SelectActiveProjectTool"},
             {"project.timeline.clip_right_trim", "ProjectTimelineClipRightTrim"},
             {"settings.win32_use_hardware_decoding.update", "SettingsWin32UseHardwareDecodingUpdate"},
             {"request.undo", "RequestUndo"},
             {"exit", "Exit"},
         }) {
        auto read = command_from_text(std::string(R"({"kind":{"kind":")") + c.dotted + R"("}})");
        // Unit commands read from the tag alone; the others fail naming their first key,
        // after the tag was matched.
        if (read) {
            EXPECT_EQ(debug_text(read->kind), c.debug);
        } else {
            EXPECT_NE(read.error().message().find("missing field"), std::string::npos) << read.error().message();
        }
        std::size_t i = 0;
        while (i < d.variant_count && d.variants[i].written != c.dotted) ++i;
        ASSERT_LT(i, d.variant_count) << c.dotted;
        EXPECT_EQ(d.variants[i].name, c.debug);
    }
}

TEST(CommandTable, CountsOfTheVocabulary) {
    const DescView& d = commands();
    std::size_t bare = 0, keys = 0, optional = 0;
    std::vector<std::size_t> by_keys(6);
    for (std::size_t i = 0; i < d.variant_count; ++i) {
        if (d.variants[i].ops == nullptr) {
            ++bare;
            continue;
        }
        const DescView* p = d.variants[i].ops->desc();
        ASSERT_LT(p->field_count, by_keys.size());
        ++by_keys[p->field_count];
        keys += p->field_count;
        for (std::size_t f = 0; f < p->field_count; ++f) {
            EXPECT_NE(p->fields[f].key, "kind") << d.variants[i].written;
            optional += p->fields[f].presence == json::Presence::Optional ? 1 : 0;
        }
    }
    EXPECT_EQ(bare, 81U);
    EXPECT_EQ(by_keys, (std::vector<std::size_t>{0, 132, 31, 15, 2, 1}));
    EXPECT_EQ(keys, 252U);
    EXPECT_EQ(optional, 77U);
}

TEST(CommandTable, CommandNameIsTheTagByPosition) {
    EXPECT_EQ(command_name(CommandKind{CommandKind::RequestUndo{}}), "request.undo");
    EXPECT_EQ(command_name(CommandKind{}), "app.active_screen.update");
    EXPECT_EQ(command_name(CommandKind{CommandKind::SettingsSourceSyncAdjustmentsRemove{}}),
              "settings.source_sync_adjustments.remove");
    EXPECT_EQ(command_name(CommandKind{CommandKind::Exit{}}), "exit");
    EXPECT_EQ(command_name(CommandKind{CommandKind::RequestExit{}}), "request.exit");

    // Positions are constants, for switches; a moved-from kind holds a command without payload.
    CommandKind seek{CommandKind::RequestPlaybackSeek{2.5}};
    switch (seek.index()) {
        case CommandKind::RequestPlaybackSeek::kIndex: break;
        default: ADD_FAILURE() << seek.index();
    }
    EXPECT_TRUE(seek.is<CommandKind::RequestPlaybackSeek>());
    EXPECT_EQ(seek.get_if<CommandKind::RequestUndo>(), nullptr);
    const CommandKind moved = std::move(seek);
    EXPECT_EQ(moved.get_if<CommandKind::RequestPlaybackSeek>()->time, 2.5);
    EXPECT_EQ(seek.get_if<CommandKind::RequestPlaybackSeek>(), nullptr);  // NOLINT: reading a moved-from value
    EXPECT_EQ(command_name(seek), "request.app.permissions.refresh");
    seek = moved;
    EXPECT_EQ(seek, moved);
}

}  // namespace
