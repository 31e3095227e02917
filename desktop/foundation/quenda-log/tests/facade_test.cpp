/*
 * Follows log macro calls through to the entries that LogCapture collects, covering the maximum
 * level, message formatting and target filters. The maximum level and the filters are set through
 * free functions and apply to every macro call, not to one logger object.
 */
#include <quenda/log/log.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using quenda::log::Level;
using quenda::log::LevelFilter;
using quenda::testing::CapturedLog;
using quenda::testing::LogCapture;

TEST(LogFacade, LevelNames) {
    EXPECT_EQ(quenda::log::level_name(Level::Error), "ERROR");
    EXPECT_EQ(quenda::log::level_name(Level::Warn), "WARN");
    EXPECT_EQ(quenda::log::level_name(Level::Info), "INFO");
    EXPECT_EQ(quenda::log::level_name(Level::Debug), "DEBUG");
    EXPECT_EQ(quenda::log::level_name(Level::Trace), "TRACE");
}

TEST(LogFacade, MaxLevelDropsBeforeFormatting) {
    LogCapture capture;
    quenda::log::set_max_level(Level::Info);
    int formatted = 0;
    // Counts how often a macro evaluates its argument. The Debug call is above the Info limit and
    // must not run it, so the Info call that follows logs "value 1" rather than "value 2".
    auto counted = [&] { return ++formatted; };
    QLOG_DEBUG("quenda::x", "{}", counted());
    QLOG_INFO("quenda::x", "value {}", counted());
    EXPECT_EQ(formatted, 1);
    quenda::log::set_max_level(LevelFilter::Off);
    QLOG_ERROR("quenda::x", "{}", counted());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(capture.entries(), (std::vector<CapturedLog>{{Level::Info, "quenda::x", "value 1"}}));
}

TEST(LogFacade, ConstantMessagesKeepTheirText) {
    LogCapture capture;
    QLOG_INFO("quenda::x", "no arguments here");
    // Text without arguments is still a format string, so doubled braces collapse to single ones.
    QLOG_INFO("quenda::x", "braces {{doubled}}");
    QLOG_INFO("quenda::x", "{}", std::string(600, 'x'));  // longer than the stack buffer
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "no arguments here");
    EXPECT_EQ(entries[1].text, "braces {doubled}");
    EXPECT_EQ(entries[2].text, std::string(600, 'x'));
}

TEST(LogFacade, TargetFiltersMuteTheirPrefixAtTheirLevelAndMoreSevere) {
    LogCapture capture;
    // A pair mutes its own level and the more severe ones, the opposite direction to a maximum
    // level. Debug on "noisy" therefore drops Error and Debug but lets Trace through, and Info on
    // "chatty::" drops Warn but passes Debug.
    quenda::log::set_target_filters({{LevelFilter::Debug, "noisy"}, {LevelFilter::Info, "chatty::"}});
    QLOG_ERROR("noisy::a", "dropped");
    QLOG_DEBUG("noisy", "dropped");
    QLOG_ERROR("noisyneighbour", "dropped too: a byte prefix, not a path segment");
    QLOG_TRACE("noisy::a", "more verbose than the pair passes");
    QLOG_WARN("chatty::b", "dropped");
    QLOG_DEBUG("chatty::b", "passes");
    QLOG_ERROR("quiet", "passes");
    // Emptied again so that the filters do not reach into later tests.
    quenda::log::set_target_filters({});
    EXPECT_EQ(capture.entries(), (std::vector<CapturedLog>{{Level::Trace, "noisy::a", "more verbose than the pair passes"},
                                                           {Level::Debug, "chatty::b", "passes"},
                                                           {Level::Error, "quiet", "passes"}}));
}

TEST(LogFacade, MutedByOffPairMutesNothing) {
    // The target does match the prefix, but no record is at Off or more severe than it, so the
    // pair has nothing to mute.
    const std::vector<quenda::log::TargetFilter> filters{{LevelFilter::Off, "x"}};
    EXPECT_FALSE(quenda::log::muted_by(filters, Level::Error, "x::y"));
}

}  // namespace
