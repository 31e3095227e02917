/*
 * Turns log records that pass a threshold into breadcrumbs for a client, either the logger's own
 * or one shared by the process through an atomic slot. The shared client is looked up anew for
 * each record, so set_breadcrumb_client() also takes effect on loggers already in use.
 */
#include <quenda/log/breadcrumb.hpp>

#include <atomic>

namespace quenda::log {
namespace {

std::atomic<std::shared_ptr<BreadcrumbClient>>& client_slot() {
    // Allocated once and never freed, so a thread still logging while static objects are destroyed
    // finds a live slot.
    static auto* slot = new std::atomic<std::shared_ptr<BreadcrumbClient>>();
    return *slot;
}

}  // namespace

std::string_view breadcrumb_level_name(BreadcrumbLevel level) {
    switch (level) {
        case BreadcrumbLevel::Debug: return "debug";
        case BreadcrumbLevel::Info: return "info";
        case BreadcrumbLevel::Warning: return "warning";
        case BreadcrumbLevel::Error: return "error";
        case BreadcrumbLevel::Fatal: return "fatal";
    }
    return "debug";
}

BreadcrumbLevel breadcrumb_level(Level level) {
    switch (level) {
        case Level::Error: return BreadcrumbLevel::Error;
        case Level::Warn: return BreadcrumbLevel::Warning;
        case Level::Info: return BreadcrumbLevel::Info;
        case Level::Debug:
        case Level::Trace: return BreadcrumbLevel::Debug;
    }
    return BreadcrumbLevel::Debug;
}

void set_breadcrumb_client(std::shared_ptr<BreadcrumbClient> client) { client_slot().store(std::move(client)); }

std::shared_ptr<BreadcrumbClient> breadcrumb_client() { return client_slot().load(); }

void BreadcrumbLogger::log(const Record& record) {
    if (!passes(record.level, threshold_)) return;
    // This local reference keeps the client alive through add_breadcrumb() even if another thread
    // replaces the shared one meanwhile.
    std::shared_ptr<BreadcrumbClient> client = client_ ? client_ : breadcrumb_client();
    if (!client) return;
    client->add_breadcrumb(Breadcrumb{"log", std::string(record.message), breadcrumb_level(record.level),
                                      std::chrono::system_clock::now()});
}

}  // namespace quenda::log
