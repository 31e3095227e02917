#pragma once

// A small writer of indented XML text into a string: the declaration first, every later tag
// on a line of its own indented by two spaces per enclosing element, leaf elements on one
// line, the five predefined entities in text and attribute values, no final line break.

#include <cstdint>
#include <string>
#include <string_view>

namespace quenda::export_timeline {

class XmlWriter {
public:
    // Starts `out` with the XML declaration (version 1.0, UTF-8).
    explicit XmlWriter(std::string& out);

    void doctype(std::string_view name);
    void start(std::string_view name);
    void start(std::string_view name, std::string_view attribute, std::string_view value);
    void end(std::string_view name);

    // One line: start tag, text, end tag.
    void leaf(std::string_view name, std::string_view text);
    void leaf(std::string_view name, std::uint32_t number);
    void leaf(std::string_view name, bool flag);

private:
    void new_line();

    std::string& out_;
    std::size_t depth_ = 0;
};

// Appends the text with & < > ' " as entities.
void append_escaped(std::string& out, std::string_view text);

}  // namespace quenda::export_timeline
