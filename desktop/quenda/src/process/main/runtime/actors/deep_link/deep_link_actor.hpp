#pragma once

// The deep link actor: each link the program is handed (on its command line, from a second
// start, from the window) is parsed into the command it stands for and put on the command
// queue, where the command actor runs it like a command of the page. One link is understood:
// the account web site's return link, "quenda://account/authorize/<login token>", which
// becomes "request.account.authorize". A link that means nothing is logged and dropped;
// no log line shows the link past its first path segment, where a token would follow.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::deep_link {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::deep_link";
inline constexpr std::size_t kRequestCapacity = 8;

// Cloneable; `open` waits for room in the queue and fails only when the actor is gone
// ("channel closed").
struct DeepLinkActorHandle {
    rt::mpsc::Sender<std::string> requests;

    [[nodiscard]] rt::Task<base::Status> open(std::string url) const;
};

// Starts the actor on the current runtime; it ends once every handle is dropped.
DeepLinkActorHandle init_deep_link_actor(CommandSender commands);

// An absolute URL after the URL standard's rules for the schemes links use: the scheme
// lower-cased, the host as written (lower-cased for the web's special schemes), the path as
// segments (or one opaque text when the URL has neither host nor leading "/"), the query and
// the fragment; characters the standard encodes are percent-encoded.
struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> userinfo;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // Without a host and a leading "/", the path is one opaque text.
    bool opaque_path = false;
    std::string opaque;
    std::vector<std::string> segments;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] std::string serialize() const;
};

// Fails with the parser's message: "relative URL without a base", "empty host", "invalid
// port number", "invalid IPv6 address" or "invalid domain character".
[[nodiscard]] base::Result<ParsedUrl> parse_url(std::string_view text);

// The command a link stands for, or why it stands for none: "Invalid deep link URL: ",
// "Invalid account deep link URL: " or "Missing token in account authorize deep link: "
// with the link cut after its first path segment, or the URL parser's message.
[[nodiscard]] base::Result<store::GenericCommand> parse_deep_link(std::string_view url);

}  // namespace quenda::process::main::runtime::actors::deep_link
