#include <quenda/store_persistence/mappings.hpp>

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace quenda::store_persistence {

using namespace quenda::store;

namespace {

template <class Out, class In, class F>
std::vector<Out> map_all(std::vector<In> in, F f) {
    std::vector<Out> out;
    out.reserve(in.size());
    std::transform(std::make_move_iterator(in.begin()), std::make_move_iterator(in.end()), std::back_inserter(out), f);
    return out;
}

// The two video content kinds have the same variants in both forms.
std::optional<VideoContentKind> content_from(std::optional<PersistedVideoContentKind> k) {
    if (!k) return std::nullopt;
    return *k == PersistedVideoContentKind::Camera ? VideoContentKind::Camera : VideoContentKind::Screen;
}
std::optional<PersistedVideoContentKind> content_to(std::optional<VideoContentKind> k) {
    if (!k) return std::nullopt;
    return *k == VideoContentKind::Camera ? PersistedVideoContentKind::Camera : PersistedVideoContentKind::Screen;
}

RgbColor color_from(PersistedRgbColor c) { return {c.r, c.g, c.b}; }
PersistedRgbColor color_to(RgbColor c) { return {c.r, c.g, c.b}; }

}  // namespace

LayoutSource layout_source_from_persisted(PersistedLayoutSource source) {
    return {content_from(source.content_kind), source.layer_index};
}

PersistedLayoutSource layout_source_to_persisted(LayoutSource source) {
    return {content_to(source.content_kind), source.layer_index};
}

CustomLayoutSource custom_layout_source_from_persisted(PersistedCustomLayoutSource source) {
    return {layout_source_from_persisted(source.source),
            source.x_ratio.value_or(kDefaultXRatio),
            source.y_ratio.value_or(kDefaultYRatio),
            source.width_ratio.value_or(kDefaultWidthRatio),
            source.height_ratio.value_or(kDefaultHeightRatio),
            source.border_radius_ratio.value_or(kDefaultBorderRadiusRatio),
            source.hide_on_cursor_overlap,
            source.lock_aspect_ratio};
}

PersistedCustomLayoutSource custom_layout_source_to_persisted(CustomLayoutSource source) {
    return {layout_source_to_persisted(source.source),
            source.x_ratio,
            source.y_ratio,
            source.width_ratio,
            source.height_ratio,
            source.border_radius_ratio,
            source.hide_on_cursor_overlap,
            source.lock_aspect_ratio};
}

LayoutKind layout_kind_from_persisted(PersistedLayoutKind kind) {
    struct From {
        LayoutKind operator()(PersistedLayoutKind::Fullscreen v) const {
            return LayoutKind::Fullscreen{layout_source_from_persisted(v.source)};
        }
        LayoutKind operator()(PersistedLayoutKind::Corner v) const {
            return LayoutKind::Corner{layout_source_from_persisted(v.main_source),
                                      layout_source_from_persisted(v.corner_source)};
        }
        LayoutKind operator()(PersistedLayoutKind::Side v) const {
            return LayoutKind::Side{layout_source_from_persisted(v.main_source),
                                    layout_source_from_persisted(v.side_source)};
        }
        LayoutKind operator()(PersistedLayoutKind::Custom v) const {
            return LayoutKind::Custom{
                map_all<CustomLayoutSource>(std::move(v.sources), custom_layout_source_from_persisted)};
        }
    };
    return std::visit(From{}, std::move(kind.value));
}

PersistedLayoutKind layout_kind_to_persisted(LayoutKind kind) {
    struct To {
        PersistedLayoutKind operator()(LayoutKind::Fullscreen v) const {
            return PersistedLayoutKind::Fullscreen{layout_source_to_persisted(v.source)};
        }
        PersistedLayoutKind operator()(LayoutKind::Corner v) const {
            return PersistedLayoutKind::Corner{layout_source_to_persisted(v.main_source),
                                               layout_source_to_persisted(v.corner_source)};
        }
        PersistedLayoutKind operator()(LayoutKind::Side v) const {
            return PersistedLayoutKind::Side{layout_source_to_persisted(v.main_source),
                                             layout_source_to_persisted(v.side_source)};
        }
        PersistedLayoutKind operator()(LayoutKind::Custom v) const {
            return PersistedLayoutKind::Custom{
                map_all<PersistedCustomLayoutSource>(std::move(v.sources), custom_layout_source_to_persisted)};
        }
    };
    return std::visit(To{}, std::move(kind.value));
}

BackgroundKind background_kind_from_persisted(PersistedBackgroundKind kind) {
    struct From {
        BackgroundKind operator()(PersistedBackgroundKind::Solid v) const {
            return BackgroundKind::Solid{color_from(v.color)};
        }
        BackgroundKind operator()(PersistedBackgroundKind::Gradient v) const {
            return BackgroundKind::Gradient{color_from(v.start), color_from(v.end)};
        }
        BackgroundKind operator()(PersistedBackgroundKind::Wallpaper v) const {
            return BackgroundKind::Wallpaper{std::move(v.wallpaper_id)};
        }
        BackgroundKind operator()(PersistedBackgroundKind::Media v) const {
            return BackgroundKind::Media{std::move(v.media_id)};
        }
    };
    return std::visit(From{}, std::move(kind.value));
}

PersistedBackgroundKind background_kind_to_persisted(BackgroundKind kind) {
    struct To {
        PersistedBackgroundKind operator()(BackgroundKind::Solid v) const {
            return PersistedBackgroundKind::Solid{color_to(v.color)};
        }
        PersistedBackgroundKind operator()(BackgroundKind::Gradient v) const {
            return PersistedBackgroundKind::Gradient{color_to(v.start), color_to(v.end)};
        }
        PersistedBackgroundKind operator()(BackgroundKind::Wallpaper v) const {
            return PersistedBackgroundKind::Wallpaper{std::move(v.wallpaper_id)};
        }
        PersistedBackgroundKind operator()(BackgroundKind::Media v) const {
            return PersistedBackgroundKind::Media{std::move(v.media_id)};
        }
    };
    return std::visit(To{}, std::move(kind.value));
}

SourceKind source_kind_from_persisted(PersistedSourceKind kind) {
    struct From {
        SourceKind operator()(PersistedSourceKind::Camera) const { return SourceKind::Camera{}; }
        SourceKind operator()(PersistedSourceKind::Microphone) const { return SourceKind::Microphone{}; }
        SourceKind operator()(PersistedSourceKind::Screen v) const { return SourceKind::Screen{v.is_window}; }
    };
    return std::visit(From{}, std::move(kind.value));
}

PersistedSourceKind source_kind_to_persisted(SourceKind kind) {
    struct To {
        PersistedSourceKind operator()(SourceKind::Camera) const { return PersistedSourceKind::Camera{}; }
        PersistedSourceKind operator()(SourceKind::Microphone) const { return PersistedSourceKind::Microphone{}; }
        PersistedSourceKind operator()(SourceKind::Screen v) const { return PersistedSourceKind::Screen{v.is_window}; }
    };
    return std::visit(To{}, std::move(kind.value));
}

}  // namespace quenda::store_persistence
