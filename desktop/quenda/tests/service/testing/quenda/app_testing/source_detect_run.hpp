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
    // Each report is waited for a minute at most, so a child that never reports fails the
    // test by saying so instead of hanging until ctest's timeout.
    constexpr auto kReportWait = std::chrono::seconds(60);
    auto waiting_first = quenda::rt::select_biased(receiver->recv(), quenda::rt::sleep(kReportWait));
    auto first = co_await std::move(waiting_first);
    EXPECT_EQ(first.index(), 0u) << "no first source report within 60 s";
    if (first.index() == 0 && std::get<0>(first))
        run.reports.push_back(json::to_text(json::to_value(*std::get<0>(first))));
    change();
    // The source manager's next refresh, two seconds after the first, finds the change.
    auto waiting_second = quenda::rt::select_biased(receiver->recv(), quenda::rt::sleep(kReportWait));
    auto second = co_await std::move(waiting_second);
    EXPECT_EQ(second.index(), 0u) << "no second source report within 60 s of the change";
    if (second.index() == 0 && std::get<0>(second))
        run.reports.push_back(json::to_text(json::to_value(*std::get<0>(second))));
    auto stop = handle->terminate(std::chrono::seconds(5));
    co_await std::move(stop);
    while (co_await receiver->recv()) {
    }
    auto status = handle->status();
    run.status = co_await std::move(status);
    co_return run;
}

}  // namespace service_rig
