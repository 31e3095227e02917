// URLs the system asks the program to open: its own links, local files, and the rest.

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/window/opened_urls.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace quenda::window {
namespace {

using quenda::log::Level;
using quenda::testing::LogCapture;

// Feeds URLs to handle_opened_urls and compares what comes out on two sides: the events passed to
// the callback and the warnings in the captured log. Here a table is run one URL at a time, and
// each row expects either one event and no log line, or one warning and no event, so a URL that
// leads to both or to neither fails. The second test passes several URLs in a single call. Both
// look at the results right after the call, so the callback must have run by the time it returns.
TEST(OpenedUrls, EachUrlBecomesADeepLinkAFileToOpenOrAWarning) {
    quenda::testing::TempDir dir;
    // The name has a space, so the rows that write it as take%20one.qnd pass only if the escape is
    // decoded. The file must also exist, since a missing one is expected to give a warning
    // instead.
    const auto file = dir.path() / "take one.qnd";
    std::ofstream(file) << "x";
    const std::string file_url = "file://" + (dir.path() / "take%20one.qnd").string();
    // The host localhost counts as this machine, like an empty one; the row with the host server
    // expects a refusal.
    const std::string localhost_url = "file://localhost" + (dir.path() / "take%20one.qnd").string();
    struct Case {
        std::string url;
        std::optional<ManagerEvent> event;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"quenda-dev://open?project=7", events::DeepLinkRequested{"quenda-dev://open?project=7"}, ""},
        {"quenda://login#token", events::DeepLinkRequested{"quenda://login#token"}, ""},
        {file_url, events::OpenFileRequested{file}, ""},
        {localhost_url + "?ignored", events::OpenFileRequested{file}, ""},
        {"file:" + (dir.path() / "take%20one.qnd").string(), events::OpenFileRequested{file}, ""},
        {"file:///nowhere/missing.qnd", std::nullopt, "Unable to open non-existing file: \"/nowhere/missing.qnd\""},
        {"https://example.com/take.qnd", std::nullopt,
         "Unable to convert URL to file path: https://example.com/take.qnd, ()"},
        // Shown as every log line shows a link: up to its first path segment.
        {"file://server/share/take.qnd", std::nullopt, "Unable to convert URL to file path: file://server/share, ()"},
        {"file:///bad%00name", std::nullopt, "Unable to convert URL to file path: file:///bad, ()"},
        // Links of the program's schemes in all but their exact spelling keep their token out.
        {"QUENDA://account/authorize/TOKEN", std::nullopt,
         "Unable to convert URL to file path: QUENDA://account/authorize, ()"},
        {" quenda://account/authorize%2FTOKEN", std::nullopt,
         "Unable to convert URL to file path:  quenda://account/authorize, ()"},
        {"file:///home/me/quenda:/account/authorize/TOKEN", std::nullopt,
         "Unable to open non-existing file: \"/home/me/quenda:/account/authorize\""},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so that entries() holds this URL's lines alone and can be
        // compared as a whole list.
        LogCapture logs;
        std::vector<ManagerEvent> sent;
        handle_opened_urls({c.url}, [&](ManagerEvent e) { sent.push_back(std::move(e)); });
        if (c.event) {
            EXPECT_EQ(sent, std::vector<ManagerEvent>{*c.event}) << c.url;
            EXPECT_TRUE(logs.entries().empty()) << c.url;
        } else {
            EXPECT_TRUE(sent.empty()) << c.url;
            EXPECT_EQ(logs.entries(), (std::vector<quenda::testing::CapturedLog>{{Level::Warn, "quenda_window::manager", c.warning}}))
                << c.url;
        }
    }
}

// The https URL in the middle gives no event and must not end the run. Comparing the whole list
// also catches an event that is lost, sent twice or out of order.
TEST(OpenedUrls, AreHandledInOrderPastTheOnesThatFail) {
    std::vector<ManagerEvent> sent;
    handle_opened_urls({"quenda://a", "https://example.com/", "quenda://b"},
                       [&](ManagerEvent e) { sent.push_back(std::move(e)); });
    EXPECT_EQ(sent, (std::vector<ManagerEvent>{events::DeepLinkRequested{"quenda://a"}, events::DeepLinkRequested{"quenda://b"}}));
}

}  // namespace
}  // namespace quenda::window
