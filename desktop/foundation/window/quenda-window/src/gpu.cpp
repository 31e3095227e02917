/*
 * Keeps the latest frame of each channel in a pair of in-memory textures and draws a window's
 * views from them on the processor. A shared GpuContext owns those textures, the record of which
 * surfaces use which channel, and the worker threads. WindowSurface::update_views registers the
 * channels a surface shows and has to run before push_texture, which passes over frames for
 * channels nobody uses. render then turns each view into six vertices and a metadata record, has
 * rows::plan_slot work out the sampling once, and lets the workers fill the picture through
 * rows::draw_row.
 */
#include <quenda/window/gpu.hpp>

#include "gpu_rows.hpp"

#include <quenda/log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace quenda::window::gpu {

std::string_view texture_format_name(TextureFormat format) {
    switch (format) {
        case TextureFormat::R8Unorm: return "R8Unorm";
        case TextureFormat::Rg8Unorm: return "Rg8Unorm";
        case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
        case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
    }
    // Reached only by a value outside the enumerators, since the switch covers the four formats by
    // name.
    return "Unknown";
}

std::string_view alpha_mode_name(AlphaMode mode) {
    switch (mode) {
        case AlphaMode::Opaque: return "Opaque";
        case AlphaMode::PreMultiplied: return "PreMultiplied";
        case AlphaMode::PostMultiplied: return "PostMultiplied";
        case AlphaMode::Inherit: return "Inherit";
    }
    return "Unknown";
}

// Allocation in blank_texture, row copies in copy_plane and texel addressing in the sampler all
// use this size, so they have to agree on it. A value outside the enumerators counts as four
// bytes.
std::size_t bytes_per_texel(TextureFormat format) {
    switch (format) {
        case TextureFormat::R8Unorm: return 1;
        case TextureFormat::Rg8Unorm: return 2;
        case TextureFormat::Rgba8Unorm:
        case TextureFormat::Bgra8Unorm: return 4;
    }
    return 4;
}

std::optional<Adapter> processor_adapter() {
    // Memory is the only bound on a texture here: the dimensions are those push_texture takes.
    return Adapter{"processor", kMaxFrameDimension, kMaxFrameDimension, 2048};
}

// Asks for exactly what the adapter reports, so the limits can never exceed the adapter they were
// made from.
Limits required_limits(const Adapter& adapter) {
    Limits limits;
    limits.max_texture_dimension_1d = adapter.max_texture_dimension_1d;
    limits.max_texture_dimension_2d = adapter.max_texture_dimension_2d;
    limits.max_texture_dimension_3d = adapter.max_texture_dimension_3d;
    return limits;
}

