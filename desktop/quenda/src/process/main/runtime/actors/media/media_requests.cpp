#include "process/main/runtime/actors/media/media_requests.hpp"

#include "process/main/runtime/actors/asset/asset_handler.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/media/media_lookup.hpp"
#include "process/main/runtime/actors/task/resource_task.hpp"

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/model/tasks.hpp>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors::media {
namespace {

namespace fs = std::filesystem;
using quenda::window::FileStream;
using quenda::window::ResourceError;
using quenda::window::ResourceRequest;
using quenda::window::ResourceResponse;
using quenda::window::ResourceResult;
using Answer = ResourceResult<ResourceResponse>;

struct ContentType {
    std::string_view extension;
    std::string_view type;
};
constexpr std::array kContentTypes{
    ContentType{"mp4", "video/mp4"}, ContentType{"mov", "video/quicktime"}, ContentType{"wav", "audio/wav"},
    ContentType{"m4a", "audio/mp4"}, ContentType{"mp3", "audio/mpeg"},      ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"}, ContentType{"png", "image/png"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kJpeg = "image/jpeg";

std::unexpected<ResourceError> bad_request(std::string message) {
    return std::unexpected(ResourceError::bad_request(std::move(message)));
}
std::unexpected<ResourceError> not_found(std::string message) {
    return std::unexpected(ResourceError::not_found(std::move(message)));
}

// The power of ten of an out-of-range decimal's leading digit is negative for an underflow and
// positive for an overflow; the exponent letter alone does not tell (0.000...1 has none).
bool underflows(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    long long power = 0;
    if (const std::size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos)
        power = static_cast<long long>(whole.size() - lead) - 1;
    else if (const std::size_t lead_fraction = fraction.find_first_not_of('0'); lead_fraction != std::string_view::npos)
        power = -static_cast<long long>(lead_fraction) - 1;
    if (e == std::string_view::npos) return power < 0;
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    long long shift = 0;
    const auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), shift);
    if (ec == std::errc::result_out_of_range) return exponent.front() == '-';
    return power + shift < 0;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
    // A leading "+" is accepted as a sign; from_chars takes only "-".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.find('(') != std::string_view::npos) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Out of range reads as an infinity or zero, as the usual float parsers do.
        const bool negative = text.front() == '-';
        if (end != text.data() + text.size()) return std::nullopt;
        if (underflows(text)) return negative ? -T(0) : T(0);
        return negative ? -INFINITY : INFINITY;
    }
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The media's location, copied under the read lock.
rt::Task<ResourceResult<fs::path>> media_location(store::StoreLock store, std::string project_id, std::string media_id) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Project* project = store::get_project(state->root, project_id);
    if (project == nullptr) co_return not_found("Project not found");
    const store::Media* media = store::get_media(*project, media_id);
    if (media == nullptr) co_return not_found("Media not found");
    if (!media->location) co_return not_found("Media location not found");
    co_return fs::path(*media->location);
}

// Only a file of the open project's media folder; anything else is answered as if the media
// had no location, and never opened. The look is a call about the folder within the bound: a
// drive that holds it fails this request alone, naming the folder.
rt::Task<ResourceResult<fs::path>> checked(project::ProjectActorHandle projects, std::string project_id, fs::path path) {
    auto asking = projects.medias_path(std::move(project_id));
    auto folder = co_await std::move(asking);
    if (!folder) co_return not_found("Media location not found");
    auto looking = folder_calls::call<bool>(*folder, [path, medias = *folder]() -> base::Result<bool> {
        return recovery::is_in_media_folder(path, medias);
    });
    auto inside = co_await std::move(looking);
    if (!inside) co_return std::unexpected(ResourceError::other(std::move(inside.error())));
    if (!*inside) co_return not_found("Media location not found");
    co_return path;
}

rt::Task<ResourceResult<fs::path>> served_location(MediaActorHandle handle, std::string project_id, std::string media_id) {
    auto looking = media_location(handle.store_manager.store(), project_id, std::move(media_id));
    auto location = co_await std::move(looking);
    if (!location) co_return std::unexpected(std::move(location.error()));
    auto checking = checked(handle.projects, std::move(project_id), std::move(*location));
    co_return co_await std::move(checking);
}

rt::Task<Answer> thumbnail_of(task::TaskActorHandle tasks, std::string project_id, fs::path path, double time) {
    auto running = task::run_resource_task<store::ComputeThumbnailTaskResult>(
        std::move(tasks), store::ComputeThumbnailTaskArgs{std::move(project_id), std::move(path), time});
    auto result = co_await std::move(running);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ResourceResponse{std::string(kJpeg),
                               {quenda::window::ResourceBody::Bytes{std::move(result->thumbnail.bytes)}}};
}

