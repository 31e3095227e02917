/*
 * Checks the steps between a packed DeepFilterNet model and the numbers used to run it: reading
 * the archive, parsing its INI text and turning the parsed document into parameters. Archives are
 * built in memory by the fixture, so each case controls entry order, paths and raw bytes. The
 * archive tests end at the files returned or the error message, while the parameter tests skip the
 * archive and feed INI text straight to parse_ini. Several tests also capture the log, because a
 * skipped entry, for one, does not make the read fail.
 */
#include <quenda/audio_filter_noise_cancelling/deepfilternet/model_archive.hpp>

#include "deepfilter_fixture.hpp"

#include <quenda/testing/log_capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace quenda::audio_filter_noise_cancelling::deepfilternet;
namespace fx = quenda::deepfilter_fixture;
using quenda::log::Level;

fx::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ModelArchive, EntriesMatchByTheirLastPathComponent) {
    struct Case {
        std::string path;
        bool taken;
    };
    const std::vector<Case> cases{
        {"enc.onnx", true},         {"model/enc.onnx", true},     {"./enc.onnx", true},
        {"a\\b\\enc.onnx", true},   {"my_enc.onnx", false},       {"enc.onnx.bak", false},
        {std::string(120, 'd') + "/enc.onnx", true},
    };
    // Pax and GNU archives store long names in different ways, so both go through the same cases.
    for (const auto format : {fx::TarFormat::Pax, fx::TarFormat::Gnu}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            quenda::testing::LogCapture log;
            auto files = read_model_archive(fx::tar_archive({{c.path, "net"}}, true, format));
            ASSERT_TRUE(files) << files.error().detailed();
            // An archive without a matching enc.onnx still reads successfully: enc stays empty and
            // the one warning tells why.
            EXPECT_EQ(files->enc, c.taken ? bytes_of("net") : fx::Bytes{});
            EXPECT_EQ(log.matching("Found non-matching item in model tar file: ").size(), c.taken ? 0U : 1U);
        }
    }
    // A folder entry is skipped with the warning unless its last component is one of the names.
    quenda::testing::LogCapture log;
    // Three entries give one warning: the folder models matches no name, the folder enc.onnx
    // matches but adds no bytes, and the file supplies the x.
    auto files = read_model_archive(fx::tar_archive({{"models", "", true}, {"enc.onnx", "", true}, {"models/enc.onnx", "x"}}));
    ASSERT_TRUE(files) << files.error().detailed();
    EXPECT_EQ(files->enc, bytes_of("x"));
    EXPECT_EQ(log.matching("Found non-matching item").size(), 1U);
    EXPECT_TRUE(log.contains(Level::Warn, kLogTarget, "Found non-matching item in model tar file: \"models/\""));
}

// A repeated network file is appended in archive order, across folders too, so ab and cd become
// abcd. For the configuration the later value holds instead, and sr ends as 2. Reordering the
// entries therefore changes the result.
TEST(ModelArchive, RepeatedEntries) {
    auto files = read_model_archive(fx::tar_archive({{"enc.onnx", "ab"},
                                                     {"config.ini", "[df]\nsr = 1\n"},
                                                     {"sub/enc.onnx", "cd"},
                                                     {"config.ini", "[df]\nsr = 2\n"}}));
    ASSERT_TRUE(files) << files.error().detailed();
    EXPECT_EQ(files->enc, bytes_of("abcd"));
    EXPECT_EQ(files->config.section("df")->at("sr"), "2");
}

TEST(ModelArchive, VersionIsLoggedWhenPresent) {
    quenda::testing::LogCapture log;
    ASSERT_TRUE(read_model_archive(fx::tar_archive({{"version.txt", "v3\n"}})));
    // The text is logged as stored, with the newline of version.txt kept; trimming it would break
    // this match.
    EXPECT_TRUE(log.contains(Level::Debug, kLogTarget, "Loading model with id: v3\n"));
    log.clear();
    ASSERT_TRUE(read_model_archive(fx::tar_archive({{"enc.onnx", "x"}})));
    EXPECT_TRUE(log.matching("Loading model with id").empty());
}