namespace {

Texture blank_texture(std::string label, TextureFormat format, std::uint32_t width, std::uint32_t height) {
    Texture texture{std::move(label), format, width, height, {}};
    // Width is widened first so that the product is taken in size_t and not in 32 bits. A 4 x 4
    // R8Unorm texture gets 16 zero bytes, an Rgba8Unorm one 64.
    texture.texels.assign(std::size_t{width} * height * bytes_per_texel(format), 0);
    return texture;
}

// The texture pair a frame of this format and size is drawn from.
FramebufferTexture make_framebuffer_texture(std::string_view channel, PixelFormat format, std::uint32_t width,
                                            std::uint32_t height) {
    const std::string primary = std::string(channel) + "_primary";
    const std::string secondary = std::string(channel) + "_secondary";
    FramebufferTexture texture;
    texture.width = width;
    texture.height = height;
    texture.format = format;
    switch (format) {
        case PixelFormat::Bgra:
        case PixelFormat::Rgba:
            texture.primary = blank_texture(primary,
                                            format == PixelFormat::Bgra ? TextureFormat::Bgra8Unorm
                                                                        : TextureFormat::Rgba8Unorm,
                                            width, height);
            // A four-channel frame has no second plane, so a small blank texture completes the
            // pair. Its texels are not sampled, because both fragment and draw_row read the
            // secondary only for NV12.
            texture.secondary = blank_texture(secondary, TextureFormat::R8Unorm, 4, 4);
            break;
        case PixelFormat::Nv12:
            texture.primary = blank_texture(primary, TextureFormat::R8Unorm, width, height);
            // Chroma has half the resolution each way, rounded down: a 5 x 3 frame gets a 2 x 1
            // chroma texture. push_texture refuses NV12 frames under 2 x 2, so neither side
            // becomes zero.
            texture.secondary = blank_texture(secondary, TextureFormat::Rg8Unorm, width / 2, height / 2);
            break;
    }
    return texture;
}

// Whether the plane's rows fill a texture of width x height texels of `texel_bytes` each: its
// rows within the length limit (`too_long` and the value otherwise), as long as the texture's,
// and the plane long enough for all of them.
base::Status check_plane(const FramePlane& plane, std::uint32_t width, std::uint32_t height, std::size_t texel_bytes,
                         std::string_view too_long) {
    if (plane.bytes_per_row > kMaxBytesPerRow) return base::fail(fmt::format("{}{}", too_long, plane.bytes_per_row));
    const std::size_t row_bytes = std::size_t{width} * texel_bytes;
    if (plane.bytes_per_row < row_bytes)
        return base::fail(fmt::format("Bytes per row is too small for the width. Bytes per row: {}", plane.bytes_per_row));
    // The last row need not carry its padding. With 4 BGRA texels a row (16 bytes), a stride of 32
    // and 3 rows, 2 * 32 + 16 = 80 bytes are enough. The height must be at least 1 or the
    // subtraction wraps round; push_texture makes sure of that before it calls.
    const std::size_t needed = (std::size_t{height} - 1) * plane.bytes_per_row + row_bytes;
    if (plane.data.size() < needed)
        return base::fail(
            fmt::format("Sample plane is too small for its size. Length: {}, Needed: {}", plane.data.size(), needed));
    return {};
}

// Goes row by row because the source stride may exceed the row length while the texture is tightly
// packed. The plane must have passed check_plane for this texture's size, as nothing is
// bounds-checked here.
void copy_plane(const FramePlane& plane, Texture& texture) {
    const std::size_t row_bytes = std::size_t{texture.width} * bytes_per_texel(texture.format);
    for (std::size_t row = 0; row < texture.height; ++row)
        std::memcpy(texture.texels.data() + row * row_bytes, plane.data.data() + row * plane.bytes_per_row, row_bytes);
}

}  // namespace

// ------------------------------------------------------------------ the context

GpuContext::GpuContext(Adapter adapter, std::unique_ptr<row_workers::RowWorkers> workers)
    : adapter_(std::move(adapter)), limits_(required_limits(adapter_)), workers_(std::move(workers)) {}

base::Result<std::shared_ptr<GpuContext>> GpuContext::create(const AdapterProbe& probe, std::size_t threads) {
    // An empty probe counts the same as one that finds no adapter: both end in the failure below.
    auto adapter = probe ? probe() : std::nullopt;
    if (!adapter) return base::fail("failed to create GPU adapter");
    // The device's queue: the rows of every picture are split over these threads.
    std::unique_ptr<row_workers::RowWorkers> workers;
    // Starting a thread can throw std::system_error. It is turned into a failed result here, so
    // callers deal with one kind of error.
    try {
        workers = std::make_unique<row_workers::RowWorkers>(threads == 0 ? row_workers::RowWorkers::usable_threads() : threads);
    } catch (const std::system_error& error) {
        return base::fail(base::Error(error.what()).context("failed to initialize GPU context"));
    }
    return std::shared_ptr<GpuContext>(new GpuContext(std::move(*adapter), std::move(workers)));
}

