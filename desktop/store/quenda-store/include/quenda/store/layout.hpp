#pragma once

// Text forms of layouts: the key that says whether two presets are the same favourite,
// the canonical order of a custom layout's sources, and the name of a layer.

#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::store {

// "Camera", "Screen", or "null" for a source without a content kind.
[[nodiscard]] std::string_view layout_source_kind_text(const std::optional<VideoContentKind>& content_kind);

// By kind text (bytes: Camera, Screen, then sources without a kind), then by layer index.
[[nodiscard]] std::strong_ordering compare_custom_layout_sources(const CustomLayoutSource& a,
                                                                 const CustomLayoutSource& b);
// A stable sort by that order; callers that must keep a stored layout sort a copy.
void sort_custom_layout_sources(std::vector<CustomLayoutSource>& sources);

// The key of a layout preset ("fullscreen|Screen|0", "custom|Camera:0:0.7:...;...").
[[nodiscard]] std::string layout_preset_key(const LayoutKind& layout);
// The piece of a custom layout's key for one source.
[[nodiscard]] std::string custom_source_key(const CustomLayoutSource& source);

// The name of a layer: "Camera:0", "Screen:1", "Video:3" for a source without a kind.
[[nodiscard]] std::string layout_source_text(const LayoutSource& source);

// The name of an audio layer: "Microphone:0", or "Audio:1" for a layer without a kind.
[[nodiscard]] std::string audio_layer_key(const std::optional<AudioContentKind>& content_kind, std::int32_t index);

}  // namespace quenda::store
