#include "tasks/import_media/import_media.hpp"

#include <quenda/audio_stats/audio_stats.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/thumbnail/image.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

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

// The two files of the copy, shared with the blocking jobs: a job the run stopped waiting for
// (a cancellation) still finishes with them.
struct CopyFiles {
    int source = -1;
    int target = -1;
    // Set once the kernel could not copy between these two files by itself (a target that is
    // not a regular file, or a file system without it): the copy goes on through `buffer`.
    bool through_buffer = false;
    std::vector<std::uint8_t> buffer;

    CopyFiles() = default;
    CopyFiles(const CopyFiles&) = delete;
    CopyFiles& operator=(const CopyFiles&) = delete;
    ~CopyFiles() {
        if (source >= 0) ::close(source);
        if (target >= 0) ::close(target);
    }
};
using SharedCopyFiles = std::shared_ptr<CopyFiles>;

base::Result<std::size_t> read_chunk(CopyFiles& files, std::size_t most) {
    for (;;) {
        const ssize_t n = ::read(files.source, files.buffer.data(), most);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::fail(base::last_os_error());
    }
}

base::Status write_chunk(CopyFiles& files, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(files.target, files.buffer.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::last_os_error());
        if (n == 0) return base::fail("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Up to `most` bytes read into the buffer and written whole, chunk by chunk; fewer only at the
// end of the source. Fails with the step's message.
base::Result<std::size_t> copy_through_buffer(CopyFiles& files, std::size_t most) {
    if (files.buffer.empty()) files.buffer.assign(kCopyBufferSize, 0);
    std::size_t done = 0;
    while (done < most) {
        auto read = read_chunk(files, std::min(files.buffer.size(), most - done));
        if (!read) return base::fail("Failed to read from source file: " + read.error().message());
        if (*read == 0) break;
        if (auto written = write_chunk(files, *read); !written)
            return base::fail("Failed to write to target file: " + written.error().message());
        done += *read;
    }
    return done;
}

// One step of the copy on the blocking pool: up to kCopyStepSize bytes, fewer only at the end
// of the source (0 there). The kernel copies between the files itself where it can; on any
// failure of that the step goes on through the buffer, which either works (the files do not
// allow it) or fails again with the read's or the write's own message.
base::Result<std::size_t> copy_step(const SharedCopyFiles& shared) {
    CopyFiles& files = *shared;
    std::size_t done = 0;
    while (!files.through_buffer && done < kCopyStepSize) {
        const ssize_t n = ::copy_file_range(files.source, nullptr, files.target, nullptr, kCopyStepSize - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return done;
        } else if (errno != EINTR) {
            files.through_buffer = true;
        }
    }
    if (done == kCopyStepSize) return done;
    auto rest = copy_through_buffer(files, kCopyStepSize - done);
    if (!rest) return rest;
    return done + *rest;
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

// Steps 9 to 11: the source's size, the source opened and the target created (replacing a
// file that is there), each on the blocking pool.
rt::Task<std::expected<std::pair<SharedCopyFiles, std::uint64_t>, task::TaskError>> open_files(fs::path source,
                                                                                              fs::path target) {
    auto sizing = rt::spawn_blocking([source]() -> base::Result<std::uint64_t> {
        struct stat st{};
        if (::stat(source.c_str(), &st) != 0) return base::fail(base::last_os_error());
        return static_cast<std::uint64_t>(st.st_size);
    });
    auto size = joined(co_await sizing);
    if (!size) co_return other("Failed to get file metadata: " + size.error().message());

    auto files = std::make_shared<CopyFiles>();
    auto opening = rt::spawn_blocking([files, source]() -> base::Result<int> {
        files->source = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (files->source < 0) return base::fail(base::last_os_error());
        return 0;
    });
    if (auto opened = joined(co_await opening); !opened)
        co_return other("Failed to open source file: " + opened.error().message());
    auto creating = rt::spawn_blocking([files, target]() -> base::Result<int> {
        files->target = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (files->target < 0) return base::fail(base::last_os_error());
        return 0;
    });
    if (auto created = joined(co_await creating); !created)
        co_return other("Failed to create target file: " + created.error().message());
    co_return std::pair{std::move(files), *size};
}

using CopyStep = rt::JoinHandle<base::Result<std::size_t>>;

// A run that stops early waits for the job it has in flight: the job may still be writing
// into the target, and nothing may reach the target once the requester has the outcome
// (it may delete the partial file or import to the same path again). Its outcome no longer
// matters.
rt::Task<void> finish_step(std::optional<CopyStep> step) {
    if (step) (void)co_await *step;
}

// Steps 12 to 14: steps of the copy raced against the progress interval, one at a time, each
// done whole before the next starts.
rt::Task<std::expected<void, task::TaskError>> copy_loop(SharedCopyFiles files, std::uint64_t size,
                                                         task::SharedTaskContext context) {
    const rt::CancellationToken token = context->cancellation_token();
    rt::Interval ticks = rt::interval(kProgressInterval);
    auto first = ticks.tick();
    co_await std::move(first);
    std::uint64_t copied = 0;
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
            auto sending = send_progress(context, copy_progress(copied, size));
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
        if (*stepped == 0) break;
        copied += *stepped;
    }
    // Every byte went to the target through the kernel, so no buffered byte is left to flush.
    co_return std::expected<void, task::TaskError>();
}

}  // namespace

float copy_progress(std::uint64_t copied, std::uint64_t size) {
    const float ratio = size == 0 ? 1.0f : static_cast<float>(copied) / static_cast<float>(size);
    return 20.0f + 80.0f * ratio;
}

base::Result<MediaMetadata> extract_media_metadata(const fs::path& path) {
    const auto ext = lower_extension(path);
    if (ext && is_image_extension(*ext)) {
        auto image = thumbnail::decode_rgba_image(path);
        if (!image) return base::fail(std::move(image.error()));
        return MediaMetadata{{store::MediaTrack::Image}, std::nullopt, std::nullopt};
    }
    auto probe = decode::probe_media(path);
    if (!probe) return base::fail(std::move(probe.error()));
    MediaMetadata metadata;
    if (probe->has_video) metadata.tracks.push_back(store::MediaTrack::Video);
    if (probe->has_audio) metadata.tracks.push_back(store::MediaTrack::Audio);
    metadata.duration = probe->duration;
    if (probe->has_audio) {
        auto stats = audio_stats::compute_audio_stats({path, kAudioStatsRate});
        if (!stats) return base::fail(std::move(stats.error()));
        metadata.audio_stats = store::MediaAudioStats{stats->overall_lufs_db, stats->max_peak, stats->max_lufs_db};
    }
    return metadata;
}

rt::Task<Outcome> run(store::ImportMediaTaskArgs args, task::SharedTaskContext context) {
    auto starting = send_progress(context, 0);
    if (auto sent = co_await std::move(starting); !sent) co_return other(sent.error().message());

    // A FIFO or a device would block the probe, and the worker with it, where no
    // cancellation reaches: only a regular file is read.
    struct stat st{};
    if (::stat(args.file_path.c_str(), &st) != 0) co_return other("File does not exist");
    if (!S_ISREG(st.st_mode)) co_return other("File is not a regular file");

    const auto ext = lower_extension(args.file_path);
    if (!ext || std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), *ext) == kAcceptedExtensions.end())
        co_return other("Invalid file format " + (ext ? "Some(" + base::quoted_path(*ext) + ")" : std::string("None")));

    auto checked = send_progress(context, 10);
    if (auto sent = co_await std::move(checked); !sent) co_return other(sent.error().message());

    QLOG_INFO(kLogTarget, "Extracting media metadata from path: {}", args.file_path.string());
    auto metadata = extract_media_metadata(args.file_path);
    if (!metadata) co_return other(metadata.error().message());
    QLOG_INFO(kLogTarget, "Media metadata: {}", json::debug_text(*metadata));

    auto measured = send_progress(context, 20);
    if (auto sent = co_await std::move(measured); !sent) co_return other(sent.error().message());

    auto opening = open_files(args.file_path, args.target_path);
    auto files = co_await std::move(opening);
    if (!files) co_return std::unexpected(std::move(files.error()));
    auto copying = copy_loop(std::move(files->first), files->second, context);
    if (auto copied = co_await std::move(copying); !copied) co_return std::unexpected(std::move(copied.error()));

    co_return store::ImportMediaTaskResult{std::move(args.target_path), std::move(metadata->tracks), metadata->duration,
                                           metadata->audio_stats};
}

}  // namespace quenda::tasks::import_media
