/*
 * Turns an export timeline into an indented XMEML document: clips become clip items with ids and
 * frame counts, groups become links between them, and the finished model is then written as text.
 * One id registry serves the whole document, and video tracks are built first, so they get the
 * bare file names before audio tracks do. The first clip that cannot be named or given a URL stops
 * the build, and then no part of the document is written. The two write functions share these
 * steps and differ in when the output is touched.
 */
#include <quenda/export_timeline/fcp7.hpp>

#include <quenda/base/fd.hpp>
#include <quenda/base/id_map.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/export_timeline/file_url.hpp>

#include "fcp7/types.hpp"
#include "xml_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

namespace quenda::export_timeline::fcp7 {
namespace {

using export_timeline_adapter::ExportClip;
using export_timeline_adapter::ExportTimeline;

constexpr std::uint32_t kMaxRandomSuffix = 99999;
constexpr int kUniqueIdAttempts = 1000;

// Extensions of still images, which a video track shows for one frame; lower case only.
constexpr std::array<std::string_view, 7> kStillImageExtensions{".png",  ".jpg",  ".gif", ".bmp",
                                                                ".jpeg", ".tiff", ".webp"};

// Each thread has its own generator, seeded from the random device on first use. Reseeding
// therefore affects only later ids drawn on the same thread.
std::mt19937_64& id_generator() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

// The extension is compared as it stands, so "logo.PNG" does not match. A file named just ".png"
// has no extension and does not match either.
bool is_still_image(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    return std::find(kStillImageExtensions.begin(), kStillImageExtensions.end(), extension) !=
           kStillImageExtensions.end();
}

base::Result<XmemlClipItem> make_clip_item(const ExportClip& clip, MediaType track, IdRegistry& ids) {
    const std::filesystem::path file_name = clip.path.filename();
    // "/" and "/m/" end in an empty name, and the dot names are directories. This runs before any
    // id is claimed.
    if (file_name.empty() || file_name == "." || file_name == "..") return base::fail("Clip media has no file name");
    const std::string name = base::to_utf8_lossy(file_name.native());
    // Stricter than the name above: bytes that are not UTF-8 get through the lossy conversion but
    // make the URL fail.
    auto pathurl = path_to_file_url(clip.path);
    if (!pathurl) return std::unexpected(std::move(pathurl.error()));

    const std::uint32_t rate = ids.frame_rate();
    XmemlClipItem item;
    auto file_id = ids.unique_id(name);
    if (!file_id) return std::unexpected(std::move(file_id.error()));
    // Only the file's duration changes. A 5 s PNG at 60 frames per second gets 1 on a video track
    // and 300 on an audio track, while its clip item spans 300 frames on both.
    const bool still = track == MediaType::Video && is_still_image(clip.path);
    item.file =
        XmemlFile{std::move(*file_id), name, std::move(*pathurl), still ? 1 : to_frames(clip.media_duration, rate)};
    // Asked after the file's id, so a clip item never gets the bare file name.
    auto item_id = ids.unique_id(name);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    item.id = std::move(*item_id);
    item.name = name;
    // Each time is rounded from seconds by itself, so duration can differ from end minus start. At
    // 60 frames per second, 0.01 s to 0.04 s gives start 1 (0.6) and end 2 (2.4), but duration 2
    // (1.8).
    const double length = clip.end - clip.start;
    item.duration = to_frames(length, rate);
    item.start = to_frames(clip.start, rate);
    item.end = to_frames(clip.end, rate);
    item.in = to_frames(clip.source_in, rate);
    // Added in seconds and rounded once: 3 s taken from 3.75 s into the media gives in 225 and out
    // 405 at 60 frames per second.
    item.out = to_frames(length + clip.source_in, rate);
    item.link_group = clip.group;
    return item;
}

// Video and audio tracks are separate types, and this needs only their clips member. A track
// without clips still yields a track, so the track count is kept.
template <class Track>
base::Result<std::vector<XmemlTrack>> make_tracks(const std::vector<Track>& tracks, MediaType type, IdRegistry& ids) {
    std::vector<XmemlTrack> out;
    out.reserve(tracks.size());
    for (const Track& track : tracks) {
        // The reference stays valid through the inner loop, because nothing is added to the outer
        // vector until the next track.
        XmemlTrack& made = out.emplace_back();
        made.clip_items.reserve(track.clips.size());
        for (const ExportClip& clip : track.clips) {
            auto item = make_clip_item(clip, type, ids);
            if (!item) return std::unexpected(std::move(item.error()));
            made.clip_items.push_back(std::move(*item));
        }
    }
    return out;
}

// Every clip item of a group links to each clip item of that group, itself included.
void build_links(XmemlSequence& sequence) {
    base::IdMap<std::string, std::vector<XmemlLink>> groups;
    const auto collect = [&groups](const std::vector<XmemlTrack>& tracks, MediaType type) {
        for (const XmemlTrack& track : tracks) {
            for (const XmemlClipItem& item : track.clip_items) {
                if (!item.link_group) continue;
                auto it = groups.find(*item.link_group);
                if (it == groups.end()) {
                    groups.insert_or_assign(*item.link_group, std::vector<XmemlLink>{});
                    it = groups.find(*item.link_group);
                }
                it->second.push_back({item.id, type});
            }
        }
    };
    // Both passes must finish before any item gets its links. Video goes first, so a group of one
    // video and one audio item gives both of them the same two links, video before audio.
    collect(sequence.video_tracks, MediaType::Video);
    collect(sequence.audio_tracks, MediaType::Audio);
    if (groups.empty()) return;
    for (auto* tracks : {&sequence.video_tracks, &sequence.audio_tracks}) {
        for (XmemlTrack& track : *tracks) {
            for (XmemlClipItem& item : track.clip_items) {
                // The lookup cannot miss, as the first pass added every group it met. Each item
                // receives its own copy of the list.
                if (item.link_group) item.links = groups.find(*item.link_group)->second;
            }
        }
    }
}

// Compared in seconds and rounded later by the caller. The result is 0 without clips and never
// negative, and a NaN end is passed over because std::max then keeps its first argument.
double largest_end(const ExportTimeline& timeline) {
    double end = 0.0;
    for (const auto& track : timeline.video_tracks)
        for (const ExportClip& clip : track.clips) end = std::max(end, clip.end);
    for (const auto& track : timeline.audio_tracks)
        for (const ExportClip& clip : track.clips) end = std::max(end, clip.end);
    return end;
}

base::Result<XmemlSequence> build_sequence(const ExportTimeline& timeline) {
    IdRegistry ids(timeline.frame_rate);
    XmemlSequence sequence;
    sequence.name = timeline.name;
    sequence.width = timeline.width;
    sequence.height = timeline.height;
    auto video = make_tracks(timeline.video_tracks, MediaType::Video, ids);
    if (!video) return std::unexpected(std::move(video.error()));
    sequence.video_tracks = std::move(*video);
    auto audio = make_tracks(timeline.audio_tracks, MediaType::Audio, ids);
    if (!audio) return std::unexpected(std::move(audio.error()));
    sequence.audio_tracks = std::move(*audio);
    // Links copy clip item ids, so this has to follow both make_tracks calls.
    build_links(sequence);
    sequence.duration = to_frames(largest_end(timeline), timeline.frame_rate);
    return sequence;
}

// The rate is a whole number of frames, hence ntsc FALSE; TRUE would mean a timebase slowed by
// 1000/1001.
void write_rate(XmlWriter& xml, std::uint32_t frame_rate) {
    xml.start("rate");
    xml.leaf("timebase", frame_rate);
    xml.leaf("ntsc", false);
    xml.end("rate");
}

void write_clip_item(XmlWriter& xml, const XmemlClipItem& item, MediaType track, std::uint32_t frame_rate) {
    xml.start("clipitem", "id", item.id);
    xml.leaf("name", item.name);
    xml.leaf("duration", item.duration);
    xml.leaf("start", item.start);
    xml.leaf("end", item.end);
    write_rate(xml, frame_rate);
    xml.leaf("enabled", item.enabled);
    xml.leaf("in", item.in);
    xml.leaf("out", item.out);
    // Written in full for each clip item. Two clips of one path have different file ids, so no
    // item refers to another's file element.
    xml.start("file", "id", item.file.id);
    xml.leaf("name", item.file.name);
    xml.leaf("duration", item.file.duration);
    xml.leaf("pathurl", item.file.pathurl);
    write_rate(xml, frame_rate);
    xml.end("file");
    if (track == MediaType::Audio) {
        xml.start("sourcetrack");
        // The explicit string_view matters: a bare literal would prefer the conversion to bool,
        // and the element would read TRUE.
        xml.leaf("mediatype", std::string_view("audio"));
        // A plain int would be ambiguous between the number and flag overloads.
        xml.leaf("trackindex", std::uint32_t{1});
        xml.end("sourcetrack");
    }
    for (const XmemlLink& link : item.links) {
        xml.start("link");
        xml.leaf("linkclipref", link.clip_ref);
        xml.leaf("mediatype", std::string_view(link.media_type == MediaType::Video ? "video" : "audio"));
        xml.end("link");
    }
    xml.end("clipitem");
}

void write_track(XmlWriter& xml, const XmemlTrack& track, MediaType type, std::uint32_t frame_rate) {
    xml.start("track");
    for (const XmemlClipItem& item : track.clip_items) write_clip_item(xml, item, type, frame_rate);
    xml.leaf("enabled", track.enabled);
    xml.leaf("locked", track.locked);
    xml.end("track");
}

std::string document_text(const XmemlSequence& sequence, std::uint32_t frame_rate) {
    std::string text;
    XmlWriter xml(text);
    xml.doctype("xmeml");
    xml.start("xmeml", "version", "5");
    xml.start("sequence");
    xml.leaf("name", sequence.name);
    xml.leaf("duration", sequence.duration);
    write_rate(xml, frame_rate);
    xml.start("media");
    xml.start("video");
    for (const XmemlTrack& track : sequence.video_tracks) write_track(xml, track, MediaType::Video, frame_rate);
    // The format block stands outside the track loop, so a sequence without video tracks still
    // states its size and rate.
    xml.start("format");
    xml.start("samplecharacteristics");
    xml.leaf("width", sequence.width);
    xml.leaf("height", sequence.height);
    xml.leaf("pixelaspectratio", std::string_view("square"));
    write_rate(xml, frame_rate);
    xml.end("samplecharacteristics");
    xml.end("format");
    xml.end("video");
    xml.start("audio");
    for (const XmemlTrack& track : sequence.audio_tracks) write_track(xml, track, MediaType::Audio, frame_rate);
    xml.end("audio");
    xml.end("media");
    xml.end("sequence");
    xml.end("xmeml");
    return text;
}

// Closes on the early returns, where the result of fclose no longer matters; the successful path
// closes by hand to see it.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::uint32_t to_frames(double seconds, std::uint32_t frame_rate) {
    const double frames = std::round(seconds * static_cast<double>(frame_rate));
    if (!(frames > 0.0)) return 0;  // NaN too
    // Clamped before the cast, since converting a double beyond the target's range is undefined.
    // At 60 frames per second the limit is reached at about 71.6 million seconds.
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    return frames >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(frames);
}

// The first request for a base gets it unchanged; later ones get "_" and a number from 0 to 99999,
// drawn again while taken. Numbered ids go into the same set, so they also cannot clash with a
// file really named "a.mp4_7". After 1000 taken draws it fails, even if some numbers are still
// free.
base::Result<std::string> IdRegistry::unique_id(std::string_view base) {
    if (ids_.emplace(base).second) return std::string(base);
    std::uniform_int_distribution<std::uint32_t> suffix(0, kMaxRandomSuffix);
    for (int attempt = 0; attempt < kUniqueIdAttempts; ++attempt) {
        std::string id = std::string(base) + "_" + std::to_string(suffix(id_generator()));
        if (ids_.insert(id).second) return id;
    }
    return base::fail("Failed to generate a unique ID for " + std::string(base));
}

// Makes the drawn ids repeatable for the same requests in the same order on this thread, with the
// same standard library, as the distribution's algorithm is not fixed by the standard.
void seed_id_generator(std::uint64_t seed) { id_generator().seed(seed); }

base::Status write_xmeml(ExportTimeline timeline, const std::filesystem::path& path) {
    // Opening empties an existing file before the build starts, so a failed build leaves an empty
    // file. The "e" keeps the descriptor from being inherited across exec.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
    if (!file) return std::unexpected(base::last_os_error());
    auto sequence = build_sequence(timeline);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    const std::string text = document_text(*sequence, timeline.frame_rate);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
        return std::unexpected(base::last_os_error());
    // Buffered bytes may reach the disk only now, so a full disk can show up here first. The
    // pointer is released so that the deleter does not close the file a second time.
    if (std::fclose(file.release()) != 0) return std::unexpected(base::last_os_error());
    return {};
}

// Builds the document before touching the descriptor, so a failed build writes nothing to it.
base::Status write_xmeml(ExportTimeline timeline, int fd) {
    auto sequence = build_sequence(timeline);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    return base::write_all(fd, document_text(*sequence, timeline.frame_rate));
}

}  // namespace quenda::export_timeline::fcp7
