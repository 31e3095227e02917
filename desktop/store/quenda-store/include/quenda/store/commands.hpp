#pragma once

// Commands and the messages of the web page in and out of JSON, and their debug text.
// These are compiled once, in commands.cpp: a caller needs the model's types, not its
// descriptors.
//
// CommandKind (generated) holds one command by its position in the vocabulary, not as a
// std::variant: ask it with is<CommandKind::RequestUndo>(), get_if<...>() and index(), and
// switch on the positions, CommandKind::RequestUndo::kIndex. A copy is deep, menu items'
// and notification actions' commands included.
//
// The three reading routes differ as the JSON core's do (json.hpp): from a parsed Value
// (a page's command, once its message is read) a command's tag must be its dotted name;
// from buffered content (a command nested in a menu item or a notification action that
// was read ahead) the tag may also be the command's position in the vocabulary.

#include <quenda/json/content.hpp>
#include <quenda/json/error.hpp>
#include <quenda/json/json.hpp>
#include <quenda/json/value.hpp>
#include <quenda/store/model/patches.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::store {

// The dotted name of a command ("request.undo"): the value of its "kind" tag.
[[nodiscard]] std::string_view command_name(const CommandKind& kind);

[[nodiscard]] json::Result<GenericCommand> command_from_text(std::string_view text);
[[nodiscard]] json::Result<GenericCommand> command_from_value(json::Value value);
[[nodiscard]] json::Result<GenericCommand> command_from_content(json::Content content);
// Every key, in declaration order ("kind" first in the command's own object).
[[nodiscard]] std::string command_to_text(const GenericCommand& command);
// Keys in byte order, as every Value holds them.
[[nodiscard]] json::Value command_to_value(const GenericCommand& command);

// Debug text, for log lines only. A login token shows as ***, a deep link only up to its
// "authorize" segment.
[[nodiscard]] std::string debug_text(const GenericCommand& command, json::DebugStyle style = json::DebugStyle::Compact);
[[nodiscard]] std::string debug_text(const CommandKind& kind, json::DebugStyle style = json::DebugStyle::Compact);

// ------------------------------------------------------------------ messages of the web page

// A page's message once read: a command for the core, or a request for the page's window.
using PageMessage = std::variant<GenericCommand, ControlRequest>;

// The log target of the page messages that cannot be read.
inline constexpr std::string_view kPageMessageTarget = "quenda_window::ipc";

// Reads the text a page posted, with the JSON core's nesting limit. A text that is no
// IPCMessage is logged at error level as "Failed to parse IPC request: " and the error; an
// "ipc" message that holds no GenericCommand as "Failed to parse IPC message: " and the
// error. Either gives nothing: the message is dropped whole.
[[nodiscard]] std::optional<PageMessage> read_page_message(std::string_view text);

// What a log line says of a page message that could not be read: the reader's error, cut
// after its first 1,024 characters (a reader's error may quote a value of the message whole),
// then the message's size when it was cut.
inline constexpr std::size_t kLoggedErrorLimit = 1024;
[[nodiscard]] std::string abridged_error(std::string_view error, std::size_t message_bytes);

// The first step alone, without logging: the text as an IPCMessage.
[[nodiscard]] json::Result<IPCMessage> ipc_message_from_text(std::string_view text);

// ------------------------------------------------------------------ patch records, page events and external messages

[[nodiscard]] json::Result<GenericPatchRecord> patch_record_from_value(json::Value value);
[[nodiscard]] json::Result<std::vector<GenericPatchRecord>> patch_records_from_value(json::Value value);
[[nodiscard]] json::Value patch_records_to_value(const std::vector<GenericPatchRecord>& records);

// What the core tells a page: {"kind": "<variant>", ...its fields}; a non-finite peak is
// written as null.
[[nodiscard]] json::Value main_event_to_value(const MainEventPayload& payload);
[[nodiscard]] json::Result<MainEventPayload> main_event_from_value(json::Value value);

[[nodiscard]] json::Result<IpcExternalMessage> external_message_from_value(json::Value value);
[[nodiscard]] json::Value external_message_to_value(const IpcExternalMessage& message);

}  // namespace quenda::store
