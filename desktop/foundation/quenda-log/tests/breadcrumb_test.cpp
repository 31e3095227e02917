/*
 * Checks which records BreadcrumbLogger passes on and what the resulting breadcrumbs contain.
 * Recorder acts as the client and keeps what it receives, so a test logs and then inspects its
 * list. Two tests hand the recorder to the logger directly; the last installs it as the client of
 * the whole process and has to remove it again, since that setting outlives the test.
 */
#include <quenda/log/breadcrumb.hpp>

#include <mutex>

#include <gtest/gtest.h>

namespace {

using namespace quenda::log;

class Recorder : public BreadcrumbClient {
public:
    void add_breadcrumb(Breadcrumb b) override {
        // Guards insertion only. The tests read the list without the lock, which works because
        // they log from their own thread.
        std::lock_guard lock(mutex);
        crumbs.push_back(std::move(b));
    }
    std::mutex mutex;
    std::vector<Breadcrumb> crumbs;
};

struct Case {
    LevelFilter threshold;
    Level level;
    std::optional<std::string_view> breadcrumb_level;  // none: no breadcrumb
};

TEST(BreadcrumbLogger, ThresholdAndLevels) {
    // Warn is renamed to "warning", Debug and Trace share "debug", and a threshold of Off drops
    // even Error.
    const Case cases[] = {
        {LevelFilter::Info, Level::Error, "error"},  {LevelFilter::Info, Level::Warn, "warning"},
        {LevelFilter::Info, Level::Info, "info"},    {LevelFilter::Info, Level::Debug, std::nullopt},
        {LevelFilter::Info, Level::Trace, std::nullopt}, {LevelFilter::Trace, Level::Trace, "debug"},
        {LevelFilter::Trace, Level::Debug, "debug"}, {LevelFilter::Off, Level::Error, std::nullopt},
    };
    for (const auto& c : cases) {
        auto recorder = std::make_shared<Recorder>();
        BreadcrumbLogger output(c.threshold, recorder);
        EXPECT_EQ(output.enabled(c.level), c.breadcrumb_level.has_value());
        const auto before = std::chrono::system_clock::now();
        // The braces must arrive unchanged: a record's message is finished text, not a format
        // string.
        output.log(Record{c.level, "quenda::a::b", "text {}", {}});
        SCOPED_TRACE(std::string(level_name(c.level)));
        if (!c.breadcrumb_level) {
            EXPECT_TRUE(recorder->crumbs.empty());
            continue;
        }
        // Fatal on failure, because the next line indexes the first element.
        ASSERT_EQ(recorder->crumbs.size(), 1u);
        const auto& crumb = recorder->crumbs[0];
        EXPECT_EQ(crumb.type, "log");
        EXPECT_EQ(crumb.message, "text {}");
        EXPECT_EQ(breadcrumb_level_name(crumb.level), *c.breadcrumb_level);
        EXPECT_GE(crumb.timestamp, before);
    }
}

TEST(BreadcrumbLogger, TargetIsNotCarried) {
    auto recorder = std::make_shared<Recorder>();
    BreadcrumbLogger output(LevelFilter::Info, recorder);
    output.log(Record{Level::Warn, "one::target", "same", {}});
    output.log(Record{Level::Warn, "another", "same", {}});
    output.log(Record{Level::Warn, "another", "", {}});
    ASSERT_EQ(recorder->crumbs.size(), 3u);
    auto a = recorder->crumbs[0], b = recorder->crumbs[1];
    // The timestamps may differ between the two calls, so they are levelled before the whole
    // breadcrumbs are compared. The targets differed, so equality shows that no field carries
    // them.
    a.timestamp = b.timestamp = {};
    EXPECT_EQ(a, b);
    // An empty message still makes a breadcrumb.
    EXPECT_EQ(recorder->crumbs[2].message, "");
}

TEST(BreadcrumbLogger, UsesTheProcessClientOnceThereIsOne) {
    // Built without a client, this logger has to look for the current one at each call: the same
    // object drops, delivers and drops again as the client comes and goes.
    BreadcrumbLogger output(LevelFilter::Info);
    output.log(Record{Level::Error, "t", "before any client", {}});  // goes nowhere
    auto recorder = std::make_shared<Recorder>();
    set_breadcrumb_client(recorder);
    output.log(Record{Level::Error, "t", "kept", {}});
    set_breadcrumb_client(nullptr);
    output.log(Record{Level::Error, "t", "after", {}});
    ASSERT_EQ(recorder->crumbs.size(), 1u);
    EXPECT_EQ(recorder->crumbs[0].message, "kept");
}

}  // namespace