// Checks run from cheapest to dearest, and the textures are touched only after all of them pass,
// so a rejected frame leaves the previous picture on show. A frame for an unused channel reports
// success without being examined at all.
base::Status GpuContext::push_texture(std::string_view channel, const VideoFrameView& frame) {
    if (!is_used(channel)) {
        QLOG_DEBUG(kGpuTarget, "Skipping push for texture '{}', as it's not being used by any surface", channel);
        return {};
    }
    const std::vector<FramePlane>& planes = frame.planes;
    const std::uint32_t width = frame.width;
    const std::uint32_t height = frame.height;
    if (width > kMaxFrameDimension || height > kMaxFrameDimension)
        return base::fail(fmt::format("Sample width or height is too large. Width: {}, Height: {}", width, height));
    // Anything that is neither BGRA nor RGBA is handled as NV12, and the format stored below is
    // normalised to match, so the comparison with an existing texture stays consistent.
    const bool nv12 = frame.format != PixelFormat::Bgra && frame.format != PixelFormat::Rgba;
    const PixelFormat format = nv12 ? PixelFormat::Nv12 : frame.format;
    // A texture of no texels cannot exist: NV12 needs a chroma sample at least.
    const std::uint32_t least = nv12 ? 2 : 1;
    if (width < least || height < least)
        return base::fail(fmt::format("Sample width or height is too small. Width: {}, Height: {}", width, height));
    if (planes.size() < (nv12 ? 2U : 1U)) return base::fail("Sample has too few planes for its format");

    // Every plane is checked before a texture is made for it: a frame whose planes cannot fill
    // textures of its size takes no memory for them, and the channel keeps its textures.
    if (nv12) {
        if (auto luma = check_plane(planes[0], width, height, 1,
                                    "Bytes per row is too large for luminance plane. Bytes per row: ");
            !luma)
            return luma;
        // The chroma size is rounded down exactly as in make_framebuffer_texture, and each sample
        // is a U and a V byte. A 5 x 5 frame needs two chroma rows of 4 bytes.
        if (auto chroma = check_plane(planes[1], width / 2, height / 2, 2,
                                      "Bytes per row is too large for chroma plane. Bytes per row: ");
            !chroma)
            return chroma;
    } else if (auto checked = check_plane(planes[0], width, height, 4, "Bytes per row is too large. Bytes per row: ");
               !checked) {
        return checked;
    }

    const std::string key(channel);
    auto found = textures_.find(key);
    // Textures are reused while format and size stay the same, so a steady stream overwrites the
    // same memory. Any change replaces the whole pair, since both planes' sizes depend on it.
    if (found == textures_.end() || found->second.format != format || found->second.width != width ||
        found->second.height != height) {
        found = textures_.insert_or_assign(key, make_framebuffer_texture(channel, format, width, height)).first;
    }
    FramebufferTexture& texture = found->second;
    copy_plane(planes[0], texture.primary);
    if (nv12) copy_plane(planes[1], texture.secondary);
    return {};
}

// Replaces the full set of channels of one surface; an empty list releases them all. The new uses
// are added before the sweep, so a channel that stays in the list keeps its texture. If surface 1
// goes from {a, b} to {b} and nobody else shows a, only a's texture is dropped.
void GpuContext::set_surface_textures(SurfaceId surface, const std::vector<std::string>& channels) {
    for (auto& [channel, users] : texture_users_) users.erase(surface);
    for (const auto& channel : channels) texture_users_[channel].insert(surface);
    for (auto it = texture_users_.begin(); it != texture_users_.end();) {
        if (it->second.empty()) {
            // The texture goes first because its key is read from the entry that the next line
            // erases.
            textures_.erase(it->first);
            it = texture_users_.erase(it);
        } else {
            ++it;
        }
    }
}

// The pointer leads into the context's own map. It is good only until the channel loses its last
// user, so render looks it up afresh each time and does not store it.
const FramebufferTexture* GpuContext::texture(std::string_view channel) const {
    const auto found = textures_.find(std::string(channel));
    return found == textures_.end() ? nullptr : &found->second;
}

