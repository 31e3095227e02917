#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::error_reporting {

// "<scheme>://<public key>@<host>[:<port>]/[<path>/]<project id>".
struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string public_key;
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // between the host and the project id, with its slashes ("/" when none)
    std::string project_id;

    // Where events are posted: "<scheme>://<host>:<port><path>api/<project id>/envelope/".
    [[nodiscard]] std::string envelope_url() const;
};

// The error never quotes the text, which holds the key.
base::Result<Dsn> parse_dsn(std::string_view text);

}  // namespace quenda::error_reporting
