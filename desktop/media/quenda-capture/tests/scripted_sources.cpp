#include "scripted_sources.hpp"

namespace capture_test {

SourceRef microphone(std::string id, bool is_default, std::string name) {
    return std::make_shared<TestSource>(std::move(id), std::move(name), quenda::capture::SourceKind::Microphone{}, is_default);
}
SourceRef camera(std::string id, std::string name) {
    return std::make_shared<TestSource>(std::move(id), std::move(name), quenda::capture::SourceKind::Camera{});
}
SourceRef display(std::string id, std::string name) {
    return std::make_shared<TestSource>(std::move(id), std::move(name), quenda::capture::SourceKind::Screen{false});
}
SourceRef window(std::string id, std::string name) {
    return std::make_shared<TestSource>(std::move(id), std::move(name), quenda::capture::SourceKind::Screen{true});
}

quenda::base::Result<std::vector<SourceRef>> ScriptedEnumerator::enumerate() {
    std::lock_guard lock(mutex_);
    return next_;
}

void ScriptedEnumerator::set(quenda::base::Result<std::vector<SourceRef>> next) {
    std::lock_guard lock(mutex_);
    next_ = std::move(next);
}

}  // namespace capture_test
