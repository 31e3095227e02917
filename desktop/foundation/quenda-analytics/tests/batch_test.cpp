/*
 * Checks the text analytics would put on the wire: the form of a timestamp and the JSON body of a
 * batch. A client made from fixed defaults turns events into a body, which is parsed back so that
 * names, order and merged properties can be compared. The tests call only batch_body on the
 * client, so no server is set up.
 */
#include <quenda/analytics/client.hpp>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>

namespace quenda::analytics {
namespace {

using namespace std::chrono;

// Positional values: distinct id, app version, OS, OS version, architecture, timezone. The list
// `six` further down repeats them and has to change along with them.
DefaultProperties defaults() { return {"id-1", "0.16.0", "Linux", "6.1.0", "x86_64", "Europe/Paris"}; }

AnalyticsClient client() {
    auto made = AnalyticsClient::create(defaults(), Delivery{"http://127.0.0.1:9", "phc_key", kRequestTimeout});
    EXPECT_TRUE(made);
    return std::move(*made);
}

// Pairs come out in the order the parsed object is iterated in, and the comparison made with them
// is sensitive to order.
std::vector<std::pair<std::string, std::string>> properties_of(const json::Value& item) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : item.find("properties")->as_object()) out.emplace_back(key, value.as_string());
    return out;
}

TEST(AnalyticsTimestamp, FractionDigitsFollowThePrecision) {
    const auto second = system_clock::time_point(seconds(1'709'622'489));  // 2024-03-05T07:08:09 UTC
    // Digits come in groups of three, as few as hold the value: 120 ms gives .120, 5 us gives
    // .000005, and 123456700 ns takes all nine digits although the last two are zeros.
    const std::pair<nanoseconds, std::string_view> cases[] = {
        {nanoseconds(0), "2024-03-05T07:08:09"},
        {milliseconds(120), "2024-03-05T07:08:09.120"},
        {microseconds(5), "2024-03-05T07:08:09.000005"},
        {microseconds(123'456), "2024-03-05T07:08:09.123456"},
        {nanoseconds(123'456'700), "2024-03-05T07:08:09.123456700"},
        {nanoseconds(1), "2024-03-05T07:08:09.000000001"},
    };
    for (const auto& [offset, text] : cases) {
        // The clock's own duration may be coarser than nanoseconds, hence the explicit cast; on
        // such a clock the two nanosecond cases would lose digits.
        const auto stamp = format_timestamp(second + duration_cast<system_clock::duration>(offset));
        EXPECT_EQ(stamp, text);
        EXPECT_FALSE(stamp.ends_with("Z"));
    }
    EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00");
}

TEST(AnalyticsBatch, CompactBodyWithKeyAndItemsInOrder) {
    std::deque<AnalyticsEvent> events{{"desktop.a", {}}, {"desktop.b", {}}};
    const std::string body = client().batch_body(events);
    EXPECT_TRUE(body.starts_with(R"({"api_key":"phc_key","batch":[{"event":"desktop.a","properties":{"$os":"Linux",)")) << body;
    // No name or value used here contains a space, so a space could only come from formatting.
    EXPECT_EQ(body.find(' '), std::string::npos);
    auto parsed = json::parse(body);
    ASSERT_TRUE(parsed);
    const auto& batch = parsed->find("batch")->as_array();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].find("event")->as_string(), "desktop.b");
    EXPECT_TRUE(batch[0].find("timestamp")->is_string());
}

TEST(AnalyticsBatch, PropertiesMergeOverTheDefaultsInByteOrder) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> own;
        std::vector<std::pair<std::string, std::string>> sent;
    };
    const std::vector<std::pair<std::string, std::string>> six{
        {"$os", "Linux"},         {"$os_arch", "x86_64"},  {"$os_version", "6.1.0"},
        {"$timezone", "Europe/Paris"}, {"distinct_id", "id-1"}, {"quenda_version", "0.16.0"}};
    // Builds the expected list: a key already among the six gets the new value, another is
    // appended, and sorting restores byte order. For zeta, Alpha and $a the result starts with $a,
    // has Alpha after $timezone, and ends with zeta.
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
        auto all = six;
        for (auto& e : extra) {
            auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.first == e.first; });
            if (it != all.end()) it->second = e.second; else all.push_back(e);
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    const Case cases[] = {
        {"no properties: exactly the six defaults", {}, six},
        {"own $os wins", {{"$os", "Plan9"}}, with({{"$os", "Plan9"}})},
        {"of two equal keys the later", {{"error", "first"}, {"error", "second"}}, with({{"error", "second"}})},
        {"byte order, capitals before $-less lower case", {{"zeta", "1"}, {"Alpha", "2"}, {"$a", "3"}},
         with({{"zeta", "1"}, {"Alpha", "2"}, {"$a", "3"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = json::parse(client().batch_body({{"desktop.x", c.own}}));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(properties_of(parsed->find("batch")->as_array().at(0)), c.sent);
    }
}

}  // namespace
}  // namespace quenda::analytics
