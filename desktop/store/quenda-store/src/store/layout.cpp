/*
 * Turns layouts and audio or video layers into text keys, so that they can be compared as strings.
 * A preset key starts with the layout's type and then lists its sources. For a custom layout the
 * sources are sorted first and each gets a key of its own, so their order in the list matters
 * little. Separators are nested: a colon inside a custom source, a semicolon between such sources
 * and a bar between the main parts.
 */
#include <quenda/store/layout.hpp>

#include <quenda/base/number_format.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace quenda::store {

namespace {

std::string join(const std::vector<std::string>& pieces, char separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back(separator);
        out += pieces[i];
    }
    return out;
}

// Rounded to six decimals first, so that ratios that differ only below that count as one.
std::string ratio_text(double ratio) {
    // For example, 0.3333334 and 0.33333329 both become 0.333333 and give the same text.
    const double rounded = std::round(ratio * 1000000.0) / 1000000.0;
    return base::format_plain_shortest(rounded);
}

// An unset flag and an explicit false give the same key.
std::string flag_text(const std::optional<bool>& flag) { return flag.value_or(false) ? "true" : "false"; }

}  // namespace

std::string_view layout_source_kind_text(const std::optional<VideoContentKind>& content_kind) {
    if (!content_kind) return "null";
    return *content_kind == VideoContentKind::Camera ? "Camera" : "Screen";
}

// Compares the kinds as text, so Camera comes before Screen and both before null, as capitals sort
// before small letters. Ratios are not looked at, so equal here does not mean identical.
std::strong_ordering compare_custom_layout_sources(const CustomLayoutSource& a, const CustomLayoutSource& b) {
    const auto kind = layout_source_kind_text(a.source.content_kind) <=> layout_source_kind_text(b.source.content_kind);
    if (kind != 0) return kind;
    return a.source.layer_index <=> b.source.layer_index;
}

void sort_custom_layout_sources(std::vector<CustomLayoutSource>& sources) {
    // A stable sort keeps sources with the same kind and layer in the order they were given.
    std::stable_sort(sources.begin(), sources.end(), [](const CustomLayoutSource& a, const CustomLayoutSource& b) {
        return compare_custom_layout_sources(a, b) < 0;
    });
}

std::string custom_source_key(const CustomLayoutSource& s) {
    return join({std::string(layout_source_kind_text(s.source.content_kind)), std::to_string(s.source.layer_index),
                 ratio_text(s.x_ratio), ratio_text(s.y_ratio), ratio_text(s.width_ratio), ratio_text(s.height_ratio),
                 ratio_text(s.border_radius_ratio), flag_text(s.hide_on_cursor_overlap),
                 flag_text(s.lock_aspect_ratio)},
                ':');
}

// A corner layout with the screen as main source and the camera in the corner gives
// "corner|Screen|0|Camera|0" when both use layer 0.
std::string layout_preset_key(const LayoutKind& layout) {
    auto kind = [](const LayoutSource& s) { return std::string(layout_source_kind_text(s.content_kind)); };
    auto index = [](const LayoutSource& s) { return std::to_string(s.layer_index); };
    if (const auto* f = layout.get_if<LayoutKind::Fullscreen>()) {
        return join({"fullscreen", kind(f->source), index(f->source)}, '|');
    }
    if (const auto* c = layout.get_if<LayoutKind::Corner>()) {
        return join({"corner", kind(c->main_source), index(c->main_source), kind(c->corner_source),
                     index(c->corner_source)},
                    '|');
    }
    if (const auto* s = layout.get_if<LayoutKind::Side>()) {
        return join({"side", kind(s->main_source), index(s->main_source), kind(s->side_source), index(s->side_source)},
                    '|');
    }
    // Only Custom is left at this point; std::get would throw for another type. The list is
    // copied, so sorting does not touch the caller's layout.
    auto sources = std::get<LayoutKind::Custom>(layout.value).sources;
    sort_custom_layout_sources(sources);
    std::vector<std::string> pieces;
    pieces.reserve(sources.size());
    for (const auto& source : sources) pieces.push_back(custom_source_key(source));
    return "custom|" + join(pieces, ';');
}

std::string layout_source_text(const LayoutSource& source) {
    const char* kind = !source.content_kind                                   ? "Video:"
                       : *source.content_kind == VideoContentKind::Camera ? "Camera:"
                                                                          : "Screen:";
    return kind + std::to_string(source.layer_index);
}

// Gives "Microphone:1" or, without a kind, "Audio:1".
std::string audio_layer_key(const std::optional<AudioContentKind>& content_kind, std::int32_t index) {
    // Microphone is the only audio content kind.
    return (content_kind ? "Microphone:" : "Audio:") + std::to_string(index);
}

}  // namespace quenda::store
