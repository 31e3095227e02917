#pragma once

// The framebuffer views' drawing layer. There is no graphics processor here: the adapter is
// the machine's processors, the device records the limits the views ask of a device, and the
// fragment program is the compositor's own code, which computes per pixel what the views'
// shader computes (bilinear sampling with repeat addressing, limited-range BT.601 for NV12).
//
// One context per window manager holds the channels' textures, one pair per channel that some
// surface shows; each window owns one surface, a BGRA picture of its client area into which
// `render` composes up to eight views in the rectangles its page gave. Everything runs on the
// event loop's thread; the rows of a picture are split over the context's worker threads.

#include <quenda/base/error.hpp>
#include <quenda/row_workers/row_workers.hpp>
#include <quenda/window/framebuffer_view.hpp>
#include <quenda/window/video_frame.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quenda::window::gpu {

inline constexpr std::string_view kGpuTarget = "quenda_window::gpu";

// At most this many views per window, one texture pair per slot.
inline constexpr std::size_t kMaxViews = 8;
// Frames wider or taller than this, and plane rows longer than this, are refused.
inline constexpr std::uint32_t kMaxFrameDimension = 100000;
inline constexpr std::uint32_t kMaxBytesPerRow = 100000;

enum class TextureFormat : std::uint8_t { R8Unorm, Rg8Unorm, Rgba8Unorm, Bgra8Unorm };
// "Bgra8Unorm".
std::string_view texture_format_name(TextureFormat format);

enum class AlphaMode : std::uint8_t { Opaque, PreMultiplied, PostMultiplied, Inherit };
// "PreMultiplied".
std::string_view alpha_mode_name(AlphaMode mode);

// Recorded only: a picture in memory has no vertical blank to wait for.
enum class PresentMode : std::uint8_t { Fifo };

// What the views ask of a device: the three texture dimensions are the adapter's own.
struct Limits {
    std::uint32_t max_texture_dimension_1d = 0;
    std::uint32_t max_texture_dimension_2d = 0;
    std::uint32_t max_texture_dimension_3d = 0;
    std::uint32_t max_texture_array_layers = 256;
    std::uint32_t max_bind_groups = 4;
    std::uint32_t max_bindings_per_bind_group = 1000;
    std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 0;
    std::uint32_t max_sampled_textures_per_shader_stage = 16;
    std::uint32_t max_samplers_per_shader_stage = 16;
    std::uint32_t max_storage_buffers_per_shader_stage = 0;
    std::uint32_t max_storage_textures_per_shader_stage = 0;
    std::uint32_t max_uniform_buffers_per_shader_stage = 11;
    std::uint32_t max_uniform_buffer_binding_size = 16384;
    std::uint32_t max_storage_buffer_binding_size = 0;
    std::uint32_t max_vertex_buffers = 8;
    std::uint64_t max_buffer_size = 268435456;
    std::uint32_t max_vertex_attributes = 16;
    std::uint32_t max_vertex_buffer_array_stride = 255;
    std::uint32_t min_uniform_buffer_offset_alignment = 256;
    std::uint32_t min_storage_buffer_offset_alignment = 256;
    std::uint32_t max_inter_stage_shader_components = 31;
    std::uint32_t max_color_attachments = 8;
    std::uint32_t max_color_attachment_bytes_per_sample = 32;
    std::uint32_t max_compute_workgroup_storage_size = 0;
    std::uint32_t max_compute_invocations_per_workgroup = 0;
    std::uint32_t max_compute_workgroup_size_x = 0;
    std::uint32_t max_compute_workgroup_size_y = 0;
    std::uint32_t max_compute_workgroup_size_z = 0;
    std::uint32_t max_compute_workgroups_per_dimension = 0;
    std::uint32_t min_subgroup_size = 0;
    std::uint32_t max_subgroup_size = 0;
    std::uint32_t max_push_constant_size = 0;
    std::uint32_t max_non_sampler_bindings = 1000000;
    friend bool operator==(const Limits&, const Limits&) = default;
};

struct Adapter {
    std::string name;
    std::uint32_t max_texture_dimension_1d = 0;
    std::uint32_t max_texture_dimension_2d = 0;
    std::uint32_t max_texture_dimension_3d = 0;
};

// Finds the adapter to draw with; nothing when there is none.
using AdapterProbe = std::function<std::optional<Adapter>()>;
// The processors of this machine, which take frames as large as push_texture accepts.
std::optional<Adapter> processor_adapter();
// The device limits asked of `adapter`.
Limits required_limits(const Adapter& adapter);

// One texture: rows of width texels back to back.
struct Texture {
    std::string label;
    TextureFormat format = TextureFormat::Rgba8Unorm;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> texels;
};
std::size_t bytes_per_texel(TextureFormat format);

// A channel's frame: NV12 luma and interleaved chroma, or the BGRA or RGBA picture with an
// unused 4 x 4 secondary texture.
struct FramebufferTexture {
    Texture primary;
    Texture secondary;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgba;
};

using SurfaceId = std::uint64_t;

class GpuContext {
public:
    // "failed to create GPU adapter" when the probe finds none; "failed to initialize GPU
    // context" when the worker threads cannot start. The rows of a picture are split over
    // `threads` threads (0: one for each processor the process may run on).
    static base::Result<std::shared_ptr<GpuContext>> create(const AdapterProbe& probe = processor_adapter,
                                                            std::size_t threads = 0);

    GpuContext(const GpuContext&) = delete;
    GpuContext& operator=(const GpuContext&) = delete;

    [[nodiscard]] const Adapter& adapter() const { return adapter_; }
    [[nodiscard]] const Limits& limits() const { return limits_; }
    [[nodiscard]] row_workers::RowWorkers& workers() { return *workers_; }

