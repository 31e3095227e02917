#include <quenda/whisper/text.hpp>

#include <cstring>
#include <utility>

namespace quenda::whisper {

WhisperResult<std::string> owned_text(const char* text) {
    if (text == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::NullPointer));
    const std::string_view bytes(text, std::strlen(text));
    if (const auto problem = find_invalid_utf8(bytes)) {
        return std::unexpected(WhisperError::invalid_utf8(problem->error_len, problem->valid_up_to));
    }
    return std::string(bytes);
}

}  // namespace quenda::whisper
