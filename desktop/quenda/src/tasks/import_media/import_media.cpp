#include "tasks/import_media/import_media.hpp"

#include <quenda/audio_stats/audio_stats.hpp>
#include <quenda/base/fd.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/listing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/thumbnail/image.hpp>

#include "util/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quenda::tasks::import_media {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<store::ImportMediaTaskResult, task::TaskError>;
using store::ImportMediaTaskUpdate;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// The lower-case extension, none when the name has none or it is not valid UTF-8.
std::optional<std::string> lower_extension(const fs::path& path) {
    if (!path.has_extension()) return std::nullopt;
    std::string ext = path.extension().native().substr(1);
    if (!base::is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(std::move(ext));
}

bool is_image_extension(const std::string& ext) { return ext == "jpeg" || ext == "jpg" || ext == "png"; }

// A name that opens the file open as `fd` itself, whatever has its own name now.
fs::path name_of_open(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

// The source, its name looked up once: what is checked here is what is probed and copied,
// whatever takes its name meanwhile. Its type is read from a descriptor that opens nothing
// (O_PATH): a FIFO or a device at the name is never opened for reading (a driver may act on an
// open; a FIFO would hold the worker where no cancellation reaches), and only a regular file is
// then opened, through that descriptor's /proc/self/fd name, and checked to be the file looked
// at. A link at the name is followed: the user chose it.
struct OpenedSource {
    base::UniqueFd fd;
    // As the open found it: the copy must reach it.
    std::uint64_t size = 0;
};

std::function<void(const fs::path& source)>& before_reopening() {
    static std::function<void(const fs::path& source)> hook;
    return hook;
}

std::expected<OpenedSource, task::TaskError> open_source(const fs::path& path) {
    int found;
    do {
        found = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    } while (found < 0 && errno == EINTR);
    if (found < 0) {
        const int cause = errno;
        // Nothing there, or a folder on the way that may not be searched: no metadata.
        if (cause == ENOENT || cause == ENOTDIR || cause == ELOOP || cause == ENAMETOOLONG || cause == EACCES)
            return other("File does not exist");
        return other("Failed to open source file: " + base::os_error(cause).message());
    }
    const base::UniqueFd located(found);
    struct stat st{};
    if (::fstat(found, &st) != 0) return other("Failed to get file metadata: " + base::last_os_error().message());
    if (!S_ISREG(st.st_mode)) return other("File is not a regular file");
    if (const std::function<void(const fs::path& source)>& hook = before_reopening(); hook) hook(path);
    int fd;
    do {
        fd = ::open(name_of_open(found).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return other("Failed to open source file: " + base::last_os_error().message());
    base::UniqueFd source(fd);
    // The reopening goes by the file itself, not by its name; should it ever reach anything
    // else, that is not read either.
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) return other("Failed to get file metadata: " + base::last_os_error().message());
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return other("File is not a regular file");
    return OpenedSource{std::move(source), static_cast<std::uint64_t>(opened.st_size)};
}

// The copy's files, shared with the blocking jobs: a job the run stopped waiting for (a
// cancellation) still finishes with them. The copy is written into the target's folder under a
// hidden name of its own (kPartialSuffix) and takes the target's name only once whole.
struct CopyFiles {
    base::UniqueFd source{-1};
    // The copy, once made: the last share also removes one that never took its name (made by
    // a job that finished after its run was gone).
    std::optional<base::HiddenFile> copy_file;
    std::optional<base::FileCopy> copy;

    CopyFiles() = default;
    CopyFiles(const CopyFiles&) = delete;
    CopyFiles& operator=(const CopyFiles&) = delete;

    // The hidden name goes while it still holds the copy: what was put in its place stays.
    void remove_unnamed() {
        if (copy_file) (void)copy_file->remove();
    }
};
using SharedCopyFiles = std::shared_ptr<CopyFiles>;

// Held by the run once the copy is made: a run that ends without naming it (a failure, a
// cancellation, its task dropped when the worker ends) leaves nothing of it by the time its
// outcome is known.
struct UnnamedCopyRemoval {
    SharedCopyFiles files;
    ~UnnamedCopyRemoval() {
        if (files) files->remove_unnamed();
    }
};

// ".<target's name>.<16 random hex digits>.part": random, so that no entry can be planted at
// the name beforehand and two runs for one target never share it.
std::string partial_name_of(const fs::path& target) {
    std::random_device random;
    const std::uint64_t suffix = (static_cast<std::uint64_t>(random()) << 32) | random();
    return fmt::format(".{}.{:0{}x}{}", target.filename().string(), suffix, kPartialDigits, kPartialSuffix);
}

// The copy made afresh in the target's folder (never through a link, never over anything
// there) and locked: a copy nobody holds was left by a run that its process's end cut short
// (remove_abandoned_copies).
base::Status create_copy(CopyFiles& files, const fs::path& target) {
    auto made = base::HiddenFile::create(target.parent_path() / partial_name_of(target), 0644,
                                         base::HiddenFile::Lock::Held);
    if (!made) return base::fail(std::move(made.error()));
    files.copy_file.emplace(std::move(*made));
    return {};
}

// The whole copy takes the target's name, in place of a file already there (a folder there is
// kept: the rename fails), and only while its hidden name still holds it; kFileReplaced when it
// does not, or when what took the name in the end is not the copy.
base::Status name_copy(CopyFiles& files, const fs::path& target) {
    if (!files.copy_file) return base::fail(std::string(util::directory::kFileReplaced));
    base::HiddenFile& copy = *files.copy_file;
    auto named = copy.take_name(util::directory::kFileReplaced, [&] { return copy.rename_over(target); });
    if (!named) return base::fail(std::move(named.error()));
    return {};
}

// What a test runs before each step's read, as a drive that answers late would hold it.
std::atomic<void (*)()> copy_read_hold{nullptr};

// One step of the copy on the blocking pool: up to kCopyStepSize bytes, fewer only at the end
// of the source (0 there), with the read's or the write's message on a failure.
base::Result<std::size_t> copy_step(const SharedCopyFiles& shared) {
    if (void (*hold)() = copy_read_hold.load(); hold != nullptr) hold();
    auto stepped = shared->copy->step(kCopyStepSize);
    if (stepped) return *stepped;
    const bool reading = stepped.error().side == base::FileCopy::Side::Read;
    return base::fail((reading ? "Failed to read from source file: " : "Failed to write to target file: ") +
                      stepped.error().error.message());
}

template <class T>
base::Result<T> joined(rt::JoinResult<base::Result<T>> job) {
    if (!job) return base::fail(job.error().to_error());
    return std::move(*job);
}

rt::Task<base::Status> send_progress(task::SharedTaskContext context, float percentage) {
    auto sending = context->send_update(task::TaskUpdate(ImportMediaTaskUpdate{ImportMediaTaskUpdate::Progress{percentage}}));
    co_return co_await std::move(sending);
}

// What a test runs before each of the measure's reads, as a drive that answers late holds them.
std::atomic<void (*)()> measure_read_hold{nullptr};

// What the measure's job shares with its run: how often its reads moved on, and whether the run
// has them stop (it can tell its progress no more).
struct MeasureReads {
    std::atomic<std::uint64_t> moved{0};
    std::atomic<bool> stop{false};
};

// The measure's reads counted as they move on, and stopped once the run is cancelled or stops them.
decode::ReadWatch watch_reads(std::shared_ptr<MeasureReads> reads, rt::CancellationToken token) {
    return [reads = std::move(reads), token = std::move(token)] {
        if (void (*hold)() = measure_read_hold.load(); hold != nullptr) hold();
        reads->moved.fetch_add(1);
        return reads->stop.load() || token.is_cancelled();
    };
}

using Measured = std::expected<MediaMetadata, task::TaskError>;
using MeasureJob = rt::JoinHandle<base::Result<MediaMetadata>>;

// The measure on the blocking pool (a slow machine's decoder may take long), raced against
// kMeasureInterval: a tick after its reads moved on tells so, one after none tells nothing, so
// that the main bounds a measure its drive holds as it bounds the copy. The run waits for the
// job however it ends: the job reads the source through the run's descriptor.
rt::Task<Measured> measure(fs::path path, int source, task::SharedTaskContext context) {
    const rt::CancellationToken token = context->cancellation_token();
    auto reads = std::make_shared<MeasureReads>();
    decode::ReadWatch watch = watch_reads(reads, token);
    MeasureJob job = rt::spawn_blocking(
        [path = std::move(path), source, watch = std::move(watch)] { return extract_media_metadata(path, source, watch); });
    rt::Interval ticks = rt::interval(kMeasureInterval);
    auto first = ticks.tick();
    co_await std::move(first);
    std::uint64_t seen = 0;
    std::uint32_t told = 0;
    for (;;) {
        auto event = co_await rt::select(job, ticks.tick());
        if (event.index() == 0) {
            auto measured = joined(std::move(std::get<0>(event)));
            // A cancellation stops the reads: what they measured is not the file.
            if (token.is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
            if (!measured) co_return other(measured.error().message());
            co_return std::move(*measured);
        }
        const std::uint64_t moved = reads->moved.load();
        if (moved == seen) continue;
        seen = moved;
        auto sending = send_progress(context, measure_progress(++told));
        if (auto sent = co_await std::move(sending); !sent) {
            reads->stop.store(true);
            (void)co_await job;
            co_return other(sent.error().message());
        }
    }
}

// The copy created, on the blocking pool, from the source the run opened. The files are shared
// as soon as they exist: whatever the run's end, what was made is removed.
rt::Task<std::expected<void, task::TaskError>> open_files(base::UniqueFd source, fs::path target,
                                                          SharedCopyFiles files) {
    files->source = std::move(source);
    auto creating = rt::spawn_blocking([files, target]() -> base::Result<int> {
        if (auto made = create_copy(*files, target); !made) return base::fail(std::move(made.error()));
        files->copy.emplace(files->source.get(), files->copy_file->fd(), kCopyBufferSize);
        return 0;
    });
    if (auto created = joined(co_await creating); !created)
        co_return other("Failed to create target file: " + created.error().message());
    co_return std::expected<void, task::TaskError>();
}

using CopyStep = rt::JoinHandle<base::Result<std::size_t>>;

// A run that stops early waits for the job it has in flight: until it ends, the job still
// writes into the copy and holds its descriptors, and nothing of the run may outlast its
// outcome. Its outcome no longer matters.
rt::Task<void> finish_step(std::optional<CopyStep> step) {
    if (step) (void)co_await *step;
}

// Steps of the copy raced against the progress interval, one at a time, each done whole before
// the next starts, up to the source's end: `size` bytes at least, more when it grew meanwhile.
rt::Task<std::expected<void, task::TaskError>> copy_loop(SharedCopyFiles files, std::uint64_t size,
                                                         task::SharedTaskContext context) {
    const rt::CancellationToken token = context->cancellation_token();
    rt::Interval ticks = rt::interval(kProgressInterval);
    auto first = ticks.tick();
    co_await std::move(first);
    std::uint64_t copied = 0;
    // A tick tells only a change: the main takes a run that tells nothing for a while as held by
    // its drive.
    std::optional<float> told;
    // A job the loop has started and not yet taken: a tick that wins the race leaves it
    // running for the next wait.
    std::optional<CopyStep> step;
    for (;;) {
        if (token.is_cancelled()) {
            auto finishing = finish_step(std::move(step));
            co_await std::move(finishing);
            co_return std::unexpected(task::TaskError::cancelled());
        }
        if (!step) step.emplace(rt::spawn_blocking([files] { return copy_step(files); }));
        auto event = co_await rt::select(*step, ticks.tick());
        if (event.index() == 1) {
            const float progress = copy_progress(copied, size);
            if (told == progress) continue;
            told = progress;
            auto sending = send_progress(context, progress);
            if (auto sent = co_await std::move(sending); !sent) {
                auto finishing = finish_step(std::move(step));
                co_await std::move(finishing);
                co_return other(sent.error().message());
            }
            continue;
        }
        auto stepped = joined(std::move(std::get<0>(event)));
        step.reset();
        if (!stepped) co_return other(stepped.error().message());
        if (*stepped == 0) {
            // Cut short since it was opened: what was measured and probed is no longer there.
            if (copied < size) co_return other("the source changed while it was copied");
            break;
        }
        copied += *stepped;
    }
    // Every byte went to the target through the kernel, so no buffered byte is left to flush.
    co_return std::expected<void, task::TaskError>();
}

// A UUID's text as the import names its media: 8-4-4-4-12 lower-case hexadecimal digits.
bool is_media_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) {
        if (text[dash] != '-') return false;
    }
    return base::is_lower_hex(text.substr(0, 8)) && base::is_lower_hex(text.substr(9, 4)) &&
           base::is_lower_hex(text.substr(14, 4)) && base::is_lower_hex(text.substr(19, 4)) &&
           base::is_lower_hex(text.substr(24));
}

// A name partial_name_of gives the copy of a media of the import's naming: ".", a UUID, ".",
// an accepted extension in any case, ".", the 16 digits, ".part".
bool is_partial_copy_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return false;
    name.remove_prefix(1);
    name.remove_suffix(kPartialSuffix.size());
    const auto digits = static_cast<std::size_t>(kPartialDigits);
    if (name.size() < digits + 1 || !base::is_lower_hex(name.substr(name.size() - digits))) return false;
    name.remove_suffix(digits);
    if (!name.ends_with('.')) return false;
    name.remove_suffix(1);
    if (name.size() < 38 || name[36] != '.' || !is_media_uuid(name.substr(0, 36))) return false;
    const std::string extension = ascii_lower(std::string(name.substr(37)));
    return std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), extension) != kAcceptedExtensions.end();
}

