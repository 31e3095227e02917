/*
 * Renders an error's chain of messages as an indented block or as one line, and turns errno values
 * into errors of the same type.
 */
#include <quenda/base/error.hpp>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenda::base {

// Causes are numbered, from 0, only when there are two or more: a chain of a, b, c lists "0: b"
// and "1: c", while a chain of a, b lists a bare b.
std::string Error::detailed() const {
    std::string out = message();
    if (chain_.size() <= 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    ";
        out += chain_[1];
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += "\n    ";
        out += std::to_string(i - 1);
        out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string Error::joined() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i != 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

Error os_error(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

Error last_os_error() { return os_error(errno); }

}  // namespace quenda::base
