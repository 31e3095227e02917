#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenda::execution_scope {

// The deployment scope of every process of one installation. Names that processes of
// different scopes must never share carry the scope's text form.
enum class ExecutionScope : std::uint8_t { Prod = 0, Dev = 1, Sidekick = 2 };

// "prod", "dev", "sidekick".
std::string_view to_text(ExecutionScope scope);

// Exact, case-sensitive match of the three text forms; nothing else.
std::optional<ExecutionScope> try_parse_execution_scope(std::string_view text);

// Maps a text to a scope; any other text is fatal: "Invalid execution scope: " + text.
ExecutionScope parse_execution_scope(std::string_view text);

// The process's scope, read from QUENDA_EXECUTION_SCOPE on the first call (unset or not
// valid UTF-8 means Prod) and cached for the life of the process.
ExecutionScope execution_scope();

}  // namespace quenda::execution_scope