// A served file's descriptor, closed once: by the call that closes it, or, should that call never
// run (its folder refused, its runtime gone), by a thread of its own.
class ClosingFile {
public:
    explicit ClosingFile(base::UniqueFd fd) : fd_(fd.release()) {}
    ClosingFile(const ClosingFile&) = delete;
    ClosingFile& operator=(const ClosingFile&) = delete;
    ~ClosingFile() {
        const int fd = fd_.exchange(-1);
        if (fd < 0) return;
        try {
            std::thread([fd] { ::close(fd); }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }
    void close_now() {
        if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    }

private:
    std::atomic<int> fd_;
};

rt::Task<void> close_served_file(fs::path folder, std::shared_ptr<ClosingFile> file) {
    std::function<base::Result<std::monostate>()> closing = [file]() -> base::Result<std::monostate> {
        file->close_now();
        return std::monostate{};
    };
    auto calling = folder_calls::call<std::monostate>(folder, std::move(closing));
    if (auto closed = co_await std::move(calling); !closed)
        QLOG_WARN(kLogTarget, "Failed to close a served media file: {}", closed.error().message());
}

// The page's stream of the file ends on a thread of the web view's or on the main loop's: its
// close goes to a call about the file's folder on this runtime, which none of them waits for.
FileStream::Closer closer_in(rt::Handle runtime, fs::path folder) {
    return [runtime = std::move(runtime), folder = std::move(folder)](base::UniqueFd fd) {
        auto file = std::make_shared<ClosingFile>(std::move(fd));
        (void)runtime.spawn(close_served_file(folder, std::move(file)));
    };
}

rt::Task<base::Result<std::string>> read_served_part(fs::path folder, FileStream::ReadStep step) {
    auto calling = folder_calls::call<std::string>(std::move(folder), std::move(step));
    co_return co_await std::move(calling);
}

// The page's stream of the file is read on WebKit's threads, a few of which serve every load of
// the page: each read is a call about the file's folder on this runtime, which that thread waits
// for. A read the drive holds fails after the bound and the thread goes on, the call left with
// the file and its own buffer; a read about a folder known not to answer fails at once.
FileStream::Reader reader_in(rt::Handle runtime, fs::path folder) {
    return [runtime = std::move(runtime), folder = std::move(folder)](FileStream::ReadStep step) -> base::Result<std::string> {
        auto joined = runtime.spawn(read_served_part(folder, std::move(step))).blocking_join();
        if (!joined) return base::fail("The served file was not read: " + joined.error().message());
        return std::move(*joined);
    };
}

rt::Task<Answer> media_file(MediaActorHandle handle, ResourceRequest request) {
    if (request.parts.empty()) co_return bad_request("Missing 'project_id' parameter");
    if (request.parts.size() < 2) co_return bad_request("Missing 'id' parameter");
    auto locating = served_location(handle, request.parts[0], request.parts[1]);
    auto path = co_await std::move(locating);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // Not read: the answer leaves as the open file, sent in chunks. The file lies in the media
    // folder (checked above): its look and its open are one call about that folder, each of its
    // reads another, and its close another.
    const fs::path folder = path->parent_path();
    std::function<base::Result<FileStream>()> open = [file = *path,
                                                              closer = closer_in(rt::Handle::current(), folder),
                                                              reader = reader_in(rt::Handle::current(), folder)]()
        -> base::Result<FileStream> {
        std::error_code ec;
        (void)fs::status(file, ec);
        if (ec) return base::fail(ec.message());
        return FileStream::open(file, closer, reader);
    };
    // A stream handed over too late goes with this call, before its folder is tried again.
    std::function<void(base::Result<FileStream>)> unclaimed = [](base::Result<FileStream>) {};
    auto opening = folder_calls::call<FileStream>(folder, std::move(open), std::move(unclaimed));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(ResourceError::other(std::move(opened.error())));
    const std::string content_type(media_content_type(*path));
    co_return ResourceResponse{content_type, {quenda::window::ResourceBody::File{std::move(*path), std::move(*opened)}}};
}

rt::Task<Answer> media_thumbnail(MediaActorHandle handle, ResourceRequest request) {
    if (request.parts.empty()) co_return bad_request("Missing 'project_id' parameter");
    if (request.parts.size() < 2) co_return bad_request("Missing 'id' parameter");
    const double time = request.parts.size() > 2 ? parse_f64(request.parts[2]).value_or(0.0) : 0.0;
    auto locating = served_location(handle, request.parts[0], request.parts[1]);
    auto path = co_await std::move(locating);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto computing = thumbnail_of(handle.tasks, request.parts[0], std::move(*path), time);
    co_return co_await std::move(computing);
}

struct Chosen {
    fs::path path;
    double time = 0.0;
};

bool shows_picture(const store::Media& media) {
    for (const store::MediaTrack track : media.tracks)
        if (track == store::MediaTrack::Video || track == store::MediaTrack::Image) return true;
    return false;
}

// Screen first, then camera, then any other media with a picture; a later clip replaces an
// earlier one of the same slot.
rt::Task<ResourceResult<Chosen>> take_media(store::StoreLock store, ResourceRequest request) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Take* take = store::get_take(state->root, request.parts[0], request.parts[1], request.parts[2]);
    if (take == nullptr) co_return not_found("Take not found");
    const store::Project& project = *store::get_project(state->root, request.parts[0]);
    enum Slot { Screen, Camera, Other };
    std::array<const store::Media*, 3> slots{};
    for (const auto& entry : take->clips) {
        const store::Media* media = store::get_media(project, entry.second.media);
        if (media == nullptr || !shows_picture(*media)) continue;
        Slot slot = Other;
        const store::ProjectSource* source =
            media->project_source ? store::find_in(project.sources, *media->project_source) : nullptr;
        if (source != nullptr) {
            if (source->kind.is<store::SourceKind::Screen>()) slot = Screen;
            if (source->kind.is<store::SourceKind::Camera>()) slot = Camera;
        }
        slots[slot] = media;
    }
    for (const store::Media* media : slots) {
        if (media == nullptr || !media->location) continue;
        const double time = media->duration && *media->duration > 2.0 ? *media->duration * 0.5 : 0.0;
        co_return Chosen{fs::path(*media->location), time};
    }
    co_return not_found("Media not found");
}

rt::Task<Answer> take_thumbnail(MediaActorHandle handle, ResourceRequest request) {
    if (request.parts.empty()) co_return bad_request("Missing 'project_id' parameter");
    if (request.parts.size() < 2) co_return bad_request("Missing 'scene_id' parameter");
    if (request.parts.size() < 3) co_return bad_request("Missing 'take_id' parameter");
    const std::string project_id = request.parts[0];
    auto choosing = take_media(handle.store_manager.store(), std::move(request));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto checking = checked(handle.projects, project_id, std::move(chosen->path));
    auto path = co_await std::move(checking);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto computing = thumbnail_of(handle.tasks, project_id, std::move(*path), chosen->time);
    co_return co_await std::move(computing);
}

struct Route {
    std::string_view name;
    rt::Task<Answer> (*serve)(MediaActorHandle, ResourceRequest);
};
constexpr std::array kRoutes{
    Route{"media", &media_file},
    Route{"waveform", &waveform},
    Route{"thumbnail", &media_thumbnail},
    Route{"take_thumbnail", &take_thumbnail},
};

}  // namespace