std::function<void()>& before_naming() {
    static std::function<void()> hook;
    return hook;
}

std::function<void(const fs::path& source)>& before_copying() {
    static std::function<void(const fs::path& source)> hook;
    return hook;
}

}  // namespace

ScopedBeforeNaming::ScopedBeforeNaming(std::function<void()> hook)
    : previous_(std::exchange(before_naming(), std::move(hook))) {}

ScopedBeforeNaming::~ScopedBeforeNaming() { before_naming() = std::move(previous_); }

ScopedBeforeCopying::ScopedBeforeCopying(std::function<void(const fs::path& source)> hook)
    : previous_(std::exchange(before_copying(), std::move(hook))) {}

ScopedBeforeCopying::~ScopedBeforeCopying() { before_copying() = std::move(previous_); }

ScopedBeforeReopening::ScopedBeforeReopening(std::function<void(const fs::path& source)> hook)
    : previous_(std::exchange(before_reopening(), std::move(hook))) {}

ScopedBeforeReopening::~ScopedBeforeReopening() { before_reopening() = std::move(previous_); }

std::vector<fs::path> remove_abandoned_copies(const fs::path& folder) {
    base::SweptFiles swept = base::remove_unfinished_files(folder, is_partial_copy_name);
    for (const fs::path& removed : swept.removed)
        QLOG_INFO(kLogTarget, "Removed an unfinished media import: {}", base::quoted_path(removed));
    return std::move(swept.held);
}

