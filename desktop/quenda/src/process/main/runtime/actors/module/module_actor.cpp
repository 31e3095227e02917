#include "process/main/runtime/actors/module/module_actor.hpp"

#include "endpoints.hpp"
#include "process/main/runtime/helpers/file_hash.hpp"
#include "util/paths.hpp"

#include <quenda/base/fd.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/sync.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <utility>

namespace quenda::process::main::runtime::actors::module {
namespace {

namespace fs = std::filesystem;
using PathResult = base::Result<fs::path>;

struct WallpaperFile {
    std::string_view file_name;
    std::uint64_t size = 0;
    std::string_view checksum;
};

// The pictures the module server serves, as tools/wallpapers draws them.
constexpr std::array<WallpaperFile, kModuleCount - 2> kWallpaperFiles{{
#include "process/main/runtime/actors/module/wallpaper_modules.inc"
}};
static_assert(kWallpaperFiles.back().size != 0, "one row per wallpaper");

constexpr std::size_t kFirstWallpaper = 2;
constexpr std::uint64_t kTinyModelSize = 32'152'673;
constexpr std::uint64_t kSmallModelSize = 190'085'487;
// A download whose file was replaced under its name is tried once more.
constexpr int kDownloadAttempts = 2;
// A digest file holds a digest and perhaps a file name: anything longer is not one.
constexpr std::size_t kDigestFileLimit = 4096;

// "WallpaperTevnWp00101" from "wallpaper-tevn-wp001-01.jpg".
std::string wallpaper_variant(std::string_view file_name) {
    return fmt::format("WallpaperTevnWp{}{}", file_name.substr(17, 3), file_name.substr(21, 2));
}

const std::array<std::string, kModuleCount>& variant_names() {
    static const std::array<std::string, kModuleCount> names = [] {
        std::array<std::string, kModuleCount> out;
        out[0] = "WhisperModelGgmlTinyQ5";
        out[1] = "WhisperModelGgmlSmallQ5";
        for (std::size_t i = 0; i < kWallpaperFiles.size(); ++i)
            out[kFirstWallpaper + i] = wallpaper_variant(kWallpaperFiles[i].file_name);
        return out;
    }();
    return names;
}

std::size_t value_of(ModuleId module) { return static_cast<std::size_t>(module); }

// ------------------------------------------------------------------ the actor's state

struct ModuleActorState {
    explicit ModuleActorState(rt::mpsc::Sender<ModuleRequest> sender) : self(std::move(sender)) {}

    ModuleTable table;
    ModulesDirectory modules_directory;
    http::ClientOptions client;
    rt::Clock clock = rt::Clock::real();
    std::map<ModuleId, fs::path> ready;
    std::vector<std::pair<ModuleId, ModulePathReply>> waiters;
    std::map<ModuleId, std::shared_ptr<rt::Mutex<>>> locks;
    // Keeps the queue open while the actor runs; cloned into the module tasks.
    rt::mpsc::Sender<ModuleRequest> self;
};

void answer(ModulePathReply reply, PathResult result) {
    auto sent = std::move(reply).send(std::move(result));
    if (sent) return;
    if (sent.error()) {
        QLOG_ERROR(kLogTarget, "unable to send module path reply: {}", base::quoted_path(*sent.error()));
    } else {
        QLOG_ERROR(kLogTarget, "unable to send module path reply: {}", sent.error().error().joined());
    }
}

// Everything one module's task needs, copied out of the actor.
struct ModuleJob {
    ModuleId module = ModuleId::WhisperModelGgmlSmallQ5;
    ModuleRow row;
    fs::path path;
    http::ClientOptions client;
    rt::Clock clock = rt::Clock::real();
};

fs::path partial_path(const fs::path& path) { return fs::path(path.string() + std::string(kPartialSuffix)); }

base::Status check_size(const ModuleJob& job, const fs::path& path) {
    std::error_code error;
    const auto length = fs::file_size(path, error);
    if (error) return base::fail(fmt::format("unable to read module metadata: {}", base::quoted_path(path)),
                                 base::os_error(error.value()));
    if (length != job.row.size)
        return base::fail(fmt::format("invalid module size. expected {} bytes, got {} bytes", job.row.size, length));
    return {};
}

void remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) QLOG_ERROR(kLogTarget, "unable to remove invalid module: {}", base::os_error(error.value()).message());
}