    // Copies the frame's planes into its channel's textures. A channel no surface shows is
    // skipped unread. Errors: the frame's size, its rows or its planes, all found before a
    // texture is made; the channel keeps the textures it had.
    base::Status push_texture(std::string_view channel, const VideoFrameView& frame);
    // The surface shows exactly these channels now; a channel no surface shows any more loses
    // its textures.
    void set_surface_textures(SurfaceId surface, const std::vector<std::string>& channels);
    [[nodiscard]] const FramebufferTexture* texture(std::string_view channel) const;
    [[nodiscard]] bool is_used(std::string_view channel) const { return texture_users_.contains(std::string(channel)); }
    SurfaceId next_surface_id() { return next_surface_id_++; }

private:
    GpuContext(Adapter adapter, std::unique_ptr<row_workers::RowWorkers> workers);

    Adapter adapter_;
    Limits limits_;
    std::unique_ptr<row_workers::RowWorkers> workers_;
    std::unordered_map<std::string, std::unordered_set<SurfaceId>> texture_users_;
    std::unordered_map<std::string, FramebufferTexture> textures_;
    SurfaceId next_surface_id_ = 0;
};

// ------------------------------------------------------------------ the shader's records

// One slot's placement, in surface pixels (32 bytes, as the shader reads it).
struct FrameMetadata {
    std::array<float, 2> position{};
    std::array<float, 2> size{};
    std::array<float, 2> cropping{};
    std::array<float, 2> fill{};
    friend bool operator==(const FrameMetadata&, const FrameMetadata&) = default;
};

struct Vertex {
    std::array<float, 4> position{};
    std::uint32_t channel = 0;
    std::uint32_t is_nv12 = 0;
    std::uint32_t is_dark_mode = 0;
    std::uint32_t mirrored = 0;
    friend bool operator==(const Vertex&, const Vertex&) = default;
};

// The view's image in a surface of width x height for a texture of tw x th: letterboxed
// ("contain", also without a sizing mode) or covering with its overflow cropped ("fill").
FrameMetadata frame_metadata(const FramebufferView& view, float width, float height, float tw, float th);
// The view's two triangles in clip space.
std::array<Vertex, 6> view_vertices(const FramebufferView& view, std::uint32_t slot, bool is_nv12, bool dark_mode);

struct Colour {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
};

// The fragment program at surface position (x, y), pixel centres at halves, for a fragment of
// slot `channel`: the background outside the image, opaque blue for a channel above 7, else
// the slot's texture sampled. `slots` holds the texture pair of each slot.
Colour fragment(const std::array<FrameMetadata, kMaxViews>& metadata,
                const std::array<const FramebufferTexture*, kMaxViews>& slots, std::uint32_t channel, bool is_nv12,
                bool dark_mode, bool mirrored, float x, float y);

// ------------------------------------------------------------------ the window's surface

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats;
    std::vector<AlphaMode> alpha_modes;
};
// A window's picture: BGRA, premultiplied over a visual with an alpha channel, else opaque.
SurfaceCapabilities window_capabilities(bool alpha_visual);

struct SurfaceConfiguration {
    TextureFormat format = TextureFormat::Bgra8Unorm;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PresentMode present_mode = PresentMode::Fifo;
    std::uint32_t desired_maximum_frame_latency = 2;
    AlphaMode alpha_mode = AlphaMode::Opaque;
};

class WindowSurface {
public:
    // A surface of width x height physical pixels. The format and alpha fallbacks are warnings.
    static base::Result<std::unique_ptr<WindowSurface>> create(std::shared_ptr<GpuContext> context, std::uint32_t width,
                                                               std::uint32_t height, bool transparent, bool dark_mode,
                                                               const SurfaceCapabilities& capabilities);
    // Releases the surface's channels.
    ~WindowSurface();
    WindowSurface(const WindowSurface&) = delete;
    WindowSurface& operator=(const WindowSurface&) = delete;

    [[nodiscard]] SurfaceId id() const { return id_; }
    void update_views(const std::vector<FramebufferView>& views);
    // Composes the views into the picture; "Unable to calculate vertices and metadata, too
    // many views" with more than eight, the picture as it was.
    base::Status render();
    // A new client size; an empty one keeps the last configuration (the window is minimised).
    void configure(std::uint32_t width, std::uint32_t height);
    void set_dark_mode(bool dark) { dark_mode_ = dark; }

    [[nodiscard]] const SurfaceConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] bool has_alpha() const { return has_alpha_; }
    [[nodiscard]] bool is_dark_mode() const { return dark_mode_; }
    // The last rendered picture: picture_width x picture_height pixels of B, G, R, A bytes,
    // rows back to back.
    [[nodiscard]] std::span<const std::uint8_t> picture() const {
        return {reinterpret_cast<const std::uint8_t*>(picture_.data()), picture_.size() * 4};
    }
    [[nodiscard]] std::uint32_t picture_width() const { return picture_width_; }
    [[nodiscard]] std::uint32_t picture_height() const { return picture_height_; }

private:
    WindowSurface(std::shared_ptr<GpuContext> context, SurfaceConfiguration configuration, bool has_alpha, bool dark);

    std::shared_ptr<GpuContext> context_;
    SurfaceId id_;
    SurfaceConfiguration configuration_;
    bool has_alpha_ = false;
    bool dark_mode_ = false;
    FramebufferTexture dummy_;
    std::unordered_map<std::string, FramebufferView> views_;
    std::vector<std::uint32_t> picture_;
    std::uint32_t picture_width_ = 0;
    std::uint32_t picture_height_ = 0;
};

}  // namespace quenda::window::gpu
