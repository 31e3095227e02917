#include <quenda/execution_scope/execution_scope.hpp>

#include <cstdlib>
#include <mutex>
#include <string>

#include <quenda/base/fatal.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::execution_scope {
namespace {

ExecutionScope read_execution_scope() {
    const char* value = std::getenv("QUENDA_EXECUTION_SCOPE");
    if (value == nullptr || !base::is_valid_utf8(value)) return ExecutionScope::Prod;
    return parse_execution_scope(value);
}

}  // namespace

std::string_view to_text(ExecutionScope scope) {
    switch (scope) {
        case ExecutionScope::Prod: return "prod";
        case ExecutionScope::Dev: return "dev";
        case ExecutionScope::Sidekick: return "sidekick";
    }
    return "prod";
}

std::optional<ExecutionScope> try_parse_execution_scope(std::string_view text) {
    if (text == "prod") return ExecutionScope::Prod;
    if (text == "dev") return ExecutionScope::Dev;
    if (text == "sidekick") return ExecutionScope::Sidekick;
    return std::nullopt;
}

ExecutionScope parse_execution_scope(std::string_view text) {
    if (auto scope = try_parse_execution_scope(text)) return *scope;
    quenda::base::fatal("Invalid execution scope: " + std::string(text));
}

ExecutionScope execution_scope() {
    static std::once_flag once;
    static ExecutionScope scope = ExecutionScope::Prod;
    std::call_once(once, [] { scope = read_execution_scope(); });
    return scope;
}

}  // namespace quenda::execution_scope