// 64 hexadecimal digits, then whitespace or nothing; the digits in lower case.
base::Result<std::string> parse_digest(std::string_view text) {
    constexpr std::size_t kDigits = 64;
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (text.size() < kDigits || !std::all_of(text.begin(), text.begin() + kDigits, is_hex) ||
        (text.size() > kDigits && !is_space(text[kDigits])))
        return base::fail("malformed checksum file: expected 64 hexadecimal digits");
    std::string digest(text.substr(0, kDigits));
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
    return digest;
}

rt::Task<base::Result<std::string>> fetch_digest(http::Client client, std::string url) {
    auto body = std::make_shared<std::string>();
    http::ChunkCallback collect = [body](std::string_view chunk) -> base::Status {
        if (body->size() + chunk.size() > kDigestFileLimit) return base::fail("checksum file too large");
        body->append(chunk);
        return {};
    };
    http::Request request;
    request.url = std::move(url);
    auto sending = client.send(std::move(request), std::move(collect));
    auto response = co_await std::move(sending);
    if (!response) co_return base::fail(std::move(response.error()));
    if (response->status < 200 || response->status >= 300)
        co_return base::fail(fmt::format("HTTP status {}", response->status));
    co_return parse_digest(*body);
}

// What the body's reader keeps between chunks (it runs on the blocking pool), and the
// descriptors the checks after the body go by: the modules folder and "<name>.part" in it.
// What the names in that folder lead to after the write counts for nothing; the file that
// was written is read back, and put in place only while the name still leads to it.
struct BodyWriter {
    int dir = -1;
    int fd = -1;
    std::uint64_t downloaded = 0;
    rt::Instant last_progress{};
    ~BodyWriter() {
        if (fd >= 0) ::close(fd);
        if (dir >= 0) ::close(dir);
    }
};

base::Result<int> open_modules_folder(const fs::path& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return base::fail(fmt::format("unable to open modules directory: {}", base::quoted_path(folder)),
                          base::last_os_error());
    return fd;
}

// "<name>.part" created afresh: whatever entry had the name (a link planted there, say) is
// removed first, and a link that appears meanwhile is not followed.
base::Result<int> create_partial(int dir, const fs::path& part) {
    const std::string name = part.filename().string();
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return base::fail(fmt::format("unable to create module file: {}", base::quoted_path(part)),
                          base::last_os_error());
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return base::fail(fmt::format("unable to create module file: {}", base::quoted_path(part)), base::last_os_error());
    return fd;
}

// Whether the name in the folder is the written file itself (its device and inode), not a link
// to it nor anything put in its place.
bool names_written_file(const BodyWriter& writer, const std::string& name) {
    return base::holds_open(writer.dir, name, writer.fd);
}

std::uint64_t percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0;
    const double value = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

base::Status write_chunk(BodyWriter& writer, const ModuleJob& job, std::string_view chunk,
                         std::optional<std::uint64_t> length) {
    // A body longer than the module is not the module: the transfer ends here, before the
    // disk takes what a server may go on sending without end.
    if (writer.downloaded + chunk.size() > job.row.size)
        return base::fail(fmt::format("invalid module size. expected {} bytes, got {} bytes", job.row.size,
                                      writer.downloaded + chunk.size()));
    // One message: the client keeps only a chunk reader's message, and the cause (a full disk,
    // say) is what the user needs to read.
    if (auto written = base::write_all(writer.fd, chunk); !written)
        return base::fail(fmt::format("unable to write module: {}", written.error().message()));
    writer.downloaded += chunk.size();
    const rt::Instant now = job.clock.now();
    if (now - writer.last_progress >= std::chrono::seconds(1)) {
        const std::uint64_t total = length.value_or(0);
        QLOG_INFO(kLogTarget, "Downloading module {} - progress: {}% ({:.2f} MB / {:.2f} MB)", module_name(job.module),
                  percent(writer.downloaded, total), static_cast<double>(writer.downloaded) / 1e6,
                  static_cast<double>(total) / 1e6);
        writer.last_progress = now;
    }
    return {};
}