rt::Task<base::Result<std::vector<fs::path>>> remove_abandoned_copies_in_steps(fs::path folder) {
    auto removing = folder_calls::sweep_unfinished_in_steps(std::move(folder), is_partial_copy_name);
    auto swept = co_await std::move(removing);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    for (const fs::path& path : swept->removed)
        QLOG_INFO(kLogTarget, "Removed an unfinished media import: {}", base::quoted_path(path));
    co_return std::move(swept->held);
}

bool is_copy_of(std::string_view name, const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".";
    const auto digits = static_cast<std::size_t>(kPartialDigits);
    if (name.size() != prefix.size() + digits + kPartialSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kPartialSuffix))
        return false;
    return base::is_lower_hex(name.substr(prefix.size(), digits));
}

void set_copy_read_hold(void (*hold)()) { copy_read_hold.store(hold); }

void set_measure_read_hold(void (*hold)()) { measure_read_hold.store(hold); }

bool is_picture(const fs::path& path) {
    const auto ext = lower_extension(path);
    return ext && is_image_extension(*ext);
}

float measure_progress(std::uint32_t told) {
    const float left = 10.0f * std::pow(0.9f, static_cast<float>(told));
    return std::min(20.0f - left, std::nextafter(20.0f, 0.0f));
}

float copy_progress(std::uint64_t copied, std::uint64_t size) {
    const float ratio = size == 0 ? 1.0f : static_cast<float>(copied) / static_cast<float>(size);
    return 20.0f + 80.0f * ratio;
}

