// Deep links: the parser's table, and the actor that turns a link into its command on the
// command queue, logs a link that means nothing without its token, and goes on.

#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"

#include <quenda/app_testing/actor_fixture.hpp>

#include <quenda/json/json.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::command_testing;
namespace deep_link = quenda::process::main::runtime::actors::deep_link;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace store = quenda::store;
using quenda::log::Level;

constexpr std::string_view kToken = "T0k3n-s3cret";

std::string with_token(std::string_view prefix, std::string_view suffix = {}) {
    return std::string(prefix) + std::string(kToken) + std::string(suffix);
}

// The token a link gives, or the error it fails with.
std::string outcome(std::string_view link) {
    auto command = deep_link::parse_deep_link(link);
    if (!command) return "!" + command.error().message();
    const auto* authorize = command->kind.get_if<K::RequestAccountAuthorize>();
    if (!authorize) return "?another command";
    if (command->scope || command->transaction || command->interaction || command->source_window) return "?extras";
    return authorize->token.value;
}

TEST(DeepLinkParser, LinksGiveTheirCommandOrTheirError) {
    // Both schemes count whatever the execution scope.
    quenda::testing::ScopedEnv scope{"QUENDA_EXECUTION_SCOPE", "prod"};
    struct Case {
        std::string link;
        std::string expected;
    };
    const Case cases[] = {
        {with_token("quenda://account/authorize/"), std::string(kToken)},
        {with_token("quenda-dev://account/authorize/"), std::string(kToken)},
        {with_token("QUENDA://account/authorize/"), std::string(kToken)},
        {with_token("quenda://account/authorize/", "/more?x=1"), std::string(kToken)},
        {with_token("quenda://account/authorize/", "#frag"), std::string(kToken)},
        {with_token("  quenda://account/authorize/", "\n"), std::string(kToken)},
        // Spaces the reader takes: in a segment a dot segment removes, in a user name.
        {with_token("quenda://account/x y/../authorize/"), std::string(kToken)},
        {with_token("quenda://account/ /%2e%2E/authorize/"), std::string(kToken)},
        {with_token("quenda://a\\b c@account/authorize/"), std::string(kToken)},
        {with_token("quenda://a%2Fb c@account/authorize/"), std::string(kToken)},
        {with_token("quenda://account:/authorize/"), std::string(kToken)},
        {"quenda://account/authorize/", ""},
        {"quenda://account/authorize/a%20b", "a%20b"},
        {"quenda://account/authorize/a b", "a%20b"},
        {"quenda://account/authorize", "!Missing token in account authorize deep link: quenda://account/authorize"},
        {"quenda://account/authorize?x=1", "!Missing token in account authorize deep link: quenda://account/authorize"},
        {"quenda://account", "!Invalid account deep link URL: quenda://account"},
        {"quenda://account?x=1", "!Invalid account deep link URL: quenda://account"},
        {"quenda://account/", "!Invalid deep link URL: quenda://account/"},
        {with_token("quenda://account/login/"), "!Invalid deep link URL: quenda://account/login"},
        {with_token("quenda://other/authorize/"), "!Invalid deep link URL: quenda://other/authorize"},
        {with_token("quenda://Account/authorize/"), "!Invalid deep link URL: quenda://Account/authorize"},
        {with_token("https://account/authorize/"), "!Invalid deep link URL: https://account/authorize"},
        {"https://example.com", "!Invalid deep link URL: https://example.com/"},
        {"mailto:someone@example.com", "!Invalid deep link URL: mailto:someone@example.com"},
        {with_token("quenda:/account/authorize/"), "!Invalid deep link URL: quenda:/account/authorize"},
        // A space the reader keeps: in the first segment, or before the slashes.
        {with_token("quenda://account/authorize /"), "!Invalid deep link URL: quenda://account/authorize"},
        {with_token("quenda: //account/authorize/"), "!Invalid deep link URL: quenda:"},
        {"not a link", "!relative URL without a base"},
        {"", "!relative URL without a base"},
        {"1quenda://account/authorize/x", "!relative URL without a base"},
        {"quenda://account:99999/authorize/x", "!invalid port number"},
        {"quenda://acc<ount/authorize/x", "!invalid domain character"},
        {"quenda://[::1/authorize/x", "!invalid IPv6 address"},
        {"http://:80/x", "!empty host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(outcome(c.link), c.expected);
        // The link as received is logged, before it is parsed: never with its token.
        const std::string shown = quenda::log::loggable_link(c.link);
        EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
    }
}

TEST(DeepLinkParser, SerializesAsTheUrlStandardDoes) {
    const std::pair<std::string, std::string> cases[] = {
        {"QUENDA://Account/A/./b/../c?q=1 2#f g", "quenda://Account/A/c?q=1%202#f%20g"},
        {"HTTPS://Example.COM:443", "https://example.com/"},
        {"http://example.com:8080/a", "http://example.com:8080/a"},
        {"quenda://user:pw@host:7/x", "quenda://user:pw@host:7/x"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"quenda:/a//b", "quenda:/a//b"},
        {"quenda:////a", "quenda:////a"},
        {"quenda://h/a/..", "quenda://h/"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        auto url = deep_link::parse_url(input);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->serialize(), expected);
    }
}

rt::Task<deep_link::DeepLinkActorHandle> start_deep_link(quenda::process::main::runtime::actors::CommandSender commands) {
    co_return deep_link::init_deep_link_actor(std::move(commands));
}

rt::Task<base::Status> open_link(deep_link::DeepLinkActorHandle handle, std::string url) {
    co_return co_await handle.open(std::move(url));
}

class DeepLinkActor : public ActorTest {
protected:
    void open(std::string url) { ASSERT_TRUE(runtime.block_on(open_link(*handle, std::move(url)))); }

    // No line of the run shows the token.
    void expect_no_token_logged() const {
        for (const auto& entry : logs.entries()) EXPECT_EQ(entry.text.find(kToken), std::string::npos) << entry.text;
    }

    std::optional<deep_link::DeepLinkActorHandle> handle = runtime.block_on(start_deep_link(tap.first));
};

TEST_F(DeepLinkActor, AnAccountLinkBecomesTheAuthorizeCommandAndABadOneOnlyALine) {
    open(with_token("quenda://other/authorize/"));
    open("not a link");
    open(with_token("quenda://account/authorize/"));
    settle();
    const auto commands = tapped();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, store::CommandKind(K::RequestAccountAuthorize{store::MaskedText{std::string(kToken)}}));
    const auto failures = logs.matching("Failed to handle deep link request: ");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Error, deep_link::kLogTarget,
                              "Failed to handle deep link request: Invalid deep link URL: quenda://other/authorize"));
    EXPECT_TRUE(logs.contains(Level::Error, deep_link::kLogTarget,
                              "Failed to handle deep link request: relative URL without a base"));
    expect_no_token_logged();
}

