#pragma once

// The envelopes of IPC traffic (described in the model) and their JSON forms. Reading and
// writing are compiled once, in envelope.cpp, so users of the envelopes need only the types.

#include <cstdint>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/json/value.hpp>
#include <quenda/store/model/fwd.hpp>
#include <quenda/store/model/services.hpp>

namespace quenda::ipc {

using store::IpcExternalMessage;
using store::MainToServiceEnvelope;
using store::ServiceToMainEnvelope;

inline ServiceToMainEnvelope register_envelope(std::uint32_t channel) {
    return ServiceToMainEnvelope::make<ServiceToMainEnvelope::kRegister>(channel);
}
inline ServiceToMainEnvelope ready_envelope() { return ServiceToMainEnvelope(ServiceToMainEnvelope::Ready{}); }
inline ServiceToMainEnvelope service_payload(json::Value value) {
    return ServiceToMainEnvelope::make<ServiceToMainEnvelope::kPayload>(std::move(value));
}
inline MainToServiceEnvelope args_envelope(json::Value value) {
    return MainToServiceEnvelope::make<MainToServiceEnvelope::kArgs>(std::move(value));
}
inline MainToServiceEnvelope main_payload(json::Value value) {
    return MainToServiceEnvelope::make<MainToServiceEnvelope::kPayload>(std::move(value));
}
inline MainToServiceEnvelope exit_envelope() { return MainToServiceEnvelope(MainToServiceEnvelope::Exit{}); }

// One frame's body: exactly one envelope, whitespace around it allowed.
base::Result<ServiceToMainEnvelope> read_service_envelope(std::string_view text);
base::Result<MainToServiceEnvelope> read_main_envelope(std::string_view text);
// Compact JSON, appended to `out`.
void write_envelope(const ServiceToMainEnvelope& envelope, std::string& out);
void write_envelope(const MainToServiceEnvelope& envelope, std::string& out);
std::string debug_text(const ServiceToMainEnvelope& envelope);
std::string debug_text(const MainToServiceEnvelope& envelope);

// What an external client's Payload holds.
base::Result<IpcExternalMessage> read_external_message(json::Value value);
json::Value external_message_value(const IpcExternalMessage& message);
std::string debug_text(const IpcExternalMessage& message);

}  // namespace quenda::ipc