// ------------------------------------------------------------------ the shader's records

FrameMetadata frame_metadata(const FramebufferView& view, float width, float height, float tw, float th) {
    const float px = static_cast<float>(view.x_ratio) * width;
    const float py = static_cast<float>(view.y_ratio) * height;
    const float sw = static_cast<float>(view.width_ratio) * width;
    const float sh = static_cast<float>(view.height_ratio) * height;
    FrameMetadata m;
    // Fill covers the whole view and crops what sticks out. For a 100 x 100 view and a 200 x 100
    // texture, the scaled width is 200 and the horizontal cropping (200 - 100) / 200 = 0.5, half
    // of the image. With equal aspects neither branch runs and the cropping keeps its default.
    if (view.sizing_mode == SizingMode::Fill) {
        m.position = {px, py};
        m.size = {sw, sh};
        const float texture_aspect = tw / th;
        const float view_aspect = sw / sh;
        if (texture_aspect > view_aspect) {
            const float scaled = tw * sh / th;
            m.cropping = {(scaled - sw) / scaled, 0.0f};
        } else if (texture_aspect < view_aspect) {
            const float scaled = th * sw / tw;
            m.cropping = {0.0f, (scaled - sh) / scaled};
        }
        return m;
    }
    // A ratio that is not a number is passed over.
    const float a = sw / tw;
    const float b = sh / th;
    // The checks are explicit because std::min with a NaN depends on argument order: it returns a
    // NaN given first and ignores one given second. If both are NaN the scale is too, and the size
    // that follows from it.
    const float scale = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
    const float fw = scale * tw;
    const float fh = scale * th;
    // The image is centred and bars fill the rest. A 200 x 100 texture in a 100 x 100 view gets
    // scale 0.5, size 100 x 50, and starts 25 pixels below the view's top.
    m.position = {px + (sw - fw) * 0.5f, py + (sh - fh) * 0.5f};
    m.size = {fw, fh};
    return m;
}

std::array<Vertex, 6> view_vertices(const FramebufferView& view, std::uint32_t slot, bool is_nv12, bool dark_mode) {
    const float x = static_cast<float>(view.x_ratio);
    const float y = static_cast<float>(view.y_ratio);
    const float w = static_cast<float>(view.width_ratio);
    const float h = static_cast<float>(view.height_ratio);
    // Ratios of the window run from 0 to 1 with y downwards, clip space from -1 to 1 with y
    // upwards. x = 0.25 and w = 0.5 give left -0.5 and right 0.5; y = 0 and h = 0.5 give bottom 0
    // and top 1.
    const float left = 2 * x - 1;
    const float right = left + 2 * w;
    const float bottom = 1 - 2 * y - 2 * h;
    const float top = bottom + 2 * h;
    const auto vertex = [&](float vx, float vy) {
        return Vertex{{vx, vy, 0.0f, 1.0f}, slot, is_nv12 ? 1U : 0U, dark_mode ? 1U : 0U, view.mirrored ? 1U : 0U};
    };
    // The first and last vertices must stay opposite corners, left bottom and right top: plan_slot
    // reads the rectangle from those two alone.
    return {vertex(left, bottom), vertex(right, bottom), vertex(left, top),
            vertex(left, top),    vertex(right, bottom), vertex(right, top)};
}

