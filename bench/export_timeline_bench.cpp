// Writing a 10,000-clip export timeline (5,000 linked video and audio pairs) as an XMEML
// document, in MB/s of document text: write_xmeml beside libxml2's xmlTextWriter writing the
// same elements with the same ids, frames and file URLs to a file. Both include building the
// values of the document from the timeline.

#include <benchmark/benchmark.h>

#include <libxml/xmlwriter.h>

#include <quenda/base/fatal.hpp>
#include <quenda/export_timeline/fcp7.hpp>
#include <quenda/export_timeline/file_url.hpp>

#include "scratch_dir.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fcp7 = quenda::export_timeline::fcp7;
using quenda::export_timeline_adapter::ExportAudioTrack;
using quenda::export_timeline_adapter::ExportClip;
using quenda::export_timeline_adapter::ExportTimeline;
using quenda::export_timeline_adapter::ExportVideoTrack;

constexpr int kPairs = 5000;

// Builds one video and one audio track with matching clips that start every 4 s and last 3.5 s, so
// clip 2 runs from 8 to 11.5 s. The ampersand in the name and the spaces in the paths make both
// writers do XML escaping and URL encoding.
ExportTimeline big_timeline() {
    ExportTimeline t;
    t.name = "Benchmark & export";
    t.width = 1920;
    t.height = 1080;
    ExportVideoTrack video;
    ExportAudioTrack audio;
    for (int i = 0; i < kPairs; ++i) {
        const double start = i * 4.0;
        const std::string n = std::to_string(i);
        // The group string is what ties a video clip to its audio clip: both clips of pair i carry
        // the same one, and no other pair does.
        video.clips.push_back(ExportClip{"/home/user/Exports/My Project/medias/S" + n + "_Front_Camera.mp4", 30.0,
                                         "group-" + n, 1.5, start, start + 3.5});
        audio.clips.push_back(ExportClip{"/home/user/Exports/My Project/medias/S" + n + "_Microphone.wav", 30.0,
                                         "group-" + n, 1.5, start, start + 3.5});
    }
    t.video_tracks.push_back(std::move(video));
    t.audio_tracks.push_back(std::move(audio));
    return t;
}

const ExportTimeline& timeline() {
    static const ExportTimeline t = big_timeline();
    return t;
}

