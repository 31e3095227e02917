/*
 * Splits a DSN from left to right into scheme, key, host, port, path and project id, and rebuilds
 * the posting URL from those parts. Each step cuts its piece off the remaining text, and the first
 * piece that does not fit ends the parse with the same fixed error.
 */
#include <quenda/error_reporting/dsn.hpp>

#include <quenda/base/parse_int.hpp>

namespace quenda::error_reporting {

namespace {

// Keeps separators, spaces and line breaks out of the key and host, which are later pasted into a
// header and a URL. Empty text fails too.
bool is_plain(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return !text.empty();
}

}  // namespace

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + ":" + std::to_string(port) + path + "api/" + project_id + "/envelope/";
}

base::Result<Dsn> parse_dsn(std::string_view text) {
    auto invalid = [] { return base::fail("Invalid error-reporting DSN"); };
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return invalid();
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") return invalid();
    std::string_view rest = text.substr(scheme_end + 3);

    const auto at = rest.find('@');
    if (at == std::string_view::npos) return invalid();
    std::string_view user = rest.substr(0, at);
    // A password after the key is dropped: "abc:def" gives the key "abc".
    if (const auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
    if (!is_plain(user)) return invalid();
    dsn.public_key = std::string(user);
    rest = rest.substr(at + 1);

    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return invalid();
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    // A port of 0 is refused. A bracketed IPv6 host fails the character check below, with or
    // without a port.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        auto port = base::parse_int<std::uint16_t>(authority.substr(colon + 1));
        if (!port || *port == 0) return invalid();
        dsn.port = *port;
        authority = authority.substr(0, colon);
    } else {
        dsn.port = dsn.scheme == "https" ? 443 : 80;
    }
    if (!is_plain(authority)) return invalid();
    dsn.host = std::string(authority);

    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The id is the last segment and the path keeps its slashes: "/a/7/" is trimmed to "/a/7" and
    // gives id "7" and path "/a/", while "/7" gives path "/". A lone "/" leaves an empty id, which
    // is refused.
    const auto last = path.rfind('/');
    const std::string_view id = path.substr(last + 1);
    if (id.empty() || !base::parse_int<std::uint64_t>(id)) return invalid();
    dsn.project_id = std::string(id);
    dsn.path = std::string(path.substr(0, last + 1));
    if (dsn.path.find_first_of("?#@") != std::string::npos) return invalid();
    return dsn;
}

}  // namespace quenda::error_reporting
