/*
 * Checks the text forms that the two sides exchange, without a socket or a second process: the
 * port text given to a service and the JSON of the envelopes. Most cases are rows of a table, run
 * through the parser or reader and compared with the printed form or the error text. The error
 * texts are compared literally, so rewording one in the code under test breaks a row here.
 */
#include <gtest/gtest.h>

#include <string>

#include <quenda/json/json.hpp>

#include "ipc/envelope.hpp"
#include "ipc/port.hpp"

namespace ipc = quenda::ipc;

namespace {

TEST(IpcPort, TextFormsParseAndPrint) {
    struct Case {
        const char* text;
        bool path;
        const char* where;
        std::uint32_t channel;
        const char* printed;
    };
    // Only "F" marks a path. Any other prefix, even an empty one, reads as a name and prints back
    // as "N". The separator is matched from the left, so in "N::::abc:::1" the fourth colon
    // belongs to the name. The expected text for that row is split into two literals because
    // "\x3a" followed directly by "abc" would take those letters as more hex digits.
    const Case cases[] = {
        {"N:::prod-quenda_main.sock:::7", false, "prod-quenda_main.sock", 7, "N:::prod-quenda_main.sock:::7"},
        {"F:::/run/x.sock:::+12", true, "/run/x.sock", 12, "F:::/run/x.sock:::12"},
        {"X:::abc:::1", false, "abc", 1, "N:::abc:::1"},
        {":::abc:::1", false, "abc", 1, "N:::abc:::1"},
        {"N::::abc:::1", false, ":abc", 1, "N:::\x3a" "abc:::1"},
        {"N:::abc:::4294967295", false, "abc", 4294967295U, "N:::abc:::4294967295"},
    };
    for (const auto& c : cases) {
        auto port = ipc::IpcPort::parse(c.text);
        ASSERT_TRUE(port) << c.text << ": " << port.error().message();
        EXPECT_EQ(port->address.is_path(), c.path) << c.text;
        EXPECT_EQ(port->address.display(), c.where) << c.text;
        EXPECT_EQ(port->channel, c.channel) << c.text;
        EXPECT_EQ(port->to_string(), c.printed) << c.text;
    }
}

TEST(IpcPort, BadTextsGiveTheFormatOrIntegerError) {
    // The text must split into exactly three parts before the channel is looked at, so
    // "N:::a:::b:::1" with its four fails on the format. The channel is then read strictly: no
    // blank, no minus sign, and 4294967296 is one more than 32 bits hold.
    const std::pair<const char*, const char*> cases[] = {
        {"N:::abc", "Invalid IPC port format"},
        {"N:::a:::b:::1", "Invalid IPC port format"},
        {"", "Invalid IPC port format"},
        {"N:::abc:::", "cannot parse integer from empty string"},
        {"N:::abc:::-1", "invalid digit found in string"},
        {"N:::abc::: 1", "invalid digit found in string"},
        {"N:::abc:::4294967296", "number too large to fit in target type"},
    };
    for (const auto& [text, error] : cases) {
        auto port = ipc::IpcPort::parse(text);
        ASSERT_FALSE(port) << text;
        EXPECT_EQ(port.error().message(), error) << text;
    }
}

// The overloads differ only in the direction of the envelope. Each starts from an empty string, so
// the result is the text of that one envelope.
std::string written(const ipc::ServiceToMainEnvelope& e) {
    std::string out;
    ipc::write_envelope(e, out);
    return out;
}

std::string written(const ipc::MainToServiceEnvelope& e) {
    std::string out;
    ipc::write_envelope(e, out);
    return out;
}

TEST(ServiceEnvelopes, AreWrittenExternallyTaggedAndCompact) {
    // Given with blanks and with "b" first, so the expected texts below show that blanks are
    // dropped and that "a" comes out before "b".
    quenda::json::Value value = quenda::json::parse(R"({"b": 1, "a": [true, null]})").value();
    EXPECT_EQ(written(ipc::register_envelope(4294967295U)), R"({"Register":4294967295})");
    // A variant without content is written as a bare string, while one with content becomes an
    // object whose single key is the variant's name.
    EXPECT_EQ(written(ipc::ready_envelope()), R"("Ready")");
    EXPECT_EQ(written(ipc::service_payload(value)), R"({"Payload":{"a":[true,null],"b":1}})");
    EXPECT_EQ(written(ipc::args_envelope(value)), R"({"Args":{"a":[true,null],"b":1}})");
    EXPECT_EQ(written(ipc::main_payload("RequestRescan")), R"({"Payload":"RequestRescan"})");
    EXPECT_EQ(written(ipc::exit_envelope()), R"("Exit")");
    EXPECT_EQ(ipc::debug_text(ipc::ready_envelope()), "Ready");
}

// What reads as which ServiceToMainEnvelope (its debug text), or the start of the error.
TEST(ServiceEnvelopes, ReadersAcceptTheWrittenFormsAndNothingElse) {
    // For a good text, expect is the whole debug text; for a bad one it is only the beginning of
    // the error message.
    struct Case {
        const char* text;
        bool ok;
        std::string expect;
    };
    // Ready may also be written as an object holding null, but no other content will do, not even
    // an empty map. The number for Register must be written as an integer: 1.0 and 1e3 are refused
    // although their values are whole. An object needs exactly one key, so none and two give the
    // same error.
    const Case cases[] = {
        {R"("Ready")", true, "Ready"},
        {R"({"Ready":null})", true, "Ready"},
        {" \t\n{ \"Register\" :\r 4294967295 } \n", true, "Register(4294967295)"},
        {R"({"Register":0})", true, "Register(0)"},
        {R"({"Payload":null})", true, "Payload(Null)"},
        {R"({"Ready":0})", false, "invalid type: integer `0`, expected unit"},
        {R"({"Ready":false})", false, "invalid type: boolean `false`, expected unit"},
        {R"({"Ready":{}})", false, "invalid type: map, expected unit"},
        {R"({"Ready":[]})", false, "invalid type: sequence, expected unit"},
        {R"("Register")", false, "invalid type: unit variant, expected newtype variant"},
        {R"("Payload")", false, "invalid type: unit variant, expected newtype variant"},
        {R"("ready")", false, "unknown variant `ready`, expected one of `Register`, `Ready`, `Payload`"},
        {R"({"Register":4294967296})", false, "invalid value: integer `4294967296`, expected u32"},
        {R"({"Register":-1})", false, "invalid value: integer `-1`, expected u32"},
        {R"({"Register":1.0})", false, "invalid type: floating point `1.0`, expected u32"},
        {R"({"Register":1e3})", false, "invalid type: floating point `1000.0`, expected u32"},
        {R"({"Register":"5"})", false, "invalid type: string \"5\", expected u32"},
        {R"({})", false, "invalid value: map, expected map with a single key"},
        {R"({"Payload":1,"Args":2})", false, "invalid value: map, expected map with a single key"},
        {R"("Ready"x)", false, "trailing characters"},
        {R"(7)", false, "invalid type: integer `7`, expected enum ServiceToMainEnvelope"},
        {"", false, "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto read = ipc::read_service_envelope(c.text);
        // This has to stop the case on a mismatch, because the lines below read the value or the
        // error according to c.ok.
        ASSERT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : ": " + read.error().message());
        if (c.ok) {
            EXPECT_EQ(ipc::debug_text(*read), c.expect) << c.text;
        } else {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and leaves the rest of the message open.
            EXPECT_EQ(read.error().message().rfind(c.expect, 0), 0u) << c.text << ": " << read.error().message();
        }
    }
}

TEST(ServiceEnvelopes, MainToServiceReadsItsOwnNames) {
    EXPECT_EQ(ipc::debug_text(ipc::read_main_envelope(R"({"Exit":null})").value()), "Exit");
    EXPECT_EQ(ipc::read_main_envelope(R"({"Args":{}})").value(), ipc::args_envelope(quenda::json::Object{}));
    // Ready belongs to the other direction. The error must list this direction's own variants,
    // which shows that the two readers do not share their names.
    auto wrong = ipc::read_main_envelope(R"("Ready")");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message().rfind("unknown variant `Ready`, expected one of `Args`, `Payload`, `Exit`", 0), 0u)
        << wrong.error().message();
}

TEST(ServiceEnvelopes, NestingDeeperThan127LevelsIsRefused) {
    // The enclosing object counts as the first level, so only depth - 1 arrays go inside:
    // nested(3) gives {"Payload":[[]]}. The depth must be at least 1, as 0 would turn into a huge
    // length.
    auto nested = [](int depth) {
        return R"({"Payload":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    // The last accepted depth is one object around 126 arrays. One more array makes 128 levels and
    // must be refused with an error.
    EXPECT_TRUE(ipc::read_service_envelope(nested(127)));
    auto deep = ipc::read_service_envelope(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded", 0), 0u) << deep.error().message();
}

}  // namespace