TEST(ModelArchive, BadInputFails) {
    const auto whole = fx::model_archive(fx::small_sizes());
    const fx::Bytes truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    auto corrupt = whole;
    // XOR with a non-zero value is certain to change each of these 40 bytes, where writing a
    // constant could hit a byte that already had that value.
    for (std::size_t i = 20; i < 60; ++i) corrupt[i] ^= 0x5a;
    struct Case {
        const char* name;
        fx::Bytes bytes;
        std::string message;
    };
    // The message tells which stage failed: container and entry problems, including a path that is
    // not UTF-8, share one text, while config.ini and version.txt have their own. Empty input is
    // an error too, not an empty set of files.
    const std::vector<Case> cases{
        {"plain tar", fx::tar_archive({{"enc.onnx", "x"}}, false), "Could not open model tar entry."},
        {"not an archive", bytes_of("hello, this is text"), "Could not open model tar entry."},
        {"empty", {}, "Could not open model tar entry."},
        {"truncated", truncated, "Could not open model tar entry."},
        {"corrupt", corrupt, "Could not open model tar entry."},
        {"config not UTF-8", fx::tar_archive({{"config.ini", "[df]\nsr = \xff\n"}}), "Could not load config from tar file."},
        {"config does not parse", fx::tar_archive({{"config.ini", "[df\n"}}), "Could not load config from tar file."},
        {"version not UTF-8", fx::tar_archive({{"version.txt", "\xfe"}}), "Could not read version.txt"},
        {"path not UTF-8", fx::tar_archive({{"bad\xff/enc.onnx", "x"}}, true, fx::TarFormat::Gnu),
         "Could not open model tar entry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = read_model_archive(c.bytes);
        ASSERT_FALSE(files);
        // Only the start is compared, so further detail may follow the fixed text.
        EXPECT_THAT(files.error().message(), testing::StartsWith(c.message));
    }
}

// Takes the value without looking at the error, so the text passed in must parse.
IniDocument config(std::string text) { return parse_ini(text).value(); }

// Ends inside [deepfilternet], so a line appended directly after it belongs to that section, while
// a line appended after kDf belongs to [df]. The tests below place df_order by this order alone.
const std::string kBase = "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n";
const std::string kDf =
    "[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\nmin_nb_erb_freqs = 2\nnb_erb = 32\nnb_df = 96\n"
    "df_lookahead = 1\nnorm_tau = 1\n";

TEST(ModelParameters, KeysSectionsAndNumbers) {
    // df_order is in both sections and [df] wins with 5. The lookahead of 2 equals conv_lookahead,
    // not df_lookahead (1) or the sum (3). The bins are 960 / 2 + 1 = 481, and alpha is exp(-480 /
    // 48000 / 1) = 0.99005, rounded to 0.99.
    auto p = read_parameters(config(kBase + "df_order = 7\n" + kDf + "df_order = 5\n"), {});
    ASSERT_TRUE(p) << p.error().detailed();
    EXPECT_EQ(p->df_order, 5U);
    EXPECT_EQ(p->lookahead, 2U);
    EXPECT_EQ(p->freq_bins, 481U);
    EXPECT_FLOAT_EQ(p->norm_alpha, 0.99F);
    EXPECT_FALSE(p->attenuation_gain);

    // Without the key in [df], the value in [deepfilternet] serves as the fallback.
    p = read_parameters(config(kBase + "df_order = 7\n" + kDf), {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->df_order, 7U);

    // norm_alpha present: norm_tau is neither read nor required.
    std::string no_tau = kDf;
    no_tau.replace(no_tau.find("norm_tau = 1"), 12, "norm_alpha = 0.5");
    p = read_parameters(config(kBase + "df_order = 5\n" + no_tau), {});
    ASSERT_TRUE(p) << p.error().detailed();
    EXPECT_FLOAT_EQ(p->norm_alpha, 0.5F);

    // Only whole unsigned numbers pass, with an optional plus sign. The last text exceeds 2^64 -
    // 1, about 1.8e19, and must fail rather than wrap.
    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {"+8", true}, {"-8", false}, {"8.0", false}, {"8 0", false}, {"", false}, {"99999999999999999999", false}}) {
        SCOPED_TRACE(text);
        std::string df = kDf;
        // Searching for the key with its value skips min_nb_erb_freqs, which also contains nb_erb
        // and comes earlier in the text.
        df.replace(df.find("nb_erb = 32"), 11, "nb_erb = " + text);
        p = read_parameters(config(kBase + "df_order = 5\n" + df), {});
        EXPECT_EQ(p.has_value(), ok);
        if (ok) {
            EXPECT_EQ(p->nb_erb, 8U);
        }
    }

    p = read_parameters(config(kBase + kDf), {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Missing configuration key: df_order");
    p = read_parameters(config(kDf), {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Missing configuration section: deepfilternet");
}

TEST(ModelParameters, AttenuationLimits) {
    struct Case {
        float limit;
        std::optional<float> gain;
        const char* message;
    };
    // The sign is dropped, and a magnitude of 100 means no limit, hence no gain. Otherwise the
    // gain is 10^(-|limit| / 20), so 6 dB gives about 0.501. The log rounds to whole decibels:
    // 99.6 is announced as 100 although the limit still applies. At 0.005 the gain is exactly 1.
    const std::vector<Case> cases{
        {100.0F, std::nullopt, nullptr},
        {-100.0F, std::nullopt, nullptr},
        {99.6F, std::pow(10.0F, -99.6F / 20.0F), "Running with an attenuation limit of 100 dB"},
        {-6.0F, std::pow(10.0F, -6.0F / 20.0F), "Running with an attenuation limit of 6 dB"},
        {0.005F, 1.0F, "Attenuation limit too strong. No noise reduction will be performed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        quenda::testing::LogCapture log;
        EXPECT_EQ(attenuation_gain(c.limit), c.gain);
        if (c.message == nullptr) {
            // Leaving out the first letter matches both Attenuation and attenuation.
            EXPECT_TRUE(log.matching("ttenuation").empty());
        } else {
            EXPECT_EQ(log.matching(c.message).size(), 1U);
        }
    }
}

TEST(ModelParameters, ModelTypes) {
    // Case matters, so DeepFilterNet3 is rejected while deepfilternet3 passes. An empty message
    // marks the accepted type.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"deepfilternet3", ""},
        {"deepfilternet2", "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
        {"DeepFilterNet3", "Unsupported model type DeepFilterNet3"},
        {"other", "Unsupported model type other"},
    };
    for (const auto& [type, message] : cases) {
        auto st = check_model_type(config("[train]\nmodel = " + type + "\n"), 2);
        EXPECT_EQ(st.has_value(), message.empty()) << type;
        if (!st) {
            EXPECT_EQ(st.error().message(), message);
        }
    }
}

TEST(IniDocument, CommentsSpacesAndRepeats) {
    // Blanks around section names and values are trimmed, inner ones stay, the last of repeated
    // keys wins, and an empty value still counts as a present key. A line of plain words without =
    // fails the whole parse.
    auto doc = parse_ini("; comment\n# another\n[ a ]\nkey =  some value  \nkey = last\nempty =\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->section("a")->at("key"), "last");
    EXPECT_EQ(doc->section("a")->at("empty"), "");
    doc = parse_ini("[a]\nkey = in ner\n");
    EXPECT_EQ(doc->section("a")->at("key"), "in ner");
    EXPECT_FALSE(parse_ini("[a]\njust words\n"));
}

}  // namespace
