// The XMEML writer: the Demo document against its reviewed golden file, the rules of ids,
// still images, links, frames and escaping as a table, and the failures. Every document is
// also read by xmllint (with the DTD) and Python.

#include <gtest/gtest.h>

#include <quenda/export_timeline/fcp7.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "xmeml_check.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fcp7 = quenda::export_timeline::fcp7;
using quenda::export_timeline::testing::outside_check;
using quenda::export_timeline::testing::xmeml_test_dir;
using quenda::export_timeline_adapter::ExportAudioTrack;
using quenda::export_timeline_adapter::ExportClip;
using quenda::export_timeline_adapter::ExportTimeline;
using quenda::export_timeline_adapter::ExportVideoTrack;

// The golden file contains ids drawn from this seed, so changing it means changing that file as
// well.
constexpr std::uint64_t kSeed = 20260517;

// Times are in seconds, in the order media length, source start, timeline start, timeline end.
ExportClip clip(fs::path path, double media_duration, std::optional<std::string> group, double source_in, double start,
                double end) {
    return ExportClip{std::move(path), media_duration, std::move(group), source_in, start, end};
}

// An empty list adds no track, not an empty one. The frame rate keeps its default of 60, on which
// the expected frame counts rest.
ExportTimeline timeline(std::vector<ExportClip> video, std::vector<ExportClip> audio) {
    ExportTimeline t;
    t.name = "Demo";
    t.width = 1920;
    t.height = 1080;
    if (!video.empty()) t.video_tracks.push_back(ExportVideoTrack{std::move(video)});
    if (!audio.empty()) t.audio_tracks.push_back(ExportAudioTrack{std::move(audio)});
    return t;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// The text between the first `open` after `from` and the next `close`.
std::string between(const std::string& text, const std::string& open, const std::string& close, std::size_t from = 0) {
    const auto a = text.find(open, from);
    // An absent opening text gives an empty string, in which the callers' searches then find
    // nothing and fail. An absent closing text gives everything up to the end.
    if (a == std::string::npos) return {};
    const auto b = text.find(close, a + open.size());
    return text.substr(a + open.size(), b - a - open.size());
}

class Xmeml : public ::testing::Test {
protected:
    // Writes the timeline with the seeded generator; the text, checked by the outside readers.
    std::string write(ExportTimeline t) {
        // Seeded on every write, so the ids in one case do not depend on how many were drawn in
        // the cases before it.
        fcp7::seed_id_generator(kSeed);
        const fs::path path = dir / "project.xml";
        const auto written = fcp7::write_xmeml(std::move(t), path);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(written) << written.error().detailed();
        EXPECT_EQ(outside_check(path), "");
        return read_text(path);
    }

    quenda::testing::TempDir dir;
};

// One video and one audio clip share group "g", so the document has links across the two kinds of
// track. Both run from frame 120 to 360, with in 90 and out 330 (5.5 s).
TEST_F(Xmeml, DemoMatchesTheReviewedGoldenFile) {
    const std::string text = write(timeline({clip("/Export/medias/screen.mp4", 10.0, "g", 1.5, 2.0, 6.0)},
                                            {clip("/Export/medias/mic.wav", 10.0, "g", 1.5, 2.0, 6.0)}));
    EXPECT_EQ(text, read_text(xmeml_test_dir() / "data/demo.xml"));
}

struct WriterCase {
    std::string name;
    ExportTimeline timeline;
    std::function<void(const std::string& text)> check;
};

// One row per rule. Each check reads the finished text, so the rows test the model and the writer
// together.
std::vector<WriterCase> writer_cases() {
    const ExportClip screen = clip("/m/screen.mp4", 10.0, std::nullopt, 0.0, 0.0, 1.0);
    return {
        {"SecondClipOfOneFileGetsNumberedIds", timeline({screen, screen}, {screen}),
         [](const std::string& text) {
             // Three clips make three files and three clip items, so six ids: the first file takes
             // the bare name and the other five are numbered. Names are not made unique, so the
             // plain name appears six times.
             EXPECT_EQ(count(text, "id=\"screen.mp4\""), 1u);  // the first file only
             EXPECT_EQ(count(text, "id=\"screen.mp4_"), 5u);
             EXPECT_EQ(count(text, "<file id=\"screen.mp4\">"), 1u);
             EXPECT_EQ(count(text, "<name>screen.mp4</name>"), 6u);
         }},
        {"ClipWithoutGroupHasNoLink", timeline({screen}, {}),
         [](const std::string& text) { EXPECT_EQ(count(text, "<link>"), 0u); }},
        {"LoneGroupedClipLinksToItself", timeline({clip("/m/a.mp4", 10.0, "g", 0.0, 0.0, 1.0)}, {}),
         [](const std::string& text) {
             // The clip item always has a numbered id, as its file took the bare name first, so
             // the id is read from the text and not written out here.
             const std::string id = between(text, "<clipitem id=\"", "\"");
             EXPECT_EQ(count(text, "<link>"), 1u);
             EXPECT_EQ(between(text, "<linkclipref>", "</linkclipref>"), id);
             EXPECT_EQ(between(text, "<link>", "</link>").find("<mediatype>video</mediatype>") != std::string::npos,
                       true);
         }},
        {"StillImageOnVideoTrackLastsOneFrame", timeline({clip("/m/logo.png", 5.0, std::nullopt, 0.0, 0.0, 5.0)}, {}),
         [](const std::string& text) {
             // Looks inside the file element only, because the clip item around it has a duration
             // of 300 of its own.
             EXPECT_EQ(
                 between(text, "<file id=\"logo.png\">", "</file>").find("<duration>1</duration>") != std::string::npos,
                 true);
         }},
        {"UpperCaseExtensionIsNoStillImage", timeline({clip("/m/logo.PNG", 5.0, std::nullopt, 0.0, 0.0, 5.0)}, {}),
         [](const std::string& text) {
             // Treated as ordinary media: 5 s at 60 frames per second is 300.
             EXPECT_NE(between(text, "<file id=\"logo.PNG\">", "</file>").find("<duration>300</duration>"),
                       std::string::npos);
         }},
        {"NoStillImageOnAudioTrack", timeline({}, {clip("/m/logo.png", 5.0, std::nullopt, 0.0, 0.0, 5.0)}),
         [](const std::string& text) {
             EXPECT_NE(between(text, "<file id=\"logo.png\">", "</file>").find("<duration>300</duration>"),
                       std::string::npos);
         }},
        {"FramesAreRoundedOneByOne", timeline({clip("/m/a.mp4", 1.0, std::nullopt, 0.0, 0.0125, 0.0208)}, {}),
         [](const std::string& text) {
             // Cut off before the file element, which has its own duration. The start is 0.75 and
             // the end 1.248 frames, both rounded to 1; the length of 0.0083 s is 0.498 frames and
             // becomes 0, so the item has no length.
             const std::string item = between(text, "<clipitem id=\"a.mp4_", "<file");
             EXPECT_NE(item.find("<duration>0</duration>"), std::string::npos) << item;
             EXPECT_NE(item.find("<start>1</start>"), std::string::npos) << item;
             EXPECT_NE(item.find("<end>1</end>"), std::string::npos) << item;
             // The sequence takes the largest end, also 1.248 frames. The spaces in the searched
             // text tie the match to the sequence's own duration.
             EXPECT_NE(text.find("<sequence>\n    <name>Demo</name>\n    <duration>1</duration>"), std::string::npos);
         }},
        {"MarkupCharactersAreEntities", timeline({clip("/my media/a&b.mp4", 1.0, std::nullopt, 0.0, 0.0, 1.0)}, {}),
         [](const std::string& text) {
             EXPECT_NE(text.find("<file id=\"a&amp;b.mp4\">"), std::string::npos);
             EXPECT_NE(text.find("<clipitem id=\"a&amp;b.mp4_"), std::string::npos);
             EXPECT_NE(text.find("<name>a&amp;b.mp4</name>"), std::string::npos);
             // The URL encoder keeps an ampersand as it is, so it reaches the XML writer and
             // becomes an entity there, while the space is already %20.
             EXPECT_NE(text.find("<pathurl>file:///my%20media/a&amp;b.mp4</pathurl>"), std::string::npos);
             EXPECT_EQ(count(text, "a&b"), 0u);
         }},
        {"QuotesInNamesAreEntities", timeline({clip("/m/it's \"x\" <1>.mp4", 1.0, std::nullopt, 0.0, 0.0, 1.0)}, {}),
         [](const std::string& text) {
             EXPECT_NE(text.find("<name>it&apos;s &quot;x&quot; &lt;1&gt;.mp4</name>"), std::string::npos);
             // Of these characters only the apostrophe survives URL encoding, so it is the only
             // entity in the URL; quotes and angle brackets arrive percent-encoded.
             EXPECT_NE(text.find("<pathurl>file:///m/it&apos;s%20%22x%22%20%3C1%3E.mp4</pathurl>"), std::string::npos);
         }},
    };
}

TEST_F(Xmeml, WriterRules) {
    // Taken by non-const reference so that each timeline can be moved into the writer.
    for (auto& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        c.check(write(std::move(c.timeline)));
    }
}

TEST_F(Xmeml, EmptyTimelineKeepsVideoFormatAndEmptyAudio) {
    ExportTimeline t;
    t.name = "Empty";
    t.width = 1280;
    t.height = 720;
    // Compares the whole text, which also pins the indentation and the absence of a final line
    // break. The audio element takes two lines because it is written with start and end, not as a
    // leaf.
    EXPECT_EQ(write(std::move(t)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE xmeml>\n"
              "<xmeml version=\"5\">\n"
              "  <sequence>\n"
              "    <name>Empty</name>\n"
              "    <duration>0</duration>\n"
              "    <rate>\n"
              "      <timebase>60</timebase>\n"
              "      <ntsc>FALSE</ntsc>\n"
              "    </rate>\n"
              "    <media>\n"
              "      <video>\n"
              "        <format>\n"
              "          <samplecharacteristics>\n"
              "            <width>1280</width>\n"
              "            <height>720</height>\n"
              "            <pixelaspectratio>square</pixelaspectratio>\n"
              "            <rate>\n"
              "              <timebase>60</timebase>\n"
              "              <ntsc>FALSE</ntsc>\n"
              "            </rate>\n"
              "          </samplecharacteristics>\n"
              "        </format>\n"
              "      </video>\n"
              "      <audio>\n"
              "      </audio>\n"
              "    </media>\n"
              "  </sequence>\n"
              "</xmeml>");
}

// A path the document cannot name fails the export and leaves the file empty.
TEST_F(Xmeml, UnusablePathsFailAndLeaveTheFileEmpty) {
    // The first three rows stop at the file name check, so they never reach the URL. The last two
    // have a usable name and fail in the URL conversion, one for being relative and one for its
    // bytes.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {"/", "Clip media has no file name"},
        {"/m/", "Clip media has no file name"},
        {"/m/..", "Clip media has no file name"},
        {"m/clip.mp4", "Failed to convert media path to URL: \"m/clip.mp4\""},
        {"/m/\xff.mp4", "Failed to convert media path to URL: \"/m/\xff.mp4\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const fs::path path = dir / "project.xml";
        { std::ofstream(path) << "old text"; }
        // The file held text a moment ago, so a size of 0 below proves that opening it emptied it
        // and that nothing was written afterwards.
        const auto written = fcp7::write_xmeml(timeline({clip(c.path, 1.0, std::nullopt, 0.0, 0.0, 1.0)}, {}), path);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.error);
        EXPECT_EQ(fs::file_size(path), 0u);
    }
}

TEST_F(Xmeml, UnopenableFileFailsWithTheSystemError) {
    // The timeline is empty and would build without error, so only opening the file can fail.
    // Parent directories are not created.
    const auto written = fcp7::write_xmeml(timeline({}, {}), dir / "missing" / "project.xml");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(IdRegistry, TakenBaseGetsARandomNumberBelow100000) {
    fcp7::IdRegistry ids(60);
    EXPECT_EQ(*ids.unique_id("clip.mp4"), "clip.mp4");
    for (int i = 0; i < 20; ++i) {
        const std::string id = *ids.unique_id("clip.mp4");
        ASSERT_EQ(id.rfind("clip.mp4_", 0), 0u) << id;
        // Skips the nine characters of "clip.mp4_".
        const std::string digits = id.substr(9);
        // Numbers are not padded: a leading zero is allowed only for 0 itself.
        EXPECT_TRUE(digits == "0" || digits.front() != '0') << id;
        EXPECT_LT(std::stoul(digits), 100000u);
    }
}

TEST(IdRegistry, FailsWhenEveryNumberedIdIsTaken) {
    fcp7::IdRegistry ids(60);
    ASSERT_TRUE(ids.unique_id("x"));
    // Takes every id the random draw could produce. All attempts must then collide whatever the
    // generator's state, so no seed is needed.
    for (int n = 0; n < 100000; ++n) ASSERT_TRUE(ids.unique_id("x_" + std::to_string(n)));
    const auto id = ids.unique_id("x");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "Failed to generate a unique ID for x");
}

TEST(Frames, RoundHalfAwayFromZeroAndClamp) {
    const struct {
        double seconds;
        std::uint32_t frames;
    } cases[] = {{0.0, 0}, {1.5, 90}, {0.0125, 1}, {0.0083, 0}, {-1.0, 0}, {1e12, 4294967295u}, {std::nan(""), 0}};
    // At 60 frames per second, 0.0083 s is 0.498 frames and drops to 0, while 0.0125 s is 0.75 and
    // becomes 1. Negative and NaN times give 0, and 1e12 s stops at the largest 32-bit value.
    for (const auto& c : cases) EXPECT_EQ(fcp7::to_frames(c.seconds, 60), c.frames) << c.seconds;
}

}  // namespace