// The written file through its descriptor: its length, then its digest.
rt::Task<base::Status> deep_verify_module(ModuleJob job, fs::path part, std::shared_ptr<BodyWriter> writer,
                                          std::string expected) {
    QLOG_INFO(kLogTarget, "Deep verifying module {} in path: {}", module_name(job.module), base::quoted_path(part));
    struct stat written {};
    if (::fstat(writer->fd, &written) != 0)
        co_return base::fail(fmt::format("unable to read module metadata: {}", base::quoted_path(part)),
                             base::last_os_error());
    if (static_cast<std::uint64_t>(written.st_size) != job.row.size)
        co_return base::fail(
            fmt::format("invalid module size. expected {} bytes, got {} bytes", job.row.size, written.st_size));
    auto hashing = rt::spawn_blocking([writer] { return helpers::hash_descriptor_sha256(writer->fd); });
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return base::fail(hashed.error().to_error());
    if (!*hashed) co_return base::fail("unable to hash module", std::move(hashed->error()));
    if (**hashed != expected)
        co_return base::fail(fmt::format("invalid module checksum. expected {}, got {}", expected, **hashed));
    co_return base::Status();
}

// How a download that fetched and checked its body ended.
enum class Placement {
    // The checked file is the module.
    Placed,
    // Its name led elsewhere before or just after the rename: nothing of it was taken.
    Replaced,
};

// The checked file renamed over the final name, if "<name>.part" still names it; checked again
// after the rename, since the name may have been swapped between the look and the rename.
base::Result<Placement> place_module(const ModuleJob& job, const BodyWriter& writer, const fs::path& part) {
    const std::string part_name = part.filename().string();
    const std::string final_name = job.path.filename().string();
    if (!names_written_file(writer, part_name)) return Placement::Replaced;
    if (::renameat(writer.dir, part_name.c_str(), writer.dir, final_name.c_str()) != 0)
        return base::fail(fmt::format("unable to move module into place: {}", base::quoted_path(job.path)),
                          base::last_os_error());
    if (names_written_file(writer, final_name)) return Placement::Placed;
    if (::unlinkat(writer.dir, final_name.c_str(), 0) != 0 && errno != ENOENT)
        QLOG_ERROR(kLogTarget, "unable to remove invalid module: {}", base::last_os_error().message());
    return Placement::Replaced;
}

// Fetches the body into "<name>.part", checks it and renames it over the final name.
rt::Task<base::Result<Placement>> download_module(ModuleJob job) {
    QLOG_INFO(kLogTarget, "downloading module: {} to {}", module_name(job.module), base::quoted_path(job.path));
    if (job.row.url.empty()) co_return base::fail("module download server is not configured");
    auto client = http::Client::create(job.client);
    if (!client) co_return base::fail(std::move(client.error()));

    std::string expected;
    if (job.row.checksum) {
        expected = *job.row.checksum;
    } else {
        auto fetching = fetch_digest(*client, job.row.url + std::string(kDigestSuffix));
        auto fetched = co_await std::move(fetching);
        if (!fetched) co_return base::fail("unable to fetch module checksum", std::move(fetched.error()));
        expected = std::move(*fetched);
    }

    const fs::path part = partial_path(job.path);
    auto writer = std::make_shared<BodyWriter>();
    auto folder = open_modules_folder(job.path.parent_path());
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    writer->dir = *folder;
    // Replaces what a killed run may have left. Each chunk reaches the file as it arrives
    // (curl hands over up to 16 KiB).
    auto created = create_partial(writer->dir, part);
    if (!created) co_return std::unexpected(std::move(created.error()));
    writer->fd = *created;
    writer->last_progress = job.clock.now();
    http::SizedChunkCallback on_chunk = [writer, job](std::string_view chunk, std::optional<std::uint64_t> length) {
        return write_chunk(*writer, job, chunk, length);
    };
    http::Request request;
    request.url = job.row.url;
    auto sending = client->send(std::move(request), std::move(on_chunk));
    auto response = co_await std::move(sending);
    if (!response) co_return base::fail(std::move(response.error()));

    auto verifying = deep_verify_module(job, part, writer, std::move(expected));
    if (auto verified = co_await std::move(verifying); !verified) co_return std::unexpected(std::move(verified.error()));
    auto placed = place_module(job, *writer, part);
    if (!placed) co_return placed;
    // Closed last: a write error the file system reports only now fails the module.
    if (::close(std::exchange(writer->fd, -1)) != 0 && *placed == Placement::Placed) {
        auto error = base::last_os_error();
        ::unlinkat(writer->dir, job.path.filename().c_str(), 0);
        co_return base::fail("unable to write module", std::move(error));
    }
    co_return placed;
}

// A file already under the final name is accepted by its size alone, without a digest.
base::Status quick_verify_module(const ModuleJob& job) {
    QLOG_INFO(kLogTarget, "Quick verifying module {} in path: {}", module_name(job.module), base::quoted_path(job.path));
    return check_size(job, job.path);
}

