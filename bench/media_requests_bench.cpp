// The page's "waveform" request for a one-hour media at 50 points a second (360,000 values)
// answered from the task-result cache, against nlohmann-json doing the same file work.
//
//   Ours       one request through the media service: store lookup, the media folder check,
//              the task request and its digest, the cache file read and parsed, the answer
//              {"waveform":[...],"pps":50.0} written.
//   Nlohmann   the reference: the same cache file read, parsed with nlohmann-json, the values
//              taken out and the same answer dumped.
// Both in the same run on a current-thread runtime; the rates are answers per second.

#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/media/media_requests.hpp"
#include "scratch_dir.hpp"
#include "tasks/kinds.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/tasks.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace win = quenda::window;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors;

constexpr std::size_t kValues = 360'000;  // one hour at 50 points a second, two bytes a point
constexpr float kPps = 50.0F;

// Never asked: every request is answered from the cache.
class NoWorkers final : public qtask::TaskWorkerSpawner {
public:
    [[nodiscard]] rt::Task<base::Result<qtask::SharedTaskWorker>> spawn(qtask::SharedTaskRequest) override {
        co_return base::fail("no workers in this benchmark");
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Low and high bytes of each point around the middle, as a waveform of speech has them.
std::vector<std::uint8_t> waveform_values() {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> swing(0, 127);
    std::vector<std::uint8_t> values(kValues);
    for (std::size_t i = 0; i < kValues; i += 2) {
        const int s = swing(random);
        values[i] = static_cast<std::uint8_t>(127 - s);
        values[i + 1] = static_cast<std::uint8_t>(128 + s);
    }
    return values;
}

struct Setup {
    quenda::bench::ScratchDir scratch{"quenda-bench-media-"};
    fs::path medias = scratch / "project" / "medias";
    fs::path media = medias / "long.wav";
    fs::path cache_folder = scratch / "cache";
    rt::Runtime runtime = [] {
        auto built = rt::Runtime::current_thread();
        if (!built) base::fatal(built.error().message());
        return std::move(*built);
    }();
    store::StoreManager manager;
    // Running-task commands of each request land here, as they would in the command actor.
    std::pair<rt::mpsc::Sender<store::GenericCommand>, rt::mpsc::Receiver<store::GenericCommand>> commands =
        rt::mpsc::channel<store::GenericCommand>(1000);
    std::pair<rt::mpsc::Sender<actors::cache::CacheActorRequest>, rt::mpsc::Receiver<actors::cache::CacheActorRequest>>
        cache_requests = rt::mpsc::channel<actors::cache::CacheActorRequest>(1);
    std::pair<rt::mpsc::Sender<actors::recovery::RecoveryRequest>, rt::mpsc::Receiver<actors::recovery::RecoveryRequest>>
        recovery = rt::mpsc::channel<actors::recovery::RecoveryRequest>(1);
    std::optional<actors::media::MediaActorHandle> handle;
    // The cache file the request's answer comes from.
    fs::path entry;

    Setup() {
        quenda::tasks::register_task_types();
        fs::create_directories(medias);
        fs::create_directories(cache_folder / "tasks");
        std::ofstream(media) << "";
        store::Project project = store::default_project();
        project.id = "p";
        store::Media m;
        m.id = "m1";
        m.location = media.string();
        m.tracks = {store::MediaTrack::Audio};
        project.medias.insert_or_assign("m1", m);
        manager.store()->blocking_write()->root.projects.insert_or_assign("p", project);
        runtime.block_on(start(this));
        if (!fs::exists(entry)) base::fatal("the cache entry was not written");
    }

    static rt::Task<void> start(Setup* self) {
        const actors::cache::CacheActorHandle cache{
            self->cache_requests.first, std::make_shared<rt::Mutex<std::optional<fs::path>>>(self->cache_folder)};
        auto tasks = actors::task::init_task_actor(
            [](actors::task::TaskUpdateSender) { return std::make_shared<NoWorkers>(); }, cache, self->commands.first);
        actors::project::ProjectActorHandle projects{
            rt::mpsc::channel<actors::project::ProjectActorRequest>(actors::project::kRequestCapacity).first,
            std::make_shared<rt::RwLock<actors::project::ProjectHandleMap>>()};
        {
            auto writing = projects.project_handles->write();
            auto map = co_await std::move(writing);
            const fs::path root = self->scratch / "project";
            map->insert_or_assign("p", actors::project::ProjectHandle{root, root / "project.qdproj", self->medias,
                                                                     quenda::sqlite_manager::SqliteManager(nullptr), false});
        }
        self->handle.emplace(actors::media::init_media_actor(
            self->manager, tasks, projects, self->commands.first,
            actors::recovery::RecoveryActorHandle{self->recovery.first, std::make_shared<actors::recovery::ProjectActorSlot>()}));

        // The cache entry of the request, as a finished computation leaves it.
        auto creating = tasks.create_request(store::ComputeWaveformTaskArgs{"p", self->media, kPps}, qtask::TaskPriority::Low);
        auto created = co_await std::move(creating);
        if (!created) base::fatal(created.error().message());
        const actors::task::CacheActorResultCache results(cache);
        auto storing = results.set((*created)->hash, qtask::TaskResult(store::ComputeWaveformTaskResult{waveform_values()}));
        co_await std::move(storing);
        self->entry = self->cache_folder / "tasks" / (*created)->hash;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

std::size_t answer_size(const win::ResourceResult<win::ResourceResponse>& answer) {
    if (!answer) return 0;
    const auto* text = std::get_if<win::ResourceBody::Text>(&answer->body.value);
    return text == nullptr ? 0 : text->text.size();
}

// The values of the cache file, wherever the result's encoding puts the array.
const nlohmann::json* find_values(const nlohmann::json& node) {
    if (node.is_array() && node.size() == kValues) return &node;
    if (!node.is_object() && !node.is_array()) return nullptr;
    for (const auto& child : node)
        if (const nlohmann::json* found = find_values(child)) return found;
    return nullptr;
}

std::string nlohmann_answer(const fs::path& entry) {
    const nlohmann::json cached = nlohmann::json::parse(read_file(entry));
    const nlohmann::json* array = find_values(cached);
    if (array == nullptr) return {};
    nlohmann::ordered_json answer;
    answer["waveform"] = array->get<std::vector<std::uint8_t>>();
    answer["pps"] = kPps;
    return answer.dump();
}

void BM_Ours(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto answer = s.runtime.block_on(actors::media::waveform(*s.handle, win::ResourceRequest{"waveform", {"p", "m1", "50"}}));
        bytes = answer_size(answer);
        while (s.commands.second.try_recv()) {
        }
        if (bytes == 0) {
            state.SkipWithError(answer ? "not a text answer" : answer.error().message().c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Nlohmann(benchmark::State& state) {
    Setup& s = setup();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = nlohmann_answer(s.entry);
        bytes = answer.size();
        if (bytes == 0) {
            state.SkipWithError("the cache file holds no waveform");
            break;
        }
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

}  // namespace