std::string_view media_content_type(const fs::path& path) {
    const std::optional<std::string> extension = import::import_extension(path);
    if (!extension) return kOctetStream;
    for (const ContentType& row : kContentTypes)
        if (row.extension == *extension) return row.type;
    return kOctetStream;
}

std::optional<float> parse_f32(std::string_view text) { return parse_number<float>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_number<double>(text); }

std::string waveform_json(const std::vector<std::uint8_t>& values, float pps) {
    std::string out;
    out.reserve(128);
    out += "{\"waveform\":";
    json::write_text(values, out);
    out += ",\"pps\":";
    json::write_text(pps, out);
    out += '}';
    return out;
}

rt::Task<Answer> waveform(MediaActorHandle handle, ResourceRequest request) {
    if (request.parts.empty()) co_return bad_request("Missing 'project_id' parameter");
    if (request.parts.size() < 2) co_return bad_request("Missing 'id' parameter");
    if (request.parts.size() < 3) co_return bad_request("Missing 'pps' parameter");
    const std::optional<float> pps = parse_f32(request.parts[2]);
    if (!pps) co_return bad_request("Invalid 'pps' parameter value");
    auto locating = served_location(handle, request.parts[0], request.parts[1]);
    auto path = co_await std::move(locating);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto running = task::run_resource_task<store::ComputeWaveformTaskResult>(
        handle.tasks, store::ComputeWaveformTaskArgs{request.parts[0], std::move(*path), *pps});
    auto result = co_await std::move(running);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ResourceResponse{"application/json", {quenda::window::ResourceBody::Text{waveform_json(result->waveform, *pps)}}};
}

bool MediaRequestHandler::can_handle(const ResourceRequest& request) const {
    for (const Route& route : kRoutes)
        if (route.name == request.tag) return true;
    return false;
}

rt::Task<Answer> MediaRequestHandler::handle(ResourceRequest request) const {
    for (const Route& route : kRoutes) {
        if (route.name != request.tag) continue;
        auto serving = route.serve(handle_, std::move(request));
        co_return co_await std::move(serving);
    }
    co_return bad_request("Unhandled service request: " + request.tag);
}

}  // namespace quenda::process::main::runtime::actors::media
