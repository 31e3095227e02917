/*
 * Turns the messages exchanged with the page, and commands, patch records and events in general,
 * into typed values and back through the json library. Most functions only fix the type for a json
 * call and hand its failure on as a result. The page message reader does more: it reads in two
 * stages, first the envelope, then the command inside it, and logs a failure of either stage
 * itself, with the error text cut to a limit.
 */
#include <quenda/store/commands.hpp>

#include <quenda/log/log.hpp>
#include <quenda/store/model/describe.hpp>

#include <utility>

#include <fmt/format.h>

namespace quenda::store {

std::string_view command_name(const CommandKind& kind) { return kind.name(); }

json::Result<GenericCommand> command_from_text(std::string_view text) { return json::from_text<GenericCommand>(text); }

json::Result<GenericCommand> command_from_value(json::Value value) {
    return json::from_value<GenericCommand>(std::move(value));
}

json::Result<GenericCommand> command_from_content(json::Content content) {
    return json::from_content<GenericCommand>(std::move(content));
}

std::string command_to_text(const GenericCommand& command) { return json::to_text(command); }

json::Value command_to_value(const GenericCommand& command) { return json::to_value(command); }

std::string debug_text(const GenericCommand& command, json::DebugStyle style) {
    return json::debug_text(command, style);
}

std::string debug_text(const CommandKind& kind, json::DebugStyle style) { return json::debug_text(kind, style); }

json::Result<IPCMessage> ipc_message_from_text(std::string_view text) { return json::from_text<IPCMessage>(text); }

// Text up to and including the limit is returned whole. The early return also guarantees that
// error[cut] exists when the loop below first reads it.
std::string abridged_error(std::string_view error, std::size_t message_bytes) {
    if (error.size() <= kLoggedErrorLimit) return std::string(error);
    // If the limit falls on the second byte of a two-byte character, that byte has the form
    // 10xxxxxx, so cut steps back by one to the lead byte. The substring ends before cut, so the
    // whole character is dropped rather than split.
    std::size_t cut = kLoggedErrorLimit;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... ({} characters in all, of a message of {} bytes)", error.substr(0, cut), error.size(),
                       message_bytes);
}

// Returns nothing when either stage fails; the reason is then only in the log, so callers cannot
// tell the two failures apart.
std::optional<PageMessage> read_page_message(std::string_view text) {
    auto message = ipc_message_from_text(text);
    if (!message) {
        QLOG_ERROR(kPageMessageTarget, "Failed to parse IPC request: {}",
                   abridged_error(message.error().message(), text.size()));
        return std::nullopt;
    }
    // Control messages are complete after the first stage and leave here. The dereference on the
    // next statement relies on this: it counts on IPC being the alternative that remains.
    if (auto* control = message->get_if<IPCMessage::Control>()) return PageMessage{std::move(control->message)};
    auto command = command_from_value(std::move(message->get_if<IPCMessage::IPC>()->message.value));
    if (!command) {
        QLOG_ERROR(kPageMessageTarget, "Failed to parse IPC message: {}",
                   abridged_error(command.error().message(), text.size()));
        return std::nullopt;
    }
    return PageMessage{std::move(*command)};
}

// Takes the value over and moves it into the reader, so a caller that still needs it passes a
// copy. The other readers of values below do the same.
json::Result<GenericPatchRecord> patch_record_from_value(json::Value value) {
    return json::from_value<GenericPatchRecord>(std::move(value));
}

json::Result<std::vector<GenericPatchRecord>> patch_records_from_value(json::Value value) {
    return json::from_value<std::vector<GenericPatchRecord>>(std::move(value));
}

json::Value patch_records_to_value(const std::vector<GenericPatchRecord>& records) { return json::to_value(records); }

json::Value main_event_to_value(const MainEventPayload& payload) { return json::to_value(payload); }

json::Result<MainEventPayload> main_event_from_value(json::Value value) {
    return json::from_value<MainEventPayload>(std::move(value));
}

json::Result<IpcExternalMessage> external_message_from_value(json::Value value) {
    return json::from_value<IpcExternalMessage>(std::move(value));
}

json::Value external_message_to_value(const IpcExternalMessage& message) { return json::to_value(message); }

}  // namespace quenda::store
