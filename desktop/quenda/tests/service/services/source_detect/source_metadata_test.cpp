// Records of the source detection service, one per source manager entry.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include "service/services/source_detect/source_metadata.hpp"

namespace {

namespace capture = quenda::capture;
namespace json = quenda::json;

class FixedSource final : public capture::CaptureSource {
public:
    FixedSource(capture::SourceKind kind, std::vector<capture::SupportedSourceConfiguration> configs,
                std::optional<capture::SourceTransport> transport, bool is_default)
        : kind_(std::move(kind)), configs_(std::move(configs)), transport_(transport), is_default_(is_default) {}
    std::string id() const override { return "src"; }
    std::string name() const override { return "Source"; }
    capture::SourceKind kind() const override { return kind_; }
    std::vector<capture::SupportedSourceConfiguration> supported_configurations() const override { return configs_; }
    bool is_default() const override { return is_default_; }
    std::optional<capture::SourceTransport> transport() const override { return transport_; }

private:
    capture::SourceKind kind_;
    std::vector<capture::SupportedSourceConfiguration> configs_;
    std::optional<capture::SourceTransport> transport_;
    bool is_default_;
};

struct Case {
    const char* what;
    capture::SourceEntry entry;
    const char* expected;
};

capture::SourceRef source(capture::SourceKind kind, std::vector<capture::SupportedSourceConfiguration> configs = {},
                          std::optional<capture::SourceTransport> transport = std::nullopt, bool is_default = false) {
    return std::make_shared<FixedSource>(std::move(kind), std::move(configs), transport, is_default);
}

TEST(SourceMetadata, EachFieldComesFromTheEntryOrItsSource) {
    const std::vector<Case> cases = {
        {"window", {source(capture::SourceKind::Screen{true}), capture::SourceStatus::Connected, true},
         R"({"id":"src","name":"Source","kind":{"Screen":{"is_window":true}},"status":"Connected",)"
         R"("authorized":true,"supported_configurations":[],"is_default":false,"transport":null})"},
        {"whole screen, disconnected and refused",
         {source(capture::SourceKind::Screen{false}), capture::SourceStatus::Disconnected, false},
         R"({"id":"src","name":"Source","kind":{"Screen":{"is_window":false}},"status":"Disconnected",)"
         R"("authorized":false,"supported_configurations":[],"is_default":false,"transport":null})"},
        {"camera with configurations",
         {source(capture::SourceKind::Camera{},
                 {capture::SupportedSourceConfiguration::Camera{1280, 720, 30.0},
                  capture::SupportedSourceConfiguration::Camera{1920, 1080, 29.97}},
                 capture::SourceTransport::USB),
          capture::SourceStatus::Connected, true},
         R"({"id":"src","name":"Source","kind":"Camera","status":"Connected","authorized":true,)"
         R"("supported_configurations":[{"Camera":{"resolution":[1280,720],"framerate":30.0}},)"
         R"({"Camera":{"resolution":[1920,1080],"framerate":29.97}}],"is_default":false,"transport":"USB"})"},
        {"default microphone",
         {source(capture::SourceKind::Microphone{}, {}, capture::SourceTransport::Bluetooth, true),
          capture::SourceStatus::Connected, true},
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

TEST(SourceMetadata, EveryTransportKeepsItsName) {
    using T = capture::SourceTransport;
    const std::vector<std::pair<T, std::string>> cases = {
        {T::BuiltIn, "BuiltIn"},
        {T::USB, "USB"},
        {T::HDMI, "HDMI"},
        {T::Bluetooth, "Bluetooth"},
        {T::ContinuityCaptureWired, "ContinuityCaptureWired"},
        {T::ContinuityCaptureWireless, "ContinuityCaptureWireless"},
        {T::Other, "Other"},
    };
    for (const auto& [transport, name] : cases) {
        const capture::SourceEntry entry{source(capture::SourceKind::Camera{}, {}, transport), capture::SourceStatus::Connected,
                                         true};
        const auto metadata = quenda::service::services::metadata_from_entry(entry);
        ASSERT_TRUE(metadata.transport.has_value()) << name;
        EXPECT_EQ(json::to_text(*metadata.transport), "\"" + name + "\"");
    }
}

}  // namespace