namespace {

constexpr Colour kDarkBackground{0.09019607843f, 0.09019607843f, 0.09019607843f, 1.0f};
constexpr Colour kLightBackground{0.96484375f, 0.973f, 0.96484375f, 1.0f};
constexpr Colour kBlue{0.0f, 0.0f, 1.0f, 1.0f};

// The texel of (x, y) with repeat addressing, its bytes as stored.
const std::uint8_t* texel(const Texture& t, long x, long y) {
    const long w = static_cast<long>(t.width);
    const long h = static_cast<long>(t.height);
    // C++ keeps the sign of the dividend in %, hence the second step: with a width of 4, x = -1
    // gives -1, then 3, the last column.
    x = ((x % w) + w) % w;
    y = ((y % h) + h) % h;
    return t.texels.data() + (static_cast<std::size_t>(y) * t.width + static_cast<std::size_t>(x)) * bytes_per_texel(t.format);
}

// Bilinear sample at normalised (u, v) as red, green, blue, alpha (missing components 0, alpha 1).
Colour sample_bilinear(const Texture& t, float u, float v) {
    if (t.width == 0 || t.height == 0) return {};
    // Texel centres lie at half positions, so half a texel is taken off. In a texture 4 wide, u =
    // 0.5 gives 1.5, which weighs texels 1 and 2 equally.
    const float fx = u * static_cast<float>(t.width) - 0.5f;
    const float fy = v * static_cast<float>(t.height) - 0.5f;
    if (!std::isfinite(fx) || !std::isfinite(fy)) return {};
    const float bx = std::floor(fx);
    const float by = std::floor(fy);
    const float wx = fx - bx;
    const float wy = fy - by;
    // Limits the value before the conversion, since a float outside the range of long has no
    // defined result. The bound also leaves room for the + 1 below where long has 32 bits.
    const long x0 = static_cast<long>(std::clamp(bx, -1e9f, 1e9f));
    const long y0 = static_cast<long>(std::clamp(by, -1e9f, 1e9f));
    float out[4] = {0, 0, 0, 0};
    const std::size_t n = bytes_per_texel(t.format);
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const float weight = (dx ? wx : 1 - wx) * (dy ? wy : 1 - wy);
            const std::uint8_t* p = texel(t, x0 + dx, y0 + dy);
            for (std::size_t c = 0; c < n; ++c) out[c] += weight * (p[c] / 255.0f);
        }
    }
    // Blue is stored first in this format, so components 0 and 2 trade places.
    if (t.format == TextureFormat::Bgra8Unorm) return {out[2], out[1], out[0], out[3]};
    if (t.format == TextureFormat::Rgba8Unorm) return {out[0], out[1], out[2], out[3]};
    return {out[0], out[1], 0.0f, 1.0f};
}

}  // namespace

// Computes a single pixel in floating point, with x and y in the same window pixels as the
// metadata. gpu_rows.cpp uses the same cropping, background and colour formulas in its own
// arithmetic, so a change to them has to be made in both places.
Colour fragment(const std::array<FrameMetadata, kMaxViews>& metadata,
                const std::array<const FramebufferTexture*, kMaxViews>& slots, std::uint32_t channel, bool is_nv12,
                bool dark_mode, bool mirrored, float x, float y) {
    // An index past the array reads its last record, as a uniform array's does.
    const FrameMetadata& m = metadata[std::min<std::uint32_t>(channel, kMaxViews - 1)];
    const float nx = (x - m.position[0]) / m.size[0];
    const float ny = (y - m.position[1]) / m.size[1];
    // Maps the view's 0 to 1 onto the uncropped middle of the texture. A cropping of 0.5 sends 0
    // to 0.25 and 1 to 0.75, so a quarter is lost on each side.
    const float cx = nx * (1 - m.cropping[0]) + m.cropping[0] * 0.5f;
    const float cy = ny * (1 - m.cropping[1]) + m.cropping[1] * 0.5f;
    // Tested before the slot, so the bars show the background even when there is no texture. A NaN
    // coordinate fails all four comparisons and goes on to sample_bilinear, which returns a
    // default colour for it.
    if (cx < 0 || cy < 0 || cx > 1 || cy > 1) return dark_mode ? kDarkBackground : kLightBackground;
    if (channel >= kMaxViews || slots[channel] == nullptr) return kBlue;
    const FramebufferTexture& pair = *slots[channel];
    const float u = mirrored ? 1 - cx : cx;
    const Colour primary = sample_bilinear(pair.primary, u, cy);
    if (!is_nv12) return primary;
    const Colour secondary = sample_bilinear(pair.secondary, u, cy);
    // Limited-range luma puts black at 16 of 255, which this subtraction moves to zero. White at
    // 235 gives (235 - 16) / 255 * 1.164, very nearly 1. Both chroma values are centred on one
    // half.
    const float luma = primary.r - 0.06274509804f;
    const float cb = secondary.r - 0.5f;
    const float cr = secondary.g - 0.5f;
    return {1.164f * luma + 1.596f * cr, 1.164f * luma - 0.392f * cb - 0.813f * cr, 1.164f * luma + 2.017f * cb, 1.0f};
}

