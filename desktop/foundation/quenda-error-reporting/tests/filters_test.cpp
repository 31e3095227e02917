#include <quenda/error_reporting/filters.hpp>

#include <gtest/gtest.h>

#include <quenda/testing/log_capture.hpp>

namespace quenda::error_reporting {
namespace {

constexpr std::string_view kWarning = "Discarding error: playback channel disconnected";

Event event_of(std::optional<std::string> service, std::vector<std::optional<std::string>> values) {
    Event event;
    if (service) event.tags["service"] = *service;
    event.tags["timezone"] = "UTC";
    for (auto& value : values) event.exceptions.push_back(ExceptionRecord{"Error", std::move(value), {}});
    return event;
}

TEST(ErrorFilter, DropsOnlyPlaybackChannelDisconnections) {
    struct Case {
        std::string name;
        Event event;
        bool dropped;
    };
    const Case cases[] = {
        {"playback, exact", event_of("playback", {"channel disconnected"}), true},
        {"playback, between other words", event_of("playback", {"send failed: channel disconnected early"}), true},
        {"playback, in an inner record", event_of("playback", {"root channel disconnected", "Service failed"}), true},
        {"playback, in a later record", event_of("playback", {"other", "wrapped: channel disconnected"}), true},
        {"local capture", event_of("local_capture", {"channel disconnected"}), false},
        {"main", event_of("main", {"channel disconnected"}), false},
        {"a capital C", event_of("playback", {"Channel disconnected"}), false},
        {"no exception records", event_of("playback", {}), false},
        {"records without values", event_of("playback", {std::nullopt, std::nullopt}), false},
        {"no service tag", event_of(std::nullopt, {"channel disconnected"}), false},
        {"a service that only starts with playback", event_of("playback2", {"channel disconnected"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::LogCapture logs;
        EXPECT_EQ(filter_error_event(c.event), c.dropped);
        const auto warnings = logs.matching(kWarning);
        ASSERT_EQ(warnings.size(), c.dropped ? 1u : 0u);
        if (c.dropped) {
            EXPECT_EQ(warnings[0], (quenda::testing::CapturedLog{log::Level::Warn, "quenda_error_reporting::filters",
                                                                 std::string(kWarning)}));
        }
        EXPECT_EQ(before_send(c.event).has_value(), !c.dropped);
    }
}

TEST(ErrorFilter, DropsEvenWhenWarningsAreNotLogged) {
    const auto previous = log::max_level();
    log::set_max_level(log::LevelFilter::Error);
    EXPECT_TRUE(filter_error_event(event_of("playback", {"channel disconnected"})));
    log::set_max_level(previous);
}

}  // namespace
}  // namespace quenda::error_reporting
