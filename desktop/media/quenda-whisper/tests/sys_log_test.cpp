#include <quenda/whisper/whisper_sys_log.hpp>

#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <whisper.h>

#include <string>
#include <vector>

namespace {

using quenda::log::Level;
using quenda::testing::CapturedLog;
using quenda::testing::LogCapture;
namespace sys_log = quenda::whisper::whisper_sys_log;

const std::string kTarget(sys_log::kTarget);

TEST(WhisperSysLog, ForwardsByLevelWithTrimmedText) {
    struct Case {
        int level;
        const char* text;
        CapturedLog expected;
    };
    const std::vector<Case> cases{
        {1, "debug line\n", {Level::Debug, kTarget, "debug line"}},
        {2, "  loading model\n", {Level::Info, kTarget, "loading model"}},
        {3, "careful\n", {Level::Warn, kTarget, "careful"}},
        {4, "broken\n", {Level::Error, kTarget, "broken"}},
        {5, ".", {Level::Warn, kTarget, "whisper_cpp_log_trampoline: unknown log level 5: message: ."}},
        {0, " none ", {Level::Warn, kTarget, "whisper_cpp_log_trampoline: unknown log level 0: message: none"}},
        {2, "bad \xFF byte", {Level::Info, kTarget, "bad \xEF\xBF\xBD byte"}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        sys_log::whisper_cpp_log_trampoline(static_cast<ggml_log_level>(c.level), c.text, nullptr);
        EXPECT_EQ(capture.entries(), std::vector<CapturedLog>{c.expected}) << c.text;
    }
}

TEST(WhisperSysLog, NullTextGivesOneErrorRecord) {
    LogCapture capture;
    sys_log::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
    EXPECT_EQ(capture.entries(),
              (std::vector<CapturedLog>{{Level::Error, kTarget, "whisper_cpp_log_trampoline: text is nullptr"}}));
}

std::vector<std::string>* g_other_lines = nullptr;
void other_callback(ggml_log_level, const char* text, void*) {
    if (g_other_lines) g_other_lines->emplace_back(text);
}

TEST(WhisperSysLog, InstallsOncePerProcessAndCarriesTheLibraryLines) {
    sys_log::install_log_callback();
    {
        LogCapture capture;
        EXPECT_EQ(whisper_init_from_file_with_params_no_state("/nonexistent/model.bin", whisper_context_default_params()),
                  nullptr);
        EXPECT_FALSE(capture.matching("/nonexistent/model.bin").empty());
        for (const auto& e : capture.matching("/nonexistent/model.bin")) EXPECT_EQ(e.target, kTarget);
    }

    // A second install must not take the callback back from whoever replaced it.
    std::vector<std::string> other;
    g_other_lines = &other;
    whisper_log_set(&other_callback, nullptr);
    sys_log::install_log_callback();
    {
        LogCapture capture;
        whisper_init_from_file_with_params_no_state("/nonexistent/again.bin", whisper_context_default_params());
        EXPECT_TRUE(capture.matching("/nonexistent/again.bin").empty());
    }
    EXPECT_FALSE(other.empty());
    whisper_log_set(&sys_log::whisper_cpp_log_trampoline, nullptr);
    g_other_lines = nullptr;
}

}  // namespace
