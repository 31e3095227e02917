#pragma once

#include <quenda/base/error.hpp>

#include <map>
#include <string>
#include <string_view>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

// Named sections of key/value strings. "[section]" lines open a section; "key = value" lines
// have both sides trimmed (inner spaces stay); lines starting with ";" or "#" are comments;
// there are no quotes or escapes; a repeated key keeps its last value. Keys before the first
// section belong to the section named "".
struct IniDocument {
    using Section = std::map<std::string, std::string, std::less<>>;
    std::map<std::string, Section, std::less<>> sections;

    const Section* section(std::string_view name) const;
    bool empty() const { return sections.empty(); }
};

base::Result<IniDocument> parse_ini(std::string_view text);

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
