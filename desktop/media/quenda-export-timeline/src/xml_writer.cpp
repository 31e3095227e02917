/*
 * Appends tags straight to the caller's string, with one depth counter as the only state between
 * calls. Text and attribute values pass through the escaper, but tag and attribute names are
 * written as given. Each start needs its own end, in nesting order, because names are not
 * compared.
 */
#include "xml_writer.hpp"

#include <charconv>

namespace quenda::export_timeline {

// Copies runs of plain text whole: for "a&b" it appends "a", then the entity, then "b" after the
// loop.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '\'': entity = "&apos;"; break;
            case '"': entity = "&quot;"; break;
            // Goes on with the for loop, so an ordinary character only lengthens the run.
            default: continue;
        }
        out.append(text.substr(plain, i - plain));
        out.append(entity);
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

XmlWriter::XmlWriter(std::string& out) : out_(out) { out_.append(R"(<?xml version="1.0" encoding="UTF-8"?>)"); }

// The break comes before a tag, not after it, which is why the text has no final line break.
void XmlWriter::new_line() {
    out_.push_back('\n');
    out_.append(depth_ * 2, ' ');
}

void XmlWriter::doctype(std::string_view name) {
    new_line();
    out_.append("<!DOCTYPE ");
    out_.append(name);
    out_.push_back('>');
}

void XmlWriter::start(std::string_view name) {
    new_line();
    out_.push_back('<');
    out_.append(name);
    out_.push_back('>');
    ++depth_;
}

void XmlWriter::start(std::string_view name, std::string_view attribute, std::string_view value) {
    new_line();
    out_.push_back('<');
    out_.append(name);
    out_.push_back(' ');
    out_.append(attribute);
    out_.append("=\"");
    append_escaped(out_, value);
    out_.append("\">");
    ++depth_;
}

void XmlWriter::end(std::string_view name) {
    // Lowered first, so the end tag lines up with its start tag.
    --depth_;
    new_line();
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
}

void XmlWriter::leaf(std::string_view name, std::string_view text) {
    new_line();
    out_.push_back('<');
    out_.append(name);
    out_.push_back('>');
    append_escaped(out_, text);
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
}

void XmlWriter::leaf(std::string_view name, std::uint32_t number) {
    // The largest 32-bit number has 10 digits, so the conversion cannot run out of room and ec is
    // left unchecked.
    char digits[16];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), number);
    leaf(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void XmlWriter::leaf(std::string_view name, bool flag) { leaf(name, std::string_view(flag ? "TRUE" : "FALSE")); }

}  // namespace quenda::export_timeline