// ------------------------------------------------------------------ the surface

SurfaceCapabilities window_capabilities(bool alpha_visual) {
    SurfaceCapabilities capabilities{{TextureFormat::Bgra8Unorm}, {AlphaMode::Opaque}};
    // Opaque stays first because WindowSurface::create falls back to the front of the list; a
    // window that does not ask for transparency gets it even on an alpha visual.
    if (alpha_visual) capabilities.alpha_modes.push_back(AlphaMode::PreMultiplied);
    return capabilities;
}

// The context must not be null, since the surface takes its id from it at once. The id comes
// through the member because the parameter has already been moved from.
WindowSurface::WindowSurface(std::shared_ptr<GpuContext> context, SurfaceConfiguration configuration, bool has_alpha,
                             bool dark)
    : context_(std::move(context)),
      id_(context_->next_surface_id()),
      configuration_(configuration),
      has_alpha_(has_alpha),
      dark_mode_(dark) {
    // render draws this for a channel that has no frame yet. Its zero texels come out black on an
    // opaque surface and fully transparent on one with alpha, as colour_span forces or keeps alpha
    // accordingly.
    dummy_.primary = blank_texture("dummy_primary_texture", TextureFormat::Rgba8Unorm, 4, 4);
    dummy_.secondary = blank_texture("dummy_secondary_texture", TextureFormat::Rgba8Unorm, 4, 4);
    dummy_.width = 4;
    dummy_.height = 4;
    dummy_.format = PixelFormat::Rgba;
}

base::Result<std::unique_ptr<WindowSurface>> WindowSurface::create(std::shared_ptr<GpuContext> context, std::uint32_t width,
                                                                   std::uint32_t height, bool transparent, bool dark_mode,
                                                                   const SurfaceCapabilities& capabilities) {
    if (capabilities.formats.empty() || capabilities.alpha_modes.empty())
        return base::fail("The window's surface offers no format");
    SurfaceConfiguration configuration;
    const auto offers = [&](TextureFormat format) {
        // The order of the two tests below sets the preference, not the order in which the window
        // lists its formats.
        return std::find(capabilities.formats.begin(), capabilities.formats.end(), format) != capabilities.formats.end();
    };
    if (offers(TextureFormat::Bgra8Unorm)) {
        configuration.format = TextureFormat::Bgra8Unorm;
    } else if (offers(TextureFormat::Rgba8Unorm)) {
        configuration.format = TextureFormat::Rgba8Unorm;
    } else {
        configuration.format = capabilities.formats.front();
        QLOG_WARN(kGpuTarget, "No supported swapchain format found, falling back to {}. This might result in washed out images",
                  texture_format_name(configuration.format));
    }
    bool has_alpha = false;
    configuration.alpha_mode = capabilities.alpha_modes.front();
    if (transparent) {
        const auto& modes = capabilities.alpha_modes;
        if (std::find(modes.begin(), modes.end(), AlphaMode::PreMultiplied) != modes.end()) {
            configuration.alpha_mode = AlphaMode::PreMultiplied;
            // Set only together with PreMultiplied, because paint_of takes it as the order to
            // multiply colours by alpha and to clear to transparent.
            has_alpha = true;
        } else {
            QLOG_WARN(kGpuTarget, "No transparent alpha mode found, falling back to {}. This might prevent vibrancy from working",
                      alpha_mode_name(configuration.alpha_mode));
        }
    }
    std::unique_ptr<WindowSurface> surface(new WindowSurface(std::move(context), configuration, has_alpha, dark_mode));
    // A zero width or height is ignored by configure, so the surface then keeps the size its
    // configuration started with until a real one arrives.
    surface->configure(width, height);
    return surface;
}

