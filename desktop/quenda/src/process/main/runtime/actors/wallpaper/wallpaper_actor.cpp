/*
 * Runs a single coroutine that owns the map of wallpaper records and answers requests from a queue
 * one at a time. It fills the map from the built-in table before reading the first request; later
 * requests for a full-size picture add missing paths to the same map. Callers go through the
 * handle, which queues a request carrying the sending half of a oneshot channel and waits on the
 * receiving half. A slow module fetch therefore holds up the requests queued behind it.
 */
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/describe.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::wallpaper {
namespace {

namespace fs = std::filesystem;

// The one wallpaper whose full-size picture ships with the program.
constexpr std::string_view kShippedId = "wallpaper-tevn-wp001-22";

// Module ids 0 and 1 get no row. The id is the module's file name less its last 4 characters, so
// the names must end in a dot and a three-letter extension for ids to match. The row whose id is
// kShippedId gets "wallpaper-tevn-wp001-22-high-res.jpg" as its full-size file.
std::vector<BuiltinWallpaper> make_table() {
    std::vector<BuiltinWallpaper> table;
    for (std::size_t value = 2; value < module::kModuleCount; ++value) {
        const auto module = static_cast<module::ModuleId>(value);
        const std::string_view file = module::module_file_name(module);
        BuiltinWallpaper row{std::string(file.substr(0, file.size() - 4)), std::string(file), std::nullopt, module};
        if (row.id == kShippedId) row.high_res = row.id + "-high-res.jpg";
        table.push_back(std::move(row));
    }
    return table;
}

// The store holds text: bytes of the path that are not UTF-8 are replaced.
std::string path_text(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

// Used without a lock: after the start only the actor's coroutine and the tasks it awaits one by
// one touch it.
struct WallpaperActorState {
    WallpaperMap wallpapers;
    module::ModuleActorHandle modules;
    asset::AssetsDirectory assets;
};

// A wallpaper whose thumbnail fails to resolve is logged and left out of the map, so later
// requests for its full-size picture get none. A missing full-size file costs less: the record is
// still stored, without that path.
rt::Task<void> list_wallpapers(WallpaperActorState& state) {
    for (const BuiltinWallpaper& row : builtin_wallpapers()) {
        auto resolving = asset::resolve_asset_path(row.thumbnail, state.assets);
        auto thumbnail = co_await std::move(resolving);
        if (!thumbnail) {
            QLOG_ERROR(kLogTarget, "error getting thumbnail path for wallpaper {}: {}", row.id, thumbnail.error().joined());
            continue;
        }
        // Two levels of result: the outer one is a failed lookup, the inner one a lookup that
        // found no file.
        if (!*thumbnail) {
            QLOG_ERROR(kLogTarget, "unable to get thumbnail path for wallpaper, not found: {}", row.id);
            continue;
        }
        store::Wallpaper record{row.id, path_text(**thumbnail), std::nullopt};
        if (row.high_res) {
            auto finding = asset::resolve_asset_path(*row.high_res, state.assets);
            auto high_res = co_await std::move(finding);
            if (!high_res) {
                QLOG_ERROR(kLogTarget, "Error getting high-res path for wallpaper {}: {}", row.id, high_res.error().joined());
            } else if (!*high_res) {
                QLOG_WARN(kLogTarget, "High-res file not found for wallpaper {}: {}", row.id, *row.high_res);
            } else {
                QLOG_DEBUG(kLogTarget, "Preloaded high-res path for wallpaper {}: {}", row.id, base::quoted_path(**high_res));
                record.high_res_path = path_text(**high_res);
            }
        }
        state.wallpapers.insert_or_assign(row.id, std::move(record));
    }
}

// Answers from the record when the path is known, else asks the module actor and stores what it
// returns. The id is taken by value so that the coroutine keeps its own copy across the wait.
rt::Task<HighResPathResult> high_res_path(WallpaperActorState& state, std::string id) {
    const auto found = state.wallpapers.find(id);
    if (found == state.wallpapers.end()) co_return std::nullopt;
    if (found->second.high_res_path) co_return found->second.high_res_path;
    const auto table = builtin_wallpapers();
    const auto row = std::find_if(table.begin(), table.end(), [&](const BuiltinWallpaper& r) { return r.id == id; });
    if (row == table.end()) co_return std::nullopt;
    auto fetching = state.modules.get_module_path(row->module);
    auto fetched = co_await std::move(fetching);
    // A failure is not stored, so the next request for this id tries the module actor again.
    if (!fetched) co_return base::fail(std::move(fetched.error()));
    std::string path = path_text(*fetched);
    // Looked up again: the map may not be touched across the wait by anyone else, but the
    // iterator is not kept over a suspension.
    state.wallpapers.find(id)->second.high_res_path = path;
    co_return path;
}

// Log text for a reply that could not be delivered, in one of three shapes: Err(...), Ok(None) or
// Ok(Some(...)) with the path quoted.
std::string debug_result(const HighResPathResult& result) {
    if (!result) return "Err(" + result.error().joined() + ")";
    if (!*result) return "Ok(None)";
    return "Ok(Some(" + base::quoted_path(fs::path(**result)) + "))";
}

// Holding the shared pointer in this coroutine keeps the state alive for the tasks that borrow it
// by reference, each of which is awaited before the loop goes on.
rt::Task<void> run_wallpaper_actor(std::shared_ptr<WallpaperActorState> state,
                                   rt::mpsc::Receiver<WallpaperRequest> requests) {
    auto listing = list_wallpapers(*state);
    co_await std::move(listing);
    for (;;) {
        auto next = co_await requests.recv();
        // An empty result from the queue is the actor's only way out of the loop.
        if (!next) co_return;
        if (auto* get = std::get_if<GetWallpapers>(&*next)) {
            // The map is passed without a move because the actor needs it for later requests. An
            // undeliverable reply is only logged, and the actor carries on.
            auto sent = std::move(get->reply).send(state->wallpapers);
            if (!sent) QLOG_ERROR(kLogTarget, "unable to send wallpapers reply: {}", json::debug_text(sent.error()));
            continue;
        }
        auto& request = std::get<GetHighResPath>(*next);
        auto resolving = high_res_path(*state, request.wallpaper_id);
        auto resolved = co_await std::move(resolving);
        auto sent = std::move(request.reply).send(std::move(resolved));
        if (!sent) QLOG_ERROR(kLogTarget, "unable to send high res wallpaper path reply: {}", debug_result(sent.error()));
    }
}

// Shared by both calls: queues the request, then waits for its answer. Either step can fail, and
// both failures come back as an ordinary error. The answer's sending half must already be inside
// the request.
template <class T, class Request>
rt::Task<base::Result<T>> ask(rt::mpsc::Sender<WallpaperRequest> requests, Request request,
                              rt::oneshot::Receiver<T> answer) {
    WallpaperRequest queued(std::move(request));
    auto sending = requests.send(std::move(queued));
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail(sent.error().to_error());
    auto got = co_await answer;
    if (!got) co_return base::fail(got.error().to_error());
    co_return std::move(*got);
}

// Here the answer is itself a result, so ask() yields a result within a result. The outer layer, a
// lost request or answer, is folded into the inner one and callers see a single error channel.
rt::Task<HighResPathResult> ask_high_res(rt::mpsc::Sender<WallpaperRequest> requests, std::string id) {
    auto [reply, answer] = rt::oneshot::channel<HighResPathResult>();
    auto asking = ask(std::move(requests), GetHighResPath{std::move(id), std::move(reply)}, std::move(answer));
    auto answered = co_await std::move(asking);
    if (!answered) co_return base::fail(std::move(answered.error()));
    co_return std::move(*answered);
}

}  // namespace

// Built at the first call and kept until the program ends, so spans and rows taken from it stay
// valid across suspensions.
std::span<const BuiltinWallpaper> builtin_wallpapers() {
    static const std::vector<BuiltinWallpaper> table = make_table();
    return table;
}

rt::Task<base::Result<WallpaperMap>> WallpaperActorHandle::get_wallpapers() const {
    auto [reply, answer] = rt::oneshot::channel<WallpaperMap>();
    // The sender is copied into the task, which therefore does not depend on this handle staying
    // alive.
    return ask(requests, GetWallpapers{std::move(reply)}, std::move(answer));
}

rt::Task<HighResPathResult> WallpaperActorHandle::get_high_res_path(std::string wallpaper_id) const {
    return ask_high_res(requests, std::move(wallpaper_id));
}

// The task is spawned detached, and the returned handle starts out with the only sender of the
// request queue.
WallpaperActorHandle init_wallpaper_actor(module::ModuleActorHandle modules, asset::AssetsDirectory assets) {
    auto [sender, receiver] = rt::mpsc::channel<WallpaperRequest>(kWallpaperRequestCapacity);
    auto state = std::make_shared<WallpaperActorState>(WallpaperActorState{{}, std::move(modules), std::move(assets)});
    (void)rt::spawn(run_wallpaper_actor(std::move(state), std::move(receiver)));
    return WallpaperActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::wallpaper
