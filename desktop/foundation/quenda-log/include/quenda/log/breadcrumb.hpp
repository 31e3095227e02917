#pragma once

// Log records as breadcrumbs of the error-reporting client, so that an error report
// carries the lines that came before it. The client is reached through the least
// interface the sink needs; the error-reporting set-up puts the real client in the slot
// once it runs, and until then (or without it) breadcrumbs go nowhere.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <quenda/log/output.hpp>

namespace quenda::log {

enum class BreadcrumbLevel { Debug, Info, Warning, Error, Fatal };

// "debug", "info", "warning", "error", "fatal".
std::string_view breadcrumb_level_name(BreadcrumbLevel level);

// Error and warn keep their severity; info is info; debug and trace are both debug.
BreadcrumbLevel breadcrumb_level(Level level);

struct Breadcrumb {
    std::string type;
    std::string message;
    BreadcrumbLevel level = BreadcrumbLevel::Info;
    std::chrono::system_clock::time_point timestamp;
    friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

class BreadcrumbClient {
public:
    virtual ~BreadcrumbClient() = default;
    // Keeps the breadcrumb for later reports; never fails towards the caller.
    virtual void add_breadcrumb(Breadcrumb breadcrumb) = 0;
};

// The process's error-reporting client, or none.
void set_breadcrumb_client(std::shared_ptr<BreadcrumbClient> client);
std::shared_ptr<BreadcrumbClient> breadcrumb_client();

// Copies records at or above its threshold into breadcrumbs of type "log". With no client
// given it uses the process's slot at each record.
class BreadcrumbLogger final : public LogOutput {
public:
    explicit BreadcrumbLogger(LevelFilter threshold, std::shared_ptr<BreadcrumbClient> client = nullptr)
        : threshold_(threshold), client_(std::move(client)) {}

    bool enabled(Level level) const override { return passes(level, threshold_); }
    void log(const Record& record) override;
    void flush() override {}

private:
    const LevelFilter threshold_;
    const std::shared_ptr<BreadcrumbClient> client_;
};

}  // namespace quenda::log
