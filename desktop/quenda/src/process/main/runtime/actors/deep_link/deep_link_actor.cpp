/*
 * Turns links handed to the program into commands. The handle queues the text, and one spawned
 * coroutine takes the texts in turn, parses each and queues the command it stands for. Under
 * parse_deep_link lies a URL parser that cuts off the fragment and the query, then reads authority
 * and path by rules that differ between the web's special schemes and all others. Parts that need
 * it are stored percent-encoded, and since '%' is in none of the encode sets, escapes already in
 * the input are kept as they are.
 */
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/runtime.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace quenda::process::main::runtime::actors::deep_link {
namespace {

using store::GenericCommand;

// The one message for input that is empty, does not begin with a letter, has no ':' or has a
// character before it that no scheme may hold.
constexpr std::string_view kNoScheme = "relative URL without a base";
// Written in lower case because parse_url lowers the scheme before it is compared.
constexpr std::array<std::string_view, 2> kLinkSchemes{"quenda", "quenda-dev"};
constexpr std::string_view kAccountHost = "account";
constexpr std::string_view kAuthorizeSegment = "authorize";

// ------------------------------------------------------------------ URL parsing

struct SpecialScheme {
    std::string_view name;
    // Empty for "file", so no port is dropped as that scheme's default.
    std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{{"ftp", 21},
                                                       {"file", std::nullopt},
                                                       {"http", 80},
                                                       {"https", 443},
                                                       {"ws", 80},
                                                       {"wss", 443}}};

// Expects a lowered scheme. The pointer leads into the constant table and stays valid, and null
// means that the scheme is not special.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& special : kSpecialSchemes) {
        if (special.name == scheme) return &special;
    }
    return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The cast matters where char is signed: without it the bytes of non-ASCII text would be negative,
// count as controls and be trimmed.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The standard's sets of code points that are percent-encoded in each part.
enum class EncodeSet { C0, Fragment, Query, Path, Userinfo };

// The tests run from the smallest set to the largest, and each early return closes one set. Their
// order is part of the result: '`' is encoded in a fragment and in a path but not in a query, and
// '#' in a query but not in a fragment.
bool encoded_in(char ch, EncodeSet set) {
    const auto c = static_cast<unsigned char>(ch);
    // Holds for every set. Bytes beyond ASCII are encoded one by one, so "é" in UTF-8 becomes
    // "%C3%A9".
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::C0) return false;
    if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
    if (set == EncodeSet::Fragment) return c == '`';
    if (c == '#') return true;
    if (set == EncodeSet::Query) return false;
    if (c == '?' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::Path) return false;
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

std::string encode(std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!encoded_in(c, set)) {
            out.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        // The high half of the byte comes first, so a space (0x20) gives "%20".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    return out;
}

bool is_forbidden_host_char(char c) {
    // The length is given because the text begins with a zero byte, at which a plain literal would
    // end. It must be kept in step with the characters.
    constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return kForbidden.find(c) != std::string_view::npos;
}

bool is_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
    // The shortest form ".." has 2 characters and the longest "%2e%2e" has 6, so other lengths are
    // refused without building a copy.
    if (segment.size() < 2 || segment.size() > 6) return false;
    std::string lowered;
    for (char c : segment) lowered.push_back(lower(c));
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The input without its leading and trailing C0 controls and spaces, and without any tab or
// newline.
std::string clean_input(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

// Reads the user info, then the port, then the host, each cut off what the step before left. On
// failure url may be partly filled, and parse_url drops it.
base::Status parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
    // The last '@' ends the user info, so "a@b@host" has the user "a%40b" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        // The user name and the password are encoded apart: the first ':' divides them.
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t divide = userinfo.find(':');
        url.userinfo = encode(userinfo.substr(0, divide), EncodeSet::Userinfo);
        // Later colons belong to the password and are encoded: "u:p:q" gives "u:p%3Aq".
        if (divide != std::string_view::npos) *url.userinfo += ":" + encode(userinfo.substr(divide + 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // A port follows the last ':' outside an IPv6 address's brackets.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // In "[::1]" the last ':' lies before the bracket, so there is no port. In "[::1]:80" it lies
    // after it, and the port is 80.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        const std::string_view digits = authority.substr(colon + 1);
        // A ':' with nothing after it is accepted and leaves the port unset.
        if (!digits.empty()) {
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // Refuses digits that overflow, text left over as in "80a", and values such as 70000
            // that would not fit 16 bits.
            if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
                return base::fail("invalid port number");
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    if (host.empty()) {
        if (special) return base::fail("empty host");
        // An empty host is stored rather than left unset, so serialize() still writes the "//" for
        // it.
        url.host = std::string();
        return {};
    }
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) return base::fail("invalid IPv6 address");
        for (char c : host.substr(1, host.size() - 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return base::fail("invalid IPv6 address");
        }
        std::string lowered;
        for (char c : host) lowered.push_back(lower(c));
        url.host = std::move(lowered);
        return {};
    }
    if (std::any_of(host.begin(), host.end(), is_forbidden_host_char) || (special && host.find('%') != host.npos))
        return base::fail("invalid domain character");
    if (special) {
        std::string lowered;
        for (char c : host) lowered.push_back(lower(c));
        url.host = std::move(lowered);
    } else {
        // The case is kept here, unlike in the special schemes above.
        url.host = encode(host, EncodeSet::C0);
    }
    return {};
}

// Resolves dot segments while it splits: "a/./b/../c" gives "a" and "c".
void parse_path(std::string_view path, ParsedUrl& url) {
    // `path` begins with its first segment (the leading "/" is gone).
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            // A ".." with nothing left to remove is passed over, so a path cannot climb above its
            // root.
            if (!url.segments.empty()) url.segments.pop_back();
            // The empty last segment keeps the closing slash: "a/b/.." gives "a" and an empty one,
            // written as "/a/".
            if (last) url.segments.emplace_back();
        } else if (is_dot(segment)) {
            if (last) url.segments.emplace_back();
        } else {
            url.segments.push_back(encode(segment, EncodeSet::Path));
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

// Joins the stored parts without encoding them again, since parse_url has already done so.
std::string ParsedUrl::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (userinfo && !userinfo->empty()) out += *userinfo + "@";
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += opaque;
    } else {
        // Without a host, a path that begins with an empty segment would read as one.
        if (!host && segments.size() > 1 && segments.front().empty()) out += "/.";
        // Each segment brings its own slash. Without a host, an empty segment followed by "x" is
        // written "/.//x".
        for (const auto& segment : segments) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

base::Result<ParsedUrl> parse_url(std::string_view text) {
    const std::string input = clean_input(text);
    // A view into the cleaned input, which lives until the return. What goes into url is copied
    // out of it.
    std::string_view rest = input;
    if (rest.empty() || !is_alpha(rest.front())) return base::fail(std::string(kNoScheme));
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return base::fail(std::string(kNoScheme));
    ParsedUrl url;
    for (char c : rest.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return base::fail(std::string(kNoScheme));
        url.scheme.push_back(lower(c));
    }
    rest.remove_prefix(colon + 1);

    // The fragment is cut off before the query because a '?' after the '#' belongs to it:
    // "s:x?a#b?c" has the query "a" and the fragment "b?c".
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), EncodeSet::Query);
        rest = rest.substr(0, question);
    }

    const SpecialScheme* special = special_scheme(url.scheme);
    if (special) {
        // The web's schemes read "\" as "/" and always have a host and a path.
        std::string slashed(rest);
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        std::string_view view = slashed;
        while (!view.empty() && view.front() == '/') view.remove_prefix(1);
        const std::size_t end = view.find('/');
        if (auto parsed = parse_authority(view.substr(0, end), true, url); !parsed) return std::unexpected(parsed.error());
        if (url.port && url.port == special->default_port) url.port.reset();
        if (end == std::string_view::npos) {
            url.segments.emplace_back();
        } else {
            parse_path(view.substr(end + 1), url);
        }
        return url;
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find('/');
        if (auto parsed = parse_authority(rest.substr(0, end), false, url); !parsed) return std::unexpected(parsed.error());
        // Without a '/' after the authority the segments stay empty, a case parse_deep_link has to
        // test for.
        if (end != std::string_view::npos) parse_path(rest.substr(end + 1), url);
        return url;
    }
    if (rest.starts_with("/")) {
        parse_path(rest.substr(1), url);
        return url;
    }
    // Neither "//" nor "/" follows the scheme, as in "quenda:account", so the rest is kept as one
    // text and host and segments stay unset.
    url.opaque_path = true;
    url.opaque = encode(rest, EncodeSet::C0);
    return url;
}

base::Result<GenericCommand> parse_deep_link(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(std::move(url.error()));
    // The token follows the first path segment: it never enters a message.
    const std::string shown = log::loggable_link(url->serialize());
    // A link without a host fails here too, since an unset host equals no name.
    if (std::find(kLinkSchemes.begin(), kLinkSchemes.end(), url->scheme) == kLinkSchemes.end() ||
        url->host != kAccountHost)
        return base::fail("Invalid deep link URL: " + shown);
    // The test for no segments must come before front() is called below.
    if (url->opaque_path || url->segments.empty()) return base::fail("Invalid account deep link URL: " + shown);
    if (url->segments.front() != kAuthorizeSegment) return base::fail("Invalid deep link URL: " + shown);
    if (url->segments.size() < 2) return base::fail("Missing token in account authorize deep link: " + shown);
    // The token is passed on as parsed, in its percent-encoded form.
    return GenericCommand{.kind = store::CommandKind::RequestAccountAuthorize{store::MaskedText{url->segments[1]}}};
}

namespace {

rt::Task<base::Status> handle_link(CommandSender commands, std::string url) {
    auto command = parse_deep_link(url);
    if (!command) co_return std::unexpected(std::move(command.error()));
    auto sending = queue_request(std::move(commands), std::move(*command));
    co_return co_await std::move(sending);
}

// Handles one link at a time, so commands are queued in the order the links came. The loop ends
// when the channel gives no further text.
rt::Task<void> run_deep_link_actor(CommandSender commands, rt::mpsc::Receiver<std::string> requests) {
    while (auto url = co_await requests.recv()) {
        auto handling = handle_link(commands, std::move(*url));
        auto handled = co_await std::move(handling);
        // A link that fails is logged and does not end the loop, so later ones are still handled.
        if (!handled) QLOG_ERROR(kLogTarget, "Failed to handle deep link request: {}", handled.error().message());
    }
}

}  // namespace

// The status speaks for the queueing alone, because the link is parsed later and a bad one shows
// up only in the log.
rt::Task<base::Status> DeepLinkActorHandle::open(std::string url) const { return queue_request(requests, std::move(url)); }

// The receiver moves into the spawned coroutine and the sender into the handle, which is then the
// way to reach the actor.
DeepLinkActorHandle init_deep_link_actor(CommandSender commands) {
    auto [sender, receiver] = rt::mpsc::channel<std::string>(kRequestCapacity);
    (void)rt::spawn(run_deep_link_actor(std::move(commands), std::move(receiver)));
    return DeepLinkActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::deep_link
