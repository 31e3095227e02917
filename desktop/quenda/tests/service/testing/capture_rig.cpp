#include <quenda/app_testing/capture_rig.hpp>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <quenda/capture/source_manager.hpp>
#include <quenda/capture/test_cameras.hpp>
#include <quenda/capture/testing.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/logger.hpp>

#include "process/service/service_process.hpp"
#include <quenda/app_testing/test_parent.hpp>

namespace capture_rig {
std::filesystem::path log_root;

namespace {

class SyntheticCameras final : public quenda::capture::SourceEnumerator {
public:
    quenda::base::Result<std::vector<quenda::capture::SourceRef>> enumerate() override {
        static const quenda::capture::SourceRef camera =
            quenda::capture::testing::synthetic_camera(kCameraId, "Synthetic Camera", {{"NV12", kCameraWidth, kCameraHeight, 30}});
        return std::vector<quenda::capture::SourceRef>{camera};
    }
};

}  // namespace

int run_child(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "service") return -1;
    std::string name;
    std::string port;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--service") name = argv[i + 1];
        if (std::string_view(argv[i]) == "--ipc") port = argv[i + 1];
    }
    quenda::log::LoggerConfig config;
    config.level = quenda::log::LevelFilter::Debug;
    config.name = name;
    if (const char* dir = std::getenv("QUENDA_TEST_LOG_DIR")) config.log_dir = dir;
    (void)quenda::log::Logger::init_slave(std::move(config));
    auto backends = quenda::capture::testing::platform_source_backends();
    backends.cameras = std::make_shared<SyntheticCameras>();
    const quenda::capture::testing::ScopedSourceBackends installed(std::move(backends));
    const bool success =
        quenda::process::service::run_service_process(name, port, false, quenda::process::service::product_services());
    quenda::log::flush();
    return success ? 0 : 1;
}

actors::command::CommandActorContext CommandRig::context() const {
    actors::command::CommandActorContext out{
        queue.first, store_manager,
        actors::window::WindowActorHandle{window_queue.first,
                                          quenda::rt::broadcast::channel<actors::window::WindowActorEvent>(4).first,
                                          quenda::rt::ShutdownSignal{}},
        actors::project::ProjectActorHandle{project_queue.first,
                                            std::make_shared<quenda::rt::RwLock<actors::project::ProjectHandleMap>>()},
        actors::account::AccountActorHandle{account_queue.first}};
    out.local_capture = local_capture;
    out.audio_output_detect = audio_output_detect;
    out.playback = playback;
    out.player = player;
    return out;
}

void CommandRig::start() {
    actor = actors::command::spawn_command_actor(context(), store_manager, std::move(*queue.second));
    queue.second.reset();
}

quenda::rt::Task<void> CommandRig::stop() {
    if (actor) {
        auto stopping = actor->shutdown();
        co_await std::move(stopping);
    }
}

quenda::rt::Task<void> nap(quenda::rt::Duration duration) {
    auto sleeping = quenda::rt::sleep(duration);
    co_await std::move(sleeping);
}

std::string log_text() { return service_rig::session_log(log_root); }
std::size_t log_count(const std::string& part) { return service_rig::count_of(log_text(), part); }

}  // namespace capture_rig
