#pragma once

// Sources, enumerations and permissions that tests script.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quenda/capture/source_manager.hpp>

namespace capture_test {

using namespace quenda::capture;

class TestSource final : public CaptureSource {
public:
    TestSource(std::string id, std::string name, quenda::capture::SourceKind kind, bool is_default = false)
        : id_(std::move(id)), name_(std::move(name)), kind_(std::move(kind)), is_default_(is_default) {}

    std::string id() const override { return id_; }
    std::string name() const override { return name_; }
    quenda::capture::SourceKind kind() const override { return kind_; }
    std::vector<quenda::capture::SupportedSourceConfiguration> supported_configurations() const override { return {}; }
    bool is_default() const override { return is_default_; }
    std::optional<quenda::capture::SourceTransport> transport() const override { return std::nullopt; }

private:
    std::string id_;
    std::string name_;
    quenda::capture::SourceKind kind_;
    bool is_default_;
};

SourceRef microphone(std::string id, bool is_default = false, std::string name = "Microphone");
SourceRef camera(std::string id, std::string name = "Camera");
SourceRef display(std::string id, std::string name = "Display");
SourceRef window(std::string id, std::string name = "Window");

// Answers what the test last set: a list of sources or an error.
class ScriptedEnumerator final : public SourceEnumerator {
public:
    quenda::base::Result<std::vector<SourceRef>> enumerate() override;
    void set(quenda::base::Result<std::vector<SourceRef>> next);

private:
    std::mutex mutex_;
    quenda::base::Result<std::vector<SourceRef>> next_ = std::vector<SourceRef>();
};

struct ScriptedBackends {
    std::shared_ptr<ScriptedEnumerator> microphones = std::make_shared<ScriptedEnumerator>();
    std::shared_ptr<ScriptedEnumerator> cameras = std::make_shared<ScriptedEnumerator>();
    std::shared_ptr<ScriptedEnumerator> screens = std::make_shared<ScriptedEnumerator>();

    [[nodiscard]] SourceBackends backends() const { return {microphones, cameras, screens}; }
};

class FixedPermissions final : public PermissionProvider {
public:
    FixedPermissions(bool camera, bool microphone, bool screen)
        : camera_(camera), microphone_(microphone), screen_(screen) {}
    bool camera() const override { return camera_; }
    bool microphone() const override { return microphone_; }
    bool screen_capture() const override { return screen_; }

private:
    bool camera_;
    bool microphone_;
    bool screen_;
};

}  // namespace capture_test
