// Records of the source detection service, one per source manager entry.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>

#include "service/services/source_detect/source_metadata.hpp"

namespace {

namespace capture = quenda::capture;
namespace json = quenda::json;
namespace store = quenda::store;

class FixedSource final : public capture::CaptureSource {
public:
    FixedSource(store::SourceKind kind, std::vector<store::SupportedSourceConfiguration> configs,
                std::optional<store::SourceTransport> transport, bool is_default)
        : kind_(std::move(kind)), configs_(std::move(configs)), transport_(transport), is_default_(is_default) {}
    std::string id() const override { return "src"; }
    std::string name() const override { return "Source"; }
    store::SourceKind kind() const override { return kind_; }
    std::vector<store::SupportedSourceConfiguration> supported_configurations() const override { return configs_; }
    bool is_default() const override { return is_default_; }
    std::optional<store::SourceTransport> transport() const override { return transport_; }

private:
    store::SourceKind kind_;
    std::vector<store::SupportedSourceConfiguration> configs_;
    std::optional<store::SourceTransport> transport_;
    bool is_default_;
};

struct Case {
    const char* what;
    capture::SourceEntry entry;
    const char* expected;
};

capture::SourceRef source(store::SourceKind kind, std::vector<store::SupportedSourceConfiguration> configs = {},
                          std::optional<store::SourceTransport> transport = std::nullopt, bool is_default = false) {
    return std::make_shared<FixedSource>(std::move(kind), std::move(configs), transport, is_default);
}

TEST(SourceMetadata, EachFieldComesFromTheEntryOrItsSource) {
    const std::vector<Case> cases = {
        {"window", {source(store::SourceKind::Screen{true}), store::SourceStatus::Connected, true},
         R"({"id":"src","name":"Source","kind":{"Screen":{"is_window":true}},"status":"Connected",)"
         R"("authorized":true,"supported_configurations":[],"is_default":false,"transport":null})"},
        {"whole screen, disconnected and refused",
         {source(store::SourceKind::Screen{false}), store::SourceStatus::Disconnected, false},
         R"({"id":"src","name":"Source","kind":{"Screen":{"is_window":false}},"status":"Disconnected",)"
         R"("authorized":false,"supported_configurations":[],"is_default":false,"transport":null})"},
        {"camera with configurations",
         {source(store::SourceKind::Camera{},
                 {store::SupportedSourceConfiguration::Camera{1280, 720, 30.0},
                  store::SupportedSourceConfiguration::Camera{1920, 1080, 29.97}},
                 store::SourceTransport::USB),
          store::SourceStatus::Connected, true},
         R"({"id":"src","name":"Source","kind":"Camera","status":"Connected","authorized":true,)"
         R"("supported_configurations":[{"Camera":{"resolution":[1280,720],"framerate":30.0}},)"
         R"({"Camera":{"resolution":[1920,1080],"framerate":29.97}}],"is_default":false,"transport":"USB"})"},
        {"default microphone",
         {source(store::SourceKind::Microphone{}, {}, store::SourceTransport::Bluetooth, true),
          store::SourceStatus::Connected, true},
         R"({"id":"src","name":"Source","kind":"Microphone","status":"Connected","authorized":true,)"
         R"("supported_configurations":[],"is_default":true,"transport":"Bluetooth"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto value = json::try_to_value(quenda::service::services::metadata_from_entry(c.entry));
        ASSERT_TRUE(value);
        const auto expected = json::parse(c.expected);
        ASSERT_TRUE(expected) << c.expected;
        EXPECT_EQ(json::to_text(*value), json::to_text(*expected));
    }
}

}  // namespace