// An existing file that passes the quick check is taken; anything else is downloaded. A link
// at the module's name is no module: what it leads to was never checked.
rt::Task<base::Status> prepare_module(ModuleJob job) {
    std::error_code error;
    const auto status = fs::symlink_status(job.path, error);
    if (!error && status.type() != fs::file_type::not_found) {
        base::Status quick = status.type() == fs::file_type::symlink
                                 ? base::Status(base::fail("module file is a symbolic link"))
                                 : quick_verify_module(job);
        if (quick) co_return base::Status();
        QLOG_ERROR(kLogTarget, "quick verification failed for existing module: {}, removing it", quick.error().joined());
        remove_file(job.path);
    }
    const fs::path part = partial_path(job.path);
    for (int attempt = 1;; ++attempt) {
        auto downloading = download_module(job);
        auto downloaded = co_await std::move(downloading);
        if (downloaded && *downloaded == Placement::Placed) co_return base::Status();
        if (downloaded) {
            // What the name led to was never checked: nothing of it is taken, and the body is
            // fetched anew.
            QLOG_ERROR(kLogTarget, "refusing a module file replaced during download: {}", base::quoted_path(part));
            if (attempt < kDownloadAttempts) continue;
        }
        base::Error failure = downloaded ? base::Error("module file was replaced during download")
                                         : std::move(downloaded.error());
        QLOG_ERROR(kLogTarget, "unable to download module: {}", failure.joined());
        if (fs::exists(fs::symlink_status(part, error))) remove_file(part);
        co_return base::fail("unable to download module", std::move(failure));
    }
}

rt::Task<void> verify_module(ModuleJob job, rt::mpsc::Sender<ModuleRequest> self, std::shared_ptr<rt::Mutex<>> lock) {
    auto guard = lock->try_lock();
    if (!guard) {
        QLOG_INFO(kLogTarget, "module initialization already in progress: {}, skipping", module_name(job.module));
        co_return;
    }
    auto preparing = prepare_module(job);
    auto prepared = co_await std::move(preparing);
    // Released before the report is sent: a task that finds the lock held then always has a
    // report still to come behind its own Get, so no waiter is left unanswered.
    guard.reset();
    ModuleRequest report = prepared ? ModuleRequest(Ready{job.module, job.path})
                                    : ModuleRequest(Failed{job.module, std::move(prepared.error())});
    auto sending = self.send(std::move(report));
    auto sent = co_await std::move(sending);
    if (!sent) QLOG_ERROR(kLogTarget, "unable to send module ready request: {}", sent.error().to_error().message());
}

// The modules folder, which must be a folder: a file in its place is no place for modules.
PathResult modules_folder(const ModulesDirectory& directory) {
    auto folder = directory ? directory() : util::paths::modules_directory();
    if (!folder) return folder;
    std::error_code error;
    if (!fs::is_directory(*folder, error))
        return base::fail(fmt::format("Failed to create modules directory: {}", base::quoted_path(*folder)),
                          base::Error("not a directory"));
    return folder;
}

// False when the actor cannot go on.
bool handle_get(ModuleActorState& state, Get get) {
    if (const auto found = state.ready.find(get.module); found != state.ready.end()) {
        if (get.reply) answer(std::move(*get.reply), found->second);
        return true;
    }
    if (get.reply) state.waiters.emplace_back(get.module, std::move(*get.reply));
    QLOG_INFO(kLogTarget, "initializing module: {}", module_name(get.module));
    auto& lock = state.locks[get.module];
    if (!lock) lock = std::make_shared<rt::Mutex<>>();
    auto folder = modules_folder(state.modules_directory);
    if (!folder) {
        QLOG_ERROR(kLogTarget, "unable to initialize module actor: {}", folder.error().joined());
        return false;
    }
    const ModuleRow& row = state.table.at(value_of(get.module));
    ModuleJob job{get.module, row, *folder / row.file_name, state.client, state.clock};
    (void)rt::spawn(verify_module(std::move(job), state.self, lock));
    return true;
}

void handle_ready(ModuleActorState& state, Ready ready) {
    QLOG_INFO(kLogTarget, "module ready: {} -> {}", module_name(ready.module), base::quoted_path(ready.path));
    state.ready.insert_or_assign(ready.module, ready.path);
    auto waiting = std::exchange(state.waiters, {});
    for (auto& [module, reply] : waiting) {
        if (module == ready.module) answer(std::move(reply), ready.path);
        else state.waiters.emplace_back(module, std::move(reply));
    }
}

