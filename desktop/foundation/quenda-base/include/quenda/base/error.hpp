#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::base {

// What an error is, for a caller that acts on it rather than shows it: its raiser tags it with a
// kind of its own, an object of static storage compared by address (most errors have none).
struct ErrorKind {
    std::string_view name;
};

// An error value: an outer message and the chain of its causes, outermost first.
// The short form is the outer message; the detailed form adds a blank line,
// "Caused by:" and one indented line per cause (numbered when there are several). An error
// that becomes the cause of another keeps its kind: the outer one failed for the same reason.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, Error cause) : kind_(cause.kind_) {
        chain_.reserve(cause.chain_.size() + 1);
        chain_.push_back(std::move(message));
        for (auto& c : cause.chain_) chain_.push_back(std::move(c));
    }

    // Wraps this error as the cause of a new outer message.
    [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    [[nodiscard]] Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

    [[nodiscard]] const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // The causes below the outer message, outermost first.
    [[nodiscard]] std::vector<std::string> causes() const {
        if (chain_.size() <= 1) return {};
        return {chain_.begin() + 1, chain_.end()};
    }
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
    [[nodiscard]] std::string detailed() const;
    // Every message, outermost first, joined by ": " (the one-line form debug texts use).
    [[nodiscard]] std::string joined() const;

    // The same error, of `kind`.
    [[nodiscard]] Error with_kind(const ErrorKind& kind) && {
        kind_ = &kind;
        return std::move(*this);
    }
    [[nodiscard]] bool is(const ErrorKind& kind) const { return kind_ == &kind; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
    const ErrorKind* kind_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The error of a failed system call: strerror text of errno (or of the given code).
Error os_error(int code);
Error last_os_error();

}  // namespace quenda::base