TEST_F(DeepLinkActor, AClosedCommandQueueIsLoggedAndTheActorGoesOn) {
    tap.second.close();
    open(with_token("quenda://account/authorize/"));
    open("quenda://account");
    settle();
    EXPECT_TRUE(logs.contains(Level::Error, deep_link::kLogTarget, "Failed to handle deep link request: channel closed"));
    EXPECT_TRUE(logs.contains(Level::Error, deep_link::kLogTarget,
                              "Failed to handle deep link request: Invalid account deep link URL: quenda://account"));
    expect_no_token_logged();
}

// The page's command reaches the actor, and the actor's command reaches the account actor's
// queue through the real command actor.
TEST_F(DeepLinkActor, TheOpenCommandRunsThroughTheCommandActorToTheAccountActor) {
    auto with_links = context(queue.first);
    with_links.deep_link = runtime.block_on(start_deep_link(queue.first));
    actor = runtime.block_on(start_actor(std::move(with_links), manager, std::move(queue.second)));
    send(scoped(K::RequestDeepLinkOpen{store::DeepLinkText{with_token("quenda://account/authorize/")}}));
    send(scoped(K::RequestDeepLinkOpen{store::DeepLinkText{with_token("quenda://account/nothing/")}}));
    settle();
    std::vector<std::string> tokens;
    while (auto request = account_queue.second.try_recv()) {
        if (const auto* authorize = std::get_if<account::requests::Authorize>(&request->value))
            tokens.push_back(authorize->token);
    }
    EXPECT_EQ(tokens, std::vector<std::string>{std::string(kToken)});
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
    EXPECT_EQ(log_count("Failed to handle deep link request: Invalid deep link URL: quenda://account/nothing"), 1u);
    expect_no_token_logged();
}

TEST_F(DeepLinkActor, TheOpenCommandFailsWithoutTheActorAndWithItsQueueClosed) {
    const auto refused = dispatch(scoped(K::RequestDeepLinkOpen{store::DeepLinkText{"quenda://account"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the deep link actor is not running");

    auto [sender, receiver] = rt::mpsc::channel<std::string>(deep_link::kRequestCapacity);
    receiver.close();
    auto with_closed = context(tap.first);
    with_closed.deep_link = deep_link::DeepLinkActorHandle{sender};
    ASSERT_TRUE(runtime.block_on(pre_store(std::move(with_closed),
                                           scoped(K::RequestDeepLinkOpen{store::DeepLinkText{"quenda://account"}}))));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: channel closed"), 1u);
}

}  // namespace
