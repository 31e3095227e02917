#pragma once

#include <quenda/base/utf8.hpp>
#include <quenda/whisper/whisper_error.hpp>

#include <string>
#include <string_view>

namespace quenda::whisper {

// The checks of texts from the library are the common strict UTF-8 ones.
using base::find_invalid_utf8;
using base::to_utf8_lossy;

using base::trim_white_space;

// An owned copy of a text the library handed out: NullPointer for null, InvalidUtf8 for
// bytes that are not UTF-8.
WhisperResult<std::string> owned_text(const char* text);

}  // namespace quenda::whisper
