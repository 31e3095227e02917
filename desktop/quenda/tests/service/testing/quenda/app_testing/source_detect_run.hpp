#pragma once

// A source_detect child asked for two reports: the one right after Ready, and the next one,
// after `change` has altered the machine's sources; then told to exit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>

#include "ipc/manager.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

namespace service_rig {

struct DetectRun {
    std::vector<std::string> reports;  // as JSON text, whose members print in name order
    std::optional<quenda::service::ServiceStatus> status;
};

inline quenda::rt::Task<DetectRun> detect_two_reports(quenda::ipc::IpcManagerHandle manager,
                                                       std::filesystem::path executable, std::function<void()> change) {
    namespace svc = quenda::service;
    namespace json = quenda::json;
    DetectRun run;
    auto spawned = svc::spawn_service<svc::SourceDetectKind>(manager, {}, {.executable = std::move(executable)});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return run;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    EXPECT_TRUE(receiver);
    if (!receiver) co_return run;
    auto first = co_await receiver->recv();
    if (first) run.reports.push_back(json::to_text(json::to_value(*first)));
    change();
    // The source manager's next refresh, two seconds after the first, finds the change.
    auto second = co_await receiver->recv();
    if (second) run.reports.push_back(json::to_text(json::to_value(*second)));
    auto stop = handle->terminate(std::chrono::seconds(5));
    co_await std::move(stop);
    while (co_await receiver->recv()) {
    }
    auto status = handle->status();
    run.status = co_await std::move(status);
    co_return run;
}

}  // namespace service_rig