void handle_failed(ModuleActorState& state, Failed failed) {
    auto waiting = std::exchange(state.waiters, {});
    for (auto& [module, reply] : waiting) {
        if (module == failed.module) answer(std::move(reply), std::unexpected(failed.error));
        else state.waiters.emplace_back(module, std::move(reply));
    }
}

rt::Task<void> run_module_actor(std::shared_ptr<ModuleActorState> state, rt::mpsc::Receiver<ModuleRequest> requests) {
    for (;;) {
        auto next = co_await requests.recv();
        if (!next) co_return;
        if (auto* get = std::get_if<Get>(&*next)) {
            if (!handle_get(*state, std::move(*get))) {
                // Closed before the waiters hear of it: from then on every call fails at once.
                requests.close();
                state->waiters.clear();
                co_return;
            }
        } else if (auto* ready = std::get_if<Ready>(&*next)) {
            handle_ready(*state, std::move(*ready));
        } else {
            handle_failed(*state, std::move(std::get<Failed>(*next)));
        }
    }
}

rt::Task<base::Result<fs::path>> request_module_path(rt::mpsc::Sender<ModuleRequest> requests, ModuleId module) {
    auto [reply, answer] = rt::oneshot::channel<base::Result<fs::path>>();
    ModuleRequest request(Get{module, std::move(reply)});
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error().context("Failed to send module request"));
    auto got = co_await answer;
    if (!got) co_return base::fail(got.error().to_error().context("Failed to receive module path"));
    co_return std::move(*got);
}

rt::Task<base::Status> request_preload(rt::mpsc::Sender<ModuleRequest> requests, ModuleId module) {
    ModuleRequest request(Get{module, std::nullopt});
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error());
    co_return base::Status();
}

}  // namespace

std::string_view module_file_name(ModuleId module) {
    switch (module) {
        case ModuleId::WhisperModelGgmlTinyQ5: return "whisper-model-ggml-tiny-q5_1.bin";
        case ModuleId::WhisperModelGgmlSmallQ5: return "whisper-model-ggml-small-q5_1.bin";
        default: return kWallpaperFiles.at(value_of(module) - kFirstWallpaper).file_name;
    }
}

std::string_view module_name(ModuleId module) { return variant_names().at(value_of(module)); }

std::string module_url(ModuleId module) {
    const std::string base = endpoints::modules_base_url();
    if (base.empty()) return {};
    return base + "/" + std::string(module_file_name(module));
}

std::uint64_t module_size(ModuleId module) {
    switch (module) {
        case ModuleId::WhisperModelGgmlTinyQ5: return kTinyModelSize;
        case ModuleId::WhisperModelGgmlSmallQ5: return kSmallModelSize;
        default: return kWallpaperFiles.at(value_of(module) - kFirstWallpaper).size;
    }
}

std::optional<std::string_view> module_checksum(ModuleId module) {
    if (value_of(module) < kFirstWallpaper) return std::nullopt;
    return kWallpaperFiles.at(value_of(module) - kFirstWallpaper).checksum;
}

std::optional<ModuleId> module_from_value(std::size_t value) {
    if (value >= kModuleCount) return std::nullopt;
    return static_cast<ModuleId>(value);
}

ModuleTable program_module_table() {
    ModuleTable table;
    table.reserve(kModuleCount);
    for (std::size_t value = 0; value < kModuleCount; ++value) {
        const auto module = static_cast<ModuleId>(value);
        const auto checksum = module_checksum(module);
        table.push_back(ModuleRow{std::string(module_file_name(module)), module_url(module), module_size(module),
                                  checksum ? std::optional<std::string>(*checksum) : std::nullopt});
    }
    return table;
}

rt::Task<base::Result<std::filesystem::path>> ModuleActorHandle::get_module_path(ModuleId module) const {
    return request_module_path(requests, module);
}

rt::Task<base::Status> ModuleActorHandle::preload_module(ModuleId module) const {
    return request_preload(requests, module);
}

ModuleActorHandle init_module_actor(ModuleActorOptions options) {
    auto [sender, receiver] = rt::mpsc::channel<ModuleRequest>(kModuleRequestCapacity);
    auto state = std::make_shared<ModuleActorState>(sender);
    state->table = options.table.empty() ? program_module_table() : std::move(options.table);
    state->modules_directory = std::move(options.modules_directory);
    state->client = options.client;
    state->clock = options.clock ? *options.clock : rt::current_clock();
    (void)rt::spawn(run_module_actor(std::move(state), std::move(receiver)));
    return ModuleActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::module
