#include <quenda/log/log.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using quenda::log::Level;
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
    auto counted = [&] { return ++formatted; };
    QLOG_DEBUG("quenda::x", "{}", counted());
    QLOG_INFO("quenda::x", "value {}", counted());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(capture.entries(), (std::vector<CapturedLog>{{Level::Info, "quenda::x", "value 1"}}));
}

TEST(LogFacade, LongestTargetPrefixDecides) {
    LogCapture capture;
    quenda::log::set_target_filters({{"noisy", Level::Warn}, {"noisy::loud", Level::Error}});
    QLOG_INFO("noisy::a", "dropped");
    QLOG_WARN("noisy::a", "kept");
    QLOG_WARN("noisy::loud::b", "dropped");
    QLOG_INFO("noisyneighbour", "kept too");  // a prefix matches whole path segments only
    quenda::log::set_target_filters({});
    EXPECT_EQ(capture.entries(), (std::vector<CapturedLog>{{Level::Warn, "noisy::a", "kept"},
                                                           {Level::Info, "noisyneighbour", "kept too"}}));
}

}  // namespace
