#pragma once

#include <string_view>

#include <ggml.h>

// Routing of whisper.cpp's and ggml's log lines into the program's log.
namespace quenda::whisper::whisper_sys_log {

inline constexpr std::string_view kTarget = "quenda_whisper::whisper_sys_log";

// Installs the library's log callback, once per process; later calls do nothing.
void install_log_callback();

// The callback itself: trims the text and logs it at the level the library gives.
void whisper_cpp_log_trampoline(ggml_log_level level, const char* text, void* user_data) noexcept;

}  // namespace quenda::whisper::whisper_sys_log