base::Result<MediaMetadata> extract_media_metadata(const fs::path& path, int source, const decode::ReadWatch& watch) {
    // Each reader opens the file again through its descriptor's name, from its start.
    const fs::path reading = name_of_open(source);
    if (is_picture(path)) {
        auto image = thumbnail::decode_rgba_image(reading);
        if (!image) return base::fail(std::move(image.error()));
        return MediaMetadata{{store::MediaTrack::Image}, std::nullopt, std::nullopt};
    }
    auto probe = decode::probe_media(reading, watch);
    if (!probe) return base::fail(std::move(probe.error()));
    MediaMetadata metadata;
    if (probe->has_video) metadata.tracks.push_back(store::MediaTrack::Video);
    if (probe->has_audio) metadata.tracks.push_back(store::MediaTrack::Audio);
    metadata.duration = probe->duration;
    if (probe->has_audio) {
        auto stats = audio_stats::compute_audio_stats({reading, kAudioStatsRate, watch});
        if (!stats) return base::fail(std::move(stats.error()));
        metadata.audio_stats = store::MediaAudioStats{stats->overall_lufs_db, stats->max_peak, stats->max_lufs_db};
    }
    return metadata;
}

rt::Task<Outcome> run(store::ImportMediaTaskArgs args, task::SharedTaskContext context) {
    auto starting = send_progress(context, 0);
    if (auto sent = co_await std::move(starting); !sent) co_return other(sent.error().message());

    auto source = open_source(args.file_path);
    if (!source) co_return std::unexpected(std::move(source.error()));

    const auto ext = lower_extension(args.file_path);
    if (!ext || std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), *ext) == kAcceptedExtensions.end())
        co_return other("Invalid file format " + (ext ? "Some(" + base::quoted_path(*ext) + ")" : std::string("None")));

    auto checked = send_progress(context, 10);
    if (auto sent = co_await std::move(checked); !sent) co_return other(sent.error().message());

    QLOG_INFO(kLogTarget, "Extracting media metadata from path: {}", args.file_path.string());
    auto measuring = measure(args.file_path, source->fd.get(), context);
    auto metadata = co_await std::move(measuring);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    QLOG_INFO(kLogTarget, "Media metadata: {}", json::debug_text(*metadata));

    auto measured = send_progress(context, 20);
    if (auto sent = co_await std::move(measured); !sent) co_return other(sent.error().message());

    if (const std::function<void(const fs::path& source)>& hook = before_copying(); hook) hook(args.file_path);
    auto files = std::make_shared<CopyFiles>();
    const std::uint64_t size = source->size;
    auto opening = open_files(std::move(source->fd), args.target_path, files);
    if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened.error()));
    // Taken only now: until then a job may still be making the files.
    const UnnamedCopyRemoval removal{files};
    auto copying = copy_loop(std::move(files), size, context);
    if (auto copied = co_await std::move(copying); !copied) co_return std::unexpected(std::move(copied.error()));
    if (const std::function<void()>& hook = before_naming(); hook) hook();
    // A cancellation that came during the copy's last step still keeps the copy from its name.
    if (context->cancellation_token().is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
    if (auto named = name_copy(*removal.files, args.target_path); !named)
        co_return other("Failed to create target file: " + named.error().message());

    co_return store::ImportMediaTaskResult{std::move(args.target_path), std::move(metadata->tracks), metadata->duration,
                                           metadata->audio_stats};
}

}  // namespace quenda::tasks::import_media