void BM_WriteXmeml(benchmark::State& state) {
    quenda::bench::ScratchDir dir;
    const fs::path path = dir / "project.xml";
    // Seeding with a fixed value makes the generated ids repeatable between runs. The other
    // benchmark uses the same seed; a different one would give the two documents different ids.
    fcp7::seed_id_generator(1);
    for (auto _ : state) {
        state.PauseTiming();
        // write_xmeml takes over the timeline it is given, so each iteration needs a fresh copy.
        // Copying 10,000 clips is done with the clock paused.
        ExportTimeline copy = timeline();
        state.ResumeTiming();
        if (auto written = fcp7::write_xmeml(std::move(copy), path); !written)
            quenda::base::fatal(written.error().message());
    }
    // Each iteration writes to the same path, so the size of the last document stands for all of
    // them.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_WriteXmeml)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ libxml2

struct Item {
    std::string id;
    std::string name;
    // The clip item and its file element carry separate ids, although both are derived from the
    // same file name.
    std::string file_id;
    std::string pathurl;
    // All of these are frame counts at 60 fps, whereas ExportClip holds seconds.
    std::uint32_t file_duration, duration, start, end, in, out;
    // The second member is a bare pointer that owns nothing; it is given string literals, which
    // live as long as the program.
    std::vector<std::pair<std::string, const char*>> links;
};

// libxml2 takes text as unsigned bytes in UTF-8. This casts the pointer without converting
// anything, so the text must be UTF-8 already.
#define X(s) reinterpret_cast<const xmlChar*>(s)

// The library escapes the content itself, so callers pass plain text, such as the sequence name
// with its bare ampersand.
void leaf(xmlTextWriterPtr w, const char* name, const std::string& text) {
    xmlTextWriterWriteElement(w, X(name), X(text.c_str()));
}
void leaf(xmlTextWriterPtr w, const char* name, std::uint32_t n) { leaf(w, name, std::to_string(n)); }

// The timebase is fixed at 60 and has to agree with the rate passed to to_frames and IdRegistry,
// or the frame numbers would mean other times.
void rate(xmlTextWriterPtr w) {
    xmlTextWriterStartElement(w, X("rate"));
    leaf(w, "timebase", 60u);
    leaf(w, "ntsc", std::string("FALSE"));
    xmlTextWriterEndElement(w);
}

// Flattens the tracks into one list in track and clip order; write_libxml2 relies on that order to
// match items with clips by index. The ids are drawn in a fixed sequence too, the file's before
// the clip item's.
template <class Track>
std::vector<Item> items(const std::vector<Track>& tracks, fcp7::IdRegistry& ids) {
    std::vector<Item> out;
    for (const Track& track : tracks) {
        for (const ExportClip& c : track.clips) {
            Item item;
            item.name = c.path.filename().string();
            item.pathurl = *quenda::export_timeline::path_to_file_url(c.path);
            item.file_id = *ids.unique_id(item.name);
            item.file_duration = fcp7::to_frames(c.media_duration, 60);
            item.id = *ids.unique_id(item.name);
            item.duration = fcp7::to_frames(c.end - c.start, 60);
            item.start = fcp7::to_frames(c.start, 60);
            item.end = fcp7::to_frames(c.end, 60);
            item.in = fcp7::to_frames(c.source_in, 60);
            // The end point within the source file. Clip 1 has start 240, end 450, duration 210,
            // in 90 and out 300, in a file of 1800 frames.
            item.out = fcp7::to_frames(c.end - c.start + c.source_in, 60);
            out.push_back(std::move(item));
        }
    }
    return out;
}

// Writes one complete track element, opened and closed here. The audio flag only adds the source
// track block to each clip.
void write_items(xmlTextWriterPtr w, const std::vector<Item>& items, bool audio) {
    xmlTextWriterStartElement(w, X("track"));
    for (const Item& item : items) {
        xmlTextWriterStartElement(w, X("clipitem"));
        xmlTextWriterWriteAttribute(w, X("id"), X(item.id.c_str()));
        leaf(w, "name", item.name);
        leaf(w, "duration", item.duration);
        leaf(w, "start", item.start);
        leaf(w, "end", item.end);
        rate(w);
        leaf(w, "enabled", std::string("TRUE"));
        leaf(w, "in", item.in);
        leaf(w, "out", item.out);
        xmlTextWriterStartElement(w, X("file"));
        xmlTextWriterWriteAttribute(w, X("id"), X(item.file_id.c_str()));
        leaf(w, "name", item.name);
        leaf(w, "duration", item.file_duration);
        leaf(w, "pathurl", item.pathurl);
        rate(w);
        xmlTextWriterEndElement(w);
        if (audio) {
            xmlTextWriterStartElement(w, X("sourcetrack"));
            leaf(w, "mediatype", std::string("audio"));
            leaf(w, "trackindex", 1u);
            xmlTextWriterEndElement(w);
        }
        // A clip's links name every member of its group, itself included, so each clip here gets
        // two: the video item and then the audio item.
        for (const auto& [ref, type] : item.links) {
            xmlTextWriterStartElement(w, X("link"));
            leaf(w, "linkclipref", ref);
            leaf(w, "mediatype", std::string(type));
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterEndElement(w);
    }
    leaf(w, "enabled", std::string("TRUE"));
    leaf(w, "locked", std::string("FALSE"));
    xmlTextWriterEndElement(w);
}

// Works in two stages: it first computes every item with its ids and links in memory, then streams
// the document from start to end. The links need this, as a video clip refers to an audio id that
// is written much later.
void write_libxml2(const ExportTimeline& t, const fs::path& path) {
    fcp7::IdRegistry ids(60);
    std::vector<Item> video = items(t.video_tracks, ids);
    std::vector<Item> audio = items(t.audio_tracks, ids);
    std::map<std::string, std::vector<std::pair<std::string, const char*>>> groups;
    // Item i is matched with clip i of the first track, which holds only while the timeline has a
    // single track of each kind. Each clip must also have a group, since it is dereferenced
    // unchecked.
    for (std::size_t i = 0; i < video.size(); ++i)
        groups[*t.video_tracks[0].clips[i].group].emplace_back(video[i].id, "video");
    for (std::size_t i = 0; i < audio.size(); ++i)
        groups[*t.audio_tracks[0].clips[i].group].emplace_back(audio[i].id, "audio");
    // Links are copied only after both loops above have filled the groups; copied any earlier, the
    // video items would lack their audio partner.
    for (std::size_t i = 0; i < video.size(); ++i) video[i].links = groups[*t.video_tracks[0].clips[i].group];
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i].links = groups[*t.audio_tracks[0].clips[i].group];

    // The 0 turns compression off, so the file size counted later is that of the plain text.
    xmlTextWriterPtr w = xmlNewTextWriterFilename(path.c_str(), 0);
    if (w == nullptr) quenda::base::fatal("xmlNewTextWriterFilename failed");
    xmlTextWriterSetIndent(w, 1);
    xmlTextWriterSetIndentString(w, X("  "));
    xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
    xmlTextWriterWriteDTD(w, X("xmeml"), nullptr, nullptr, nullptr);
    xmlTextWriterStartElement(w, X("xmeml"));
    xmlTextWriterWriteAttribute(w, X("version"), X("5"));
    xmlTextWriterStartElement(w, X("sequence"));
    leaf(w, "name", t.name);
    // Clips are in ascending order, so the last one ends the sequence: clip 4999 ends at 19,999.5
    // s, which is frame 1,199,970.
    leaf(w, "duration", video.empty() ? 0u : video.back().end);
    rate(w);
    xmlTextWriterStartElement(w, X("media"));
    xmlTextWriterStartElement(w, X("video"));
    write_items(w, video, false);
    xmlTextWriterStartElement(w, X("format"));
    xmlTextWriterStartElement(w, X("samplecharacteristics"));
    leaf(w, "width", t.width);
    leaf(w, "height", t.height);
    leaf(w, "pixelaspectratio", std::string("square"));
    rate(w);
    // These three calls close samplecharacteristics, format and video in turn, which makes the
    // audio element that follows a sibling of video inside media.
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    xmlTextWriterEndElement(w);
    xmlTextWriterStartElement(w, X("audio"));
    write_items(w, audio, true);
    // Ending the document also closes the elements still open: audio, media, sequence and xmeml.
    // Freeing the writer then flushes and closes the file, which must happen before its size is
    // read.
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
}

void BM_LibXml2TextWriter(benchmark::State& state) {
    quenda::bench::ScratchDir dir;
    const fs::path path = dir / "project.xml";
    fcp7::seed_id_generator(1);
    // The timeline is only read here, so unlike the other benchmark this one needs no copy and no
    // pause of the clock.
    for (auto _ : state) write_libxml2(timeline(), path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_LibXml2TextWriter)->Unit(benchmark::kMillisecond);

}  // namespace
