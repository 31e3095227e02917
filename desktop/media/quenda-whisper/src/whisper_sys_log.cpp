/*
 * Passes the C libraries' log lines to the program's log: once the callback is installed, each
 * line is decoded, trimmed and written under one target at the matching level.
 */
#include <quenda/whisper/whisper_sys_log.hpp>
#include <quenda/whisper/text.hpp>

#include <quenda/log/log.hpp>

#include <whisper.h>

#include <cstring>
#include <mutex>
#include <string>

namespace quenda::whisper::whisper_sys_log {

void whisper_cpp_log_trampoline(ggml_log_level level, const char* text, void* /*user_data*/) noexcept {
    if (text == nullptr) {
        QLOG_ERROR(kTarget, "whisper_cpp_log_trampoline: text is nullptr");
        return;
    }
    // Bytes that are not valid UTF-8 are replaced rather than refused. The trimmed message is a
    // view into this string, so it must live until the line is logged.
    const std::string decoded = to_utf8_lossy(std::string_view(text, std::strlen(text)));
    const std::string_view message = trim_white_space(decoded);
    switch (static_cast<int>(level)) {
        case 1: QLOG_DEBUG(kTarget, "{}", message); break;
        case 2: QLOG_INFO(kTarget, "{}", message); break;
        case 3: QLOG_WARN(kTarget, "{}", message); break;
        case 4: QLOG_ERROR(kTarget, "{}", message); break;
        // Any other number, such as 0 or 5, is logged as a warning that names the level, so its
        // text is not lost.
        default:
            QLOG_WARN(kTarget, "whisper_cpp_log_trampoline: unknown log level {}: message: {}", static_cast<int>(level),
                      message);
            break;
    }
}

void install_log_callback() {
    static std::once_flag once;
    // whisper.cpp hands the callback on to ggml, so both libraries' lines arrive here.
    std::call_once(once, [] { whisper_log_set(&whisper_cpp_log_trampoline, nullptr); });
}

}  // namespace quenda::whisper::whisper_sys_log