// Gives up every channel, which also frees the textures that no other surface shows.
WindowSurface::~WindowSurface() { context_->set_surface_textures(id_, {}); }

void WindowSurface::configure(std::uint32_t width, std::uint32_t height) {
    // A window without area keeps its last size, so the next render still has a valid picture to
    // fill.
    if (width == 0 || height == 0) return;
    configuration_.width = width;
    configuration_.height = height;
}

void WindowSurface::update_views(const std::vector<FramebufferView>& views) {
    views_.clear();
    std::vector<std::string> channels;
    channels.reserve(views.size());
    for (const auto& view : views) {
        // Views are keyed by channel, so when two share one the later replaces the earlier. The
        // channel is then listed twice, which changes nothing, as the context records each surface
        // once per channel.
        views_.insert_or_assign(view.channel, view);
        channels.push_back(view.channel);
    }
    context_->set_surface_textures(id_, channels);
}

base::Status WindowSurface::render() {
    std::vector<const FramebufferView*> order;
    order.reserve(views_.size());
    for (const auto& [channel, view] : views_) order.push_back(&view);
    // Sorting by name gives every view the same slot on each call, whatever the order of the map.
    // It also fixes the stacking: where views overlap, the later name is drawn on top.
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->channel < b->channel; });
    if (order.size() > kMaxViews) return base::fail("Unable to calculate vertices and metadata, too many views");

    const std::uint32_t width = configuration_.width;
    const std::uint32_t height = configuration_.height;
    if (width == 0 || height == 0) return {};
    std::vector<rows::SlotPlan> plans;
    plans.reserve(order.size());
    for (std::uint32_t slot = 0; slot < order.size(); ++slot) {
        const FramebufferView& view = *order[slot];
        const FramebufferTexture* texture = context_->texture(view.channel);
        if (texture == nullptr) texture = &dummy_;
        // Taken from the texture and not from the view, so it is false for the dummy and follows a
        // channel that changes format between frames.
        const bool nv12 = texture->format == PixelFormat::Nv12;
        const auto vertices = view_vertices(view, slot, nv12, dark_mode_);
        const FrameMetadata metadata = frame_metadata(view, static_cast<float>(width), static_cast<float>(height),
                                                      static_cast<float>(texture->width), static_cast<float>(texture->height));
        // The plan keeps a pointer to the texture, so the context's textures must not be replaced
        // or dropped before this call has finished drawing.
        plans.push_back(rows::plan_slot(vertices, metadata, *texture, width, height));
    }
    // Old pixels may remain after the resize; draw_row fills its whole row before drawing, so no
    // separate clear is needed.
    picture_.resize(std::size_t{width} * height);
    picture_width_ = width;
    picture_height_ = height;
    const rows::Paint paint = rows::paint_of(has_alpha_, dark_mode_);
    std::uint32_t* picture = picture_.data();
    // Each range writes only its own rows and merely reads the plans, so the threads need no lock,
    // and each has its own scratch buffers, reused from row to row. Plans and paint are locals
    // captured by reference, so run must not return before the last range is done.
    context_->workers().run(height, [&](std::size_t begin, std::size_t end) {
        rows::Scratch scratch;
        for (std::size_t row = begin; row < end; ++row)
            rows::draw_row(plans, paint, static_cast<std::uint32_t>(row), picture + row * width, width, scratch);
    });
    return {};
}

}  // namespace quenda::window::gpu
