// The speech model through the start table: the runtime's module actor fetches a generated
// model (and its digest) from a module server on 127.0.0.1, and the runtime's transcription
// actor transcribes a medium of a project the running program made, in a task-worker child
// (this program), to its end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include "process/main/runtime/helpers/file_hash.hpp"
#include <quenda/app_testing/project_helper.hpp>
#include <quenda/vad/testing/speech_fixture.hpp>
#include "tasks/transcribe_media/transcribe_media.hpp"
#include <quenda/whisper/testing/test_model.hpp>
#include <quenda/app_testing/test_parent.hpp>
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
namespace mod = quenda::process::main::runtime::actors::module;
namespace http_testing = quenda::http_testing;
using quenda::e2e::eventually;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

quenda::rt::Task<quenda::base::Status> transcribe(quenda::process::main::runtime::actors::transcription::TranscriptionActorHandle
                                                      transcription,
                                                  std::string project_id, std::string media_id) {
    auto asking = transcription.transcribe_medias(std::move(project_id), std::vector<std::string>{std::move(media_id)});
    co_return co_await std::move(asking);
}

TEST(TranscriptionEndToEnd, AProjectsMediumIsTranscribedWithTheModelTheModuleServerServes) {
    // The generated model and its digest, as "sha256sum" writes it, on the module server.
    quenda::media_testing::MediaFixtures fixtures;
    const fs::path model = fixtures.dir() / "model.bin";
    ASSERT_TRUE(quenda::whisper::testing::write_test_model(model));
    const auto digest = quenda::process::main::runtime::helpers::hash_file_sha256(model);
    ASSERT_TRUE(digest) << digest.error().message();
    const std::string name(mod::module_file_name(mod::ModuleId::WhisperModelGgmlSmallQ5));
    const std::string body = contents(model);
    http_testing::ScriptedServer server([&](const http_testing::RecordedRequest& request) {
        http_testing::Answer answer;
        if (request.path == "/" + name) {
            answer.body = body;
            answer.content_type = "application/octet-stream";
        } else if (request.path == "/" + name + ".sha256") {
            answer.body = *digest + "  " + name + "\n";
        } else {
            answer.status = 404;
        }
        return answer;
    });
    const quenda::testing::ScopedEnv modules_server{"QUENDA_MODULES_BASE_URL", server.origin().c_str()};
    // The program's table, its speech model the generated one's size.
    mod::ModuleTable table = mod::program_module_table();
    table.at(static_cast<std::size_t>(mod::ModuleId::WhisperModelGgmlSmallQ5)).size = body.size();

    quenda::e2e::Rig rig({.module_table = std::move(table)});
    quenda::e2e::ProjectHelper helper(rig);
    auto made = helper.make_project_with_take(1.0);
    ASSERT_TRUE(made) << made.error().detailed();

    // Speech of a couple of seconds as the sound of a short video, imported into the scene.
    auto spoken = quenda::vad::testing::speak("Hello there, this is a test.", fixtures.dir());
    ASSERT_TRUE(spoken) << spoken.error().message();
    std::vector<float> samples(8000, 0.0f);
    samples.insert(samples.end(), spoken->begin(), spoken->end());
    samples.resize(samples.size() + 8000, 0.0f);
    const fs::path wav = fixtures.float_wav("speech.wav", samples, 16000);
    const fs::path speech = fixtures.make(
        "speech.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=15", "-i", wav.string(), "-shortest", "-c:v",
                       "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    const std::string project_id = made->project_id;
    rig.send({K::RequestMediaImport{speech.string(), made->scene_id, false}, store::Scope{store::ProjectScope{project_id}}});
    std::string media_id;
    ASSERT_TRUE(eventually([&] {
        const store::Store state = rig.state();
        for (const auto& [id, media] : state.root.projects.at(project_id).medias)
            if (id != made->media_id && media.status == store::MediaStatus{store::MediaStatus::Ready{}}) media_id = id;
        return !media_id.empty();
    })) << "the imported speech never became a ready medium";

    // Transcribed by the runtime's own actor: the model is fetched on the way.
    auto runtime = quenda::rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    const auto asked = runtime->block_on(transcribe(rig.actors().transcription, project_id, media_id));
    ASSERT_TRUE(asked) << asked.error().message();
    const auto status = [&] { return rig.state().root.projects.at(project_id).medias.at(media_id).transcription_status; };
    ASSERT_TRUE(eventually([&] {
        const auto now = status();
        return now && !now->is<store::TranscriptionStatus::Pending>();
    }, std::chrono::seconds(240))) << quenda::json::to_text(quenda::json::to_value(status()));
    EXPECT_TRUE(status()->is<store::TranscriptionStatus::Success>())
        << quenda::json::to_text(quenda::json::to_value(status()));

    // The digest first, then the body, each once (the start's preload asked for the same
    // module); the verified file under its own name and no partial one.
    std::vector<std::string> paths;
    for (const auto& request : server.recorder().requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/" + name + ".sha256", "/" + name}));
    const auto modules = quenda::util::paths::modules_directory();
    ASSERT_TRUE(modules) << modules.error().message();
    EXPECT_EQ(contents(*modules / name), body);
    EXPECT_FALSE(fs::exists(*modules / (name + ".part")));
}

}  // namespace

int main(int argc, char** argv) {
    // One BLAS thread in the children: on a busy machine spinning BLAS threads slow the tiny
    // model's run down many times over.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    quenda::tasks::transcribe_media::install_transcribe_media_task();
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "e2e-transcription-test", capture_rig::log_root);
}
