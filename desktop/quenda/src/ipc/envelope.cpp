#include "ipc/envelope.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

namespace quenda::ipc {
namespace {

template <class T>
base::Result<T> read_text(std::string_view text) {
    auto read = json::from_text<T>(text);
    if (!read) return base::fail(read.error().message());
    return std::move(*read);
}

}  // namespace

base::Result<ServiceToMainEnvelope> read_service_envelope(std::string_view text) {
    return read_text<ServiceToMainEnvelope>(text);
}

base::Result<MainToServiceEnvelope> read_main_envelope(std::string_view text) {
    return read_text<MainToServiceEnvelope>(text);
}

void write_envelope(const ServiceToMainEnvelope& envelope, std::string& out) { json::write_text(envelope, out); }
void write_envelope(const MainToServiceEnvelope& envelope, std::string& out) { json::write_text(envelope, out); }
std::string debug_text(const ServiceToMainEnvelope& envelope) { return json::debug_text(envelope); }
std::string debug_text(const MainToServiceEnvelope& envelope) { return json::debug_text(envelope); }

base::Result<IpcExternalMessage> read_external_message(json::Value value) {
    auto read = json::from_value<IpcExternalMessage>(std::move(value));
    if (!read) return base::fail(read.error().message());
    return std::move(*read);
}

json::Value external_message_value(const IpcExternalMessage& message) { return json::to_value(message); }
std::string debug_text(const IpcExternalMessage& message) { return json::debug_text(message); }

}  // namespace quenda::ipc
