// The framebuffer views' compositor without a display: pictures of real generated frames,
// pixel by pixel against the views' shader evaluated in double precision, and the channels'
// textures as surfaces start and stop showing them.

#include "memory_frame.hpp"

#include <quenda/testing/log_capture.hpp>
#include <quenda/window/gpu.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quenda::window::gpu {
namespace {

using window::testing::memory_frame;
using window::testing::MemoryPlanes;

// ------------------------------------------------------------------ frames

VideoFrame nv12(std::uint32_t width, std::uint32_t height, std::uint8_t luma, std::uint8_t u, std::uint8_t v) {
    // Chroma is kept at half the size in both directions, and the integer division rounds odd
    // sizes down: 641 x 361 gives 320 x 180 chroma texels. A width or height of 1 would leave the
    // chroma plane empty.
    const std::uint32_t cw = width / 2;
    const std::uint32_t ch = height / 2;
    std::vector<std::uint8_t> chroma(std::size_t{cw} * ch * 2);
    // Chroma bytes come in U, V pairs, so one chroma row takes cw * 2 bytes, which is also the
    // stride given below.
    for (std::size_t i = 0; i < chroma.size(); i += 2) {
        chroma[i] = u;
        chroma[i + 1] = v;
    }
    return memory_frame(PixelFormat::Nv12, width, height,
                        MemoryPlanes{{std::vector<std::uint8_t>(std::size_t{width} * height, luma), width},
                                     {std::move(chroma), cw * 2}});
}

// A four-byte-per-pixel frame whose pixel (x, y) is `pixel(x, y)` in the frame's byte order.
template <class F>
VideoFrame picture(PixelFormat format, std::uint32_t width, std::uint32_t height, F&& pixel, std::uint32_t padding = 0) {
    // The stride counts bytes, padding included: a width of 20 with 8 bytes of padding gives 88.
    // The padding stays zero, as only the first width * 4 bytes of a row are written.
    const std::uint32_t stride = width * 4 + padding;
    std::vector<std::uint8_t> bytes(std::size_t{stride} * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // The four bytes are copied as they come, so the callback has to return them in the
            // order of `format`: blue first for Bgra, red first for Rgba.
            const std::array<std::uint8_t, 4> p = pixel(x, y);
            std::copy(p.begin(), p.end(), bytes.begin() + y * stride + x * 4);
        }
    return memory_frame(format, width, height, MemoryPlanes{{std::move(bytes), stride}});
}

// The colour is given blue first, so {0, 0, 255, 255} is opaque red.
VideoFrame solid_bgra(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bgra) {
    return picture(PixelFormat::Bgra, width, height, [&](std::uint32_t, std::uint32_t) { return bgra; });
}

// Frames of noise with rows longer than their pixels need, so that a reader that takes the width
// for the stride drifts further with each row and no longer matches the reference. The generator
// is shared by reference: the pixels depend on how many frames were drawn from it before.
VideoFrame random_frame(PixelFormat format, std::uint32_t width, std::uint32_t height, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    if (format == PixelFormat::Nv12) {
        // Three spare bytes a row for luma and five for chroma, filled with noise like the rest. A
        // width of 37 gives strides of 40 and 41, since its 18 chroma pairs take 36 bytes.
        std::vector<std::uint8_t> luma(std::size_t{width + 3} * height);
        std::vector<std::uint8_t> chroma(std::size_t{width / 2 * 2 + 5} * (height / 2));
        for (auto& b : luma) b = static_cast<std::uint8_t>(byte(random));
        for (auto& b : chroma) b = static_cast<std::uint8_t>(byte(random));
        return memory_frame(format, width, height,
                            MemoryPlanes{{std::move(luma), width + 3}, {std::move(chroma), width / 2 * 2 + 5}});
    }
    return picture(
        format, width, height,
        [&](std::uint32_t, std::uint32_t) {
            return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(byte(random)), static_cast<std::uint8_t>(byte(random)),
                                               static_cast<std::uint8_t>(byte(random)), static_cast<std::uint8_t>(byte(random))};
        },
        8);
}

// Position and size are ratios of the surface, not pixels: x 0.5 on a surface 80 wide starts at
// pixel 40.
FramebufferView view(std::string channel, double x, double y, double w, double h,
                     std::optional<SizingMode> mode = SizingMode::Contain, bool mirrored = false) {
    return FramebufferView{std::move(channel), x, y, w, h, mirrored, mode};
}

// ------------------------------------------------------------------ surfaces

struct Pixel {
    // The levels are ints rather than bytes so that two pixels can be subtracted and the
    // difference passed to std::abs without any conversion.
    int b = 0;
    int g = 0;
    int r = 0;
    int a = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};
// GoogleTest finds this by its name and argument type and uses it to print a Pixel in failure
// messages, in the byte order of the picture.
void PrintTo(const Pixel& p, std::ostream* os) { *os << "(b " << p.b << ", g " << p.g << ", r " << p.r << ", a " << p.a << ")"; }

// What a "contain" view shows beside its image, as bytes. They are the rounded shader colours of
// the Shader test below: 0.0902 * 255 is 23, 0.96484375 * 255 is 246 and 0.973 * 255 is 248.
constexpr Pixel kDarkBand{23, 23, 23, 255};
constexpr Pixel kLightBand{246, 248, 246, 255};

// GoogleTest builds a new fixture for each test, so each one starts with a context of its own and
// no textures. A test makes its surfaces, gives them their views, then pushes frames and renders:
// views go first because a push for a channel that no surface shows is skipped without an error.
class Compositor : public ::testing::Test {
protected:
    std::unique_ptr<WindowSurface> surface(std::uint32_t width, std::uint32_t height, bool transparent = false,
                                           bool dark = false) {
        // The last argument offers an alpha visual, so here a transparent surface really gets an
        // alpha channel; the fallback without one has its own test below.
        auto made = WindowSurface::create(context, width, height, transparent, dark, window_capabilities(true));
        EXPECT_TRUE(made) << made.error().message();
        return std::move(*made);
    }
    static Pixel at(const WindowSurface& s, std::uint32_t x, std::uint32_t y) {
        const auto bytes = s.picture();
        // Rows follow each other without padding, four bytes a pixel. The widening to size_t comes
        // before the multiplication so that it is not done in 32 bits.
        const std::size_t i = (std::size_t{y} * s.picture_width() + x) * 4;
        return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
    }
    void push(std::string_view channel, const VideoFrameView& frame) {
        auto pushed = context->push_texture(channel, frame);
        // A failed ASSERT returns from this helper only; the calling test is marked as failed and
        // goes on.
        ASSERT_TRUE(pushed) << pushed.error().message();
    }

    std::shared_ptr<GpuContext> context = *GpuContext::create();
};

// Transparency wins over the theme: both transparent cases clear to zero in all four channels, and
// dark or light matters only for an opaque surface.
TEST_F(Compositor, WithoutViewsTheSurfaceIsItsClearColour) {
    struct Case {
        bool transparent;
        bool dark;
        Pixel expected;
    };
    for (const Case& c : {Case{true, false, {0, 0, 0, 0}}, Case{true, true, {0, 0, 0, 0}},
                          Case{false, true, {10, 10, 10, 255}}, Case{false, false, {255, 255, 255, 255}}}) {
        auto s = surface(16, 9, c.transparent, c.dark);
        ASSERT_TRUE(s->render());
        EXPECT_EQ(s->has_alpha(), c.transparent);
        for (std::uint32_t y = 0; y < 9; ++y)
            for (std::uint32_t x = 0; x < 16; ++x) ASSERT_EQ(at(*s, x, y), c.expected) << c.transparent << c.dark;
    }
}

// Covers both fallbacks of the configuration, each with its warning: no alpha mode that can be
// transparent, then no known swapchain format. In the second case R8Unorm is the one format
// offered, so it has to be the one chosen.
TEST_F(Compositor, ATransparentWindowWithoutAnAlphaVisualIsOpaqueWithAWarning) {
    quenda::testing::LogCapture logs;
    auto made = WindowSurface::create(context, 8, 8, true, false, window_capabilities(false));
    ASSERT_TRUE(made);
    // The surface reports the alpha it got, not the one that was asked for.
    EXPECT_FALSE((*made)->has_alpha());
    EXPECT_EQ((*made)->configuration().alpha_mode, AlphaMode::Opaque);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kGpuTarget,
                              "No transparent alpha mode found, falling back to Opaque. This might prevent vibrancy from working"));
    made = WindowSurface::create(context, 8, 8, false, false, SurfaceCapabilities{{TextureFormat::R8Unorm}, {AlphaMode::Opaque}});
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->configuration().format, TextureFormat::R8Unorm);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kGpuTarget,
                              "No supported swapchain format found, falling back to R8Unorm. This might result in washed out images"));
    // The rest of the configuration is recorded as it is.
    EXPECT_EQ((*made)->configuration().present_mode, PresentMode::Fifo);
    EXPECT_EQ((*made)->configuration().desired_maximum_frame_latency, 2u);
}

TEST_F(Compositor, AWideFrameInASquareContainViewFillsTheWidthBetweenBackgroundBands) {
    for (const bool dark : {true, false}) {
        auto s = surface(200, 200, false, dark);
        s->update_views({view("c", 0, 0, 1, 1)});
        push("c", *solid_bgra(1920, 1080, {50, 100, 200, 255}));
        ASSERT_TRUE(s->render());
        // The scale is the smaller of 200 / 1920 and 200 / 1080, so the image is 200 wide and 1080
        // * 200 / 1920 = 112.5 high. The remaining 87.5 is split evenly, which puts the top edge
        // at 43.75 and the bottom one at 156.25.
        const FrameMetadata m = frame_metadata(view("c", 0, 0, 1, 1), 200, 200, 1920, 1080);
        EXPECT_EQ(m.size, (std::array<float, 2>{200, 112.5f}));
        EXPECT_EQ(m.position, (std::array<float, 2>{0, 43.75f}));
        const Pixel band = dark ? kDarkBand : kLightBand;
        const Pixel image{50, 100, 200, 255};
        // Rows whose centres lie above 43.75 or below 156.25 are bands.
        for (const auto& [y, expected] : std::vector<std::pair<std::uint32_t, Pixel>>{
                 {0, band}, {42, band}, {43, band}, {44, image}, {100, image}, {155, image}, {156, band}, {199, band}}) {
            for (const std::uint32_t x : {0u, 100u, 199u}) EXPECT_EQ(at(*s, x, y), expected) << x << "," << y;
        }
    }
}

TEST_F(Compositor, FillCoversTheViewCroppingTheOverflowEvenly) {
    // Cropping is the share of the frame hidden along an axis, both sides together. To cover 300 x
    // 300, a 1920 x 1080 frame is scaled to 533.33 x 300, so 1 - 300 / 533.33 = 0.4375 of its
    // width is lost and none of its height.
    const FrameMetadata m = frame_metadata(view("c", 0, 0, 1, 1, SizingMode::Fill), 300, 300, 1920, 1080);
    EXPECT_FLOAT_EQ(m.cropping[0], 0.4375f);
    EXPECT_EQ(m.cropping[1], 0.0f);
    EXPECT_EQ(m.size, (std::array<float, 2>{300, 300}));
    const FrameMetadata tall = frame_metadata(view("c", 0, 0, 1, 1, SizingMode::Fill), 300, 300, 1080, 1920);
    EXPECT_EQ(tall.cropping[0], 0.0f);
    EXPECT_FLOAT_EQ(tall.cropping[1], 0.4375f);
    // Without a sizing mode the view is laid out as "contain".
    EXPECT_EQ(frame_metadata(view("c", 0.1, 0.2, 0.5, 0.5, std::nullopt), 300, 200, 1920, 1080),
              frame_metadata(view("c", 0.1, 0.2, 0.5, 0.5, SizingMode::Contain), 300, 200, 1920, 1080));

    auto s = surface(64, 64, false, true);
    // A filled view shows no bands, so the points looked at, every seventh in both directions and
    // the corner (0, 0) among them, must all have the frame's colour.
    s->update_views({view("c", 0, 0, 1, 1, SizingMode::Fill)});
    push("c", *solid_bgra(1920, 1080, {1, 2, 3, 255}));
    ASSERT_TRUE(s->render());
    for (std::uint32_t y = 0; y < 64; y += 7)
        for (std::uint32_t x = 0; x < 64; x += 7) ASSERT_EQ(at(*s, x, y), (Pixel{1, 2, 3, 255}));
}

TEST_F(Compositor, CroppingShowsTheMiddleAndMirroringFlipsAfterIt) {
    // A 16 x 8 frame whose column k is k x 10 in blue, filled into a square: cropping 0.5 shows
    // columns 4 to 11 across the whole view, one texel per pixel.
    const auto frame = picture(PixelFormat::Bgra, 16, 8, [](std::uint32_t x, std::uint32_t) {
        // The largest value is 15 * 10 = 150, so it fits a byte, and steps of 10 tell neighbouring
        // columns apart.
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 10), 0, 0, 255};
    });
    for (const bool mirrored : {false, true}) {
        auto s = surface(8, 8);
        s->update_views({view("c", 0, 0, 1, 1, SizingMode::Fill, mirrored)});
        push("c", *frame);
        ASSERT_TRUE(s->render());
        for (std::uint32_t x = 0; x < 8; ++x) {
            // Pixel x has its centre at u = (x + 0.5) / 8 * 0.5 + 0.25, which is x + 4.5 in
            // texels: the centre of column 4 + x, so filtering mixes in no neighbour. Mirroring
            // takes 1 - u, which is 11.5 - x, the centre of column 11 - x.
            const int column = mirrored ? 11 - static_cast<int>(x) : 4 + static_cast<int>(x);
            EXPECT_EQ(at(*s, x, 3).b, column * 10) << "mirrored " << mirrored << " x " << x;
        }
    }
}

TEST_F(Compositor, NV12LimitedRangeBlackAndOddWidths) {
    auto s = surface(8, 8);
    s->update_views({view("c", 0, 0, 1, 1, SizingMode::Fill)});
    // Luma 16 is black in limited range, but chroma 128 lies half a level above the shader's
    // neutral 0.5. Blue thus gets 2.017 * 0.5 = 1.01 and red 1.596 * 0.5 = 0.8, both rounded to 1,
    // hence the bound of 1 instead of 0.
    push("c", *nv12(8, 8, 16, 128, 128));
    ASSERT_TRUE(s->render());
    const Pixel black = at(*s, 4, 4);
    EXPECT_LE(std::max({black.r, black.g, black.b}), 1);
    EXPECT_EQ(black.a, 255);
    // Luma 235 gives 1.164 * 219 = 254.9, and the same half level of chroma takes 0.6 off green,
    // leaving 254.3: hence the bound of 254.
    push("c", *nv12(8, 8, 235, 128, 128));
    ASSERT_TRUE(s->render());
    EXPECT_GE(std::min({at(*s, 4, 4).r, at(*s, 4, 4).g, at(*s, 4, 4).b}), 254);

    // The surface still shows "c", so this push replaces the 8 x 8 textures. No render is needed
    // to see it, since pushing alone makes the textures.
    push("c", *nv12(641, 361, 16, 128, 128));
    const FramebufferTexture* texture = context->texture("c");
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->primary.format, TextureFormat::R8Unorm);
    EXPECT_EQ((std::pair{texture->primary.width, texture->primary.height}), (std::pair{641u, 361u}));
    EXPECT_EQ(texture->secondary.format, TextureFormat::Rg8Unorm);
    EXPECT_EQ((std::pair{texture->secondary.width, texture->secondary.height}), (std::pair{320u, 180u}));
    EXPECT_EQ(texture->primary.label, "c_primary");
    EXPECT_EQ(texture->secondary.label, "c_secondary");
}

// Calls the fragment function directly, without a surface or a rasteriser, to pin down points that
// pixel centres rarely hit: the exact edges of the image and channel numbers that have no slot.
TEST(Shader, EdgesOfTheImageAndChannelsPastTheSlots) {
    std::array<FrameMetadata, kMaxViews> metadata{};
    // The image starts at (10, 20) and is 100 x 50, so x = 110 and y = 70 give exactly 1, which
    // still counts as inside; 9.99 gives -0.0001 and 70.01 gives 1.0002, both outside.
    metadata[0] = FrameMetadata{{10, 20}, {100, 50}, {0, 0}, {0, 0}};
    // The last entry gets the same rectangle. Channels 8 and 9 have no entry of their own, yet the
    // cases expect (50, 40) to be inside the image and (5, 40) outside it for them.
    metadata[7] = metadata[0];
    FramebufferTexture white;
    // With a single white texel, sampling gives white wherever it lands, so the cases test only
    // the choice between image, background and blue.
    white.primary = Texture{"w", TextureFormat::Rgba8Unorm, 1, 1, {255, 255, 255, 255}};
    std::array<const FramebufferTexture*, kMaxViews> slots{};
    slots[0] = &white;
    struct Case {
        std::uint32_t channel;
        bool dark;
        float x;
        float y;
        Colour expected;
    };
    const Colour kWhite{1, 1, 1, 1};
    const Colour kDark{0.09019607843f, 0.09019607843f, 0.09019607843f, 1};
    const Colour kLight{0.96484375f, 0.973f, 0.96484375f, 1};
    const Colour kBlue{0, 0, 1, 1};
    for (const Case& c : {
             Case{0, false, 10, 20, kWhite},       // exactly 0: inside
             Case{0, false, 110, 70, kWhite},      // exactly 1: inside
             Case{0, false, 9.99f, 40, kLight},    // left of it
             Case{0, true, 50, 70.01f, kDark},     // below it, dark
             Case{8, false, 50, 40, kBlue},        // inside, no slot: blue
             Case{9, true, 50, 40, kBlue},
             Case{8, true, 5, 40, kDark},          // outside stays the background
         }) {
        const Colour got = fragment(metadata, slots, c.channel, false, c.dark, false, c.x, c.y);
        EXPECT_NEAR(got.r, c.expected.r, 1e-6) << c.channel << " " << c.x << "," << c.y;
        EXPECT_NEAR(got.g, c.expected.g, 1e-6);
        EXPECT_NEAR(got.b, c.expected.b, 1e-6);
        EXPECT_NEAR(got.a, c.expected.a, 1e-6);
    }
}

// ------------------------------------------------------------------ the reference

// The views' shader and rasteriser in double precision, from the frames' own bytes.
struct ReferenceSlot {
    // Slots are listed in drawing order, which is the order of the channel names.
    FramebufferView view;
    // Not owned: the frame has to outlive the slot.
    const VideoFrameView* frame = nullptr;  // null: the transparent 4 x 4 dummy
};

std::array<double, 4> reference_texel(const VideoFrameView& frame, int plane, long x, long y, long width, long height) {
    // Coordinates outside the plane wrap round to the other side, as with a repeating sampler. The
    // remainder of a negative number is negative in C++, hence the second step: for a width of 37,
    // -1 becomes 36 and 37 becomes 0.
    x = ((x % width) + width) % width;
    y = ((y % height) + height) % height;
    const auto& p = frame.planes[static_cast<std::size_t>(plane)];
    std::array<double, 4> out{};
    if (frame.format == PixelFormat::Nv12) {
        // A texel takes one byte in plane 0 and two in plane 1, which is what plane + 1 stands
        // for. Rows are found by the stride, so padding is stepped over.
        const std::uint8_t* t = p.data.data() + y * p.bytes_per_row + x * (plane + 1);
        out[0] = t[0] / 255.0;
        if (plane == 1) out[1] = t[1] / 255.0;
        return out;
    }
    const std::uint8_t* t = p.data.data() + y * p.bytes_per_row + x * 4;
    // Both orders come out as red, green, blue, alpha; only red and blue trade places in BGRA.
    const bool bgra = frame.format == PixelFormat::Bgra;
    return {t[bgra ? 2 : 0] / 255.0, t[1] / 255.0, t[bgra ? 0 : 2] / 255.0, t[3] / 255.0};
}

std::array<double, 4> reference_sample(const VideoFrameView& frame, int plane, double u, double v, long width, long height) {
    // Bilinear filtering: texel k has its centre at k + 0.5, so half a texel is taken off first.
    // With a width of 4, u = 0.5 gives 1.5, halfway between texels 1 and 2, each of which weighs
    // one half.
    const double fx = u * width - 0.5;
    const double fy = v * height - 0.5;
    // It must be floor, not a cast: near the left edge fx is negative, and -0.3 has to give texel
    // -1, which then wraps, instead of texel 0. The four weights add up to 1.
    const double bx = std::floor(fx);
    const double by = std::floor(fy);
    std::array<double, 4> out{};
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const double w = (dx ? fx - bx : 1 - (fx - bx)) * (dy ? fy - by : 1 - (fy - by));
            const auto t = reference_texel(frame, plane, static_cast<long>(bx) + dx, static_cast<long>(by) + dy, width, height);
            for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(c)] += w * t[static_cast<std::size_t>(c)];
        }
    return out;
}

struct Judged {
    std::optional<Pixel> pixel;  // nothing where the pixel sits on an edge within rounding
};

// Works out one pixel by walking the slots in order. A later view replaces what an earlier one
// left, with no blending, even where it shows its background or has no frame. The result is empty
// when the pixel is too close to an edge to say which side float arithmetic puts it on.
Judged reference_pixel(const std::vector<ReferenceSlot>& slots, std::uint32_t width, std::uint32_t height, bool transparent,
                       bool dark, std::uint32_t px, std::uint32_t py) {
    const auto to_pixel = [&](double r, double g, double b, double a) {
        const auto level = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        // An opaque surface ignores the frame's alpha and stores 255. A transparent one stores
        // colours multiplied by alpha: full red at alpha 0.5 becomes 128 in both red and alpha.
        if (!transparent) return Pixel{level(b), level(g), level(r), 255};
        return Pixel{level(b * a), level(g * a), level(r * a), level(a)};
    };
    std::optional<Pixel> out = transparent ? Pixel{0, 0, 0, 0} : dark ? Pixel{10, 10, 10, 255} : Pixel{255, 255, 255, 255};
    const double cx = px + 0.5;
    const double cy = py + 0.5;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const ReferenceSlot& slot = slots[i];
        const double x0 = slot.view.x_ratio * width;
        const double x1 = (slot.view.x_ratio + slot.view.width_ratio) * width;
        const double y0 = slot.view.y_ratio * height;
        const double y1 = (slot.view.y_ratio + slot.view.height_ratio) * height;
        // The distance is to the four edge lines extended across the whole surface, so a pixel in
        // line with an edge is left out even if it lies outside the view; this skips a few more
        // pixels than needed but no wrong ones get through.
        const double edge = std::min({std::abs(cx - x0), std::abs(cx - x1), std::abs(cy - y0), std::abs(cy - y1)});
        if (edge < 1e-3) return {};
        // The left and top edges belong to the view and the right and bottom ones do not, so two
        // views side by side never claim the same pixel.
        if (cx < x0 || cx >= x1 || cy < y0 || cy >= y1) continue;
        const double tw = slot.frame ? slot.frame->width : 4;
        const double th = slot.frame ? slot.frame->height : 4;
        // The layout is taken from frame_metadata itself, so this comparison checks sampling,
        // colours and drawing order. An error in the layout would show on both sides alike; the
        // tests with fixed numbers above guard that.
        const FrameMetadata m = frame_metadata(slot.view, static_cast<float>(width), static_cast<float>(height),
                                               static_cast<float>(tw), static_cast<float>(th));
        // Maps the pixel into the image and then into the part of the frame left after cropping:
        // with a cropping of 0.5, u runs from 0.25 to 0.75 across the view.
        const double u = (cx - m.position[0]) / m.size[0] * (1 - double(m.cropping[0])) + m.cropping[0] * 0.5;
        const double v = (cy - m.position[1]) / m.size[1] * (1 - double(m.cropping[1])) + m.cropping[1] * 0.5;
        if (std::min({std::abs(u), std::abs(u - 1), std::abs(v), std::abs(v - 1)}) < 1e-4) return {};
        if (u < 0 || v < 0 || u > 1 || v > 1) {
            // The background is opaque on a transparent surface too.
            out = dark ? Pixel{23, 23, 23, 255} : Pixel{246, 248, 246, 255};
            continue;
        }
        // The dummy's texels are all zero: the pixel becomes fully transparent on a transparent
        // surface and opaque black otherwise, whatever lay beneath.
        if (!slot.frame) {
            out = to_pixel(0, 0, 0, 0);
            continue;
        }
        // Flipped after the crop and after the background test, so a mirrored view shows the same
        // part of the frame in the same place.
        const double su = slot.view.mirrored ? 1 - u : u;
        const auto w = static_cast<long>(tw);
        const auto h = static_cast<long>(th);
        if (slot.frame->format == PixelFormat::Nv12) {
            const auto luma = reference_sample(*slot.frame, 0, su, v, w, h);
            // The same u and v serve both planes, with the chroma size rounded down: a 37 x 23
            // frame has 18 x 11 chroma texels stretched over the full image.
            const auto chroma = reference_sample(*slot.frame, 1, su, v, w / 2, h / 2);
            const double yy = luma[0] - 16.0 / 255;
            // Limited-range YUV to RGB: luma is shifted by 16 levels and chroma is centred on 0.5,
            // not on 128 / 255. Results may fall outside 0 to 1 and are clamped in to_pixel.
            const double cb = chroma[0] - 0.5;
            const double cr = chroma[1] - 0.5;
            out = to_pixel(1.164 * yy + 1.596 * cr, 1.164 * yy - 0.392 * cb - 0.813 * cr, 1.164 * yy + 2.017 * cb, 1);
        } else {
            const auto c = reference_sample(*slot.frame, 0, su, v, w, h);
            out = to_pixel(c[0], c[1], c[2], c[3]);
        }
    }
    return {out};
}

TEST_F(Compositor, RandomFramesMatchTheShaderInDoublePrecisionWithinTwoLevels) {
    // A fixed seed, so a failure comes back with the same frames. Adding or reordering cases
    // changes the noise of the cases after them.
    std::mt19937 random(20261218);
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool transparent;
        bool dark;
        // A frame size of {0, 0} marks a channel that never gets a frame.
        std::vector<std::pair<FramebufferView, std::pair<PixelFormat, std::pair<std::uint32_t, std::uint32_t>>>> views;
    };
    using F = PixelFormat;
    const std::vector<Case> cases = {
        {96, 64, false, false, {{view("a", 0, 0, 1, 1), {F::Nv12, {37, 23}}}}},
        {96, 64, false, true, {{view("a", 0, 0, 1, 1, SizingMode::Fill, true), {F::Nv12, {64, 30}}}}},
        {96, 64, true, false, {{view("a", 0.1, 0.05, 0.7, 0.8, std::nullopt), {F::Bgra, {20, 31}}}}},
        {80, 80, true, true,
         {{view("a", 0, 0, 0.6, 0.6, SizingMode::Fill), {F::Rgba, {33, 17}}},
          {view("b", 0.3, 0.3, 0.7, 0.7, SizingMode::Contain, true), {F::Nv12, {50, 50}}},
          {view("c", 0.5, 0, 0.5, 0.4), {F::Bgra, {0, 0}}}}},  // "c" never gets a frame
        // Views of the frame's own size: whole luma texels, chroma at the quarters between its own.
        {64, 30, false, false, {{view("a", 0, 0, 1, 1, SizingMode::Fill), {F::Nv12, {64, 30}}}}},
        {37, 23, true, false, {{view("a", 0, 0, 1, 1, SizingMode::Fill), {F::Nv12, {37, 23}}}}},
        {64, 30, false, true, {{view("a", 0, 0, 1, 1, SizingMode::Fill, true), {F::Nv12, {64, 30}}}}},
        {120, 40, false, false,
         {{view("x", 0, 0, 0.5, 1, SizingMode::Fill), {F::Nv12, {300, 200}}},
          {view("y", 0.5, 0, 0.5, 1, SizingMode::Contain, true), {F::Bgra, {7, 3}}}}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        // The surface goes at the end of each round and the textures of its channels with it, so a
        // channel name used again in a later case starts with no texture.
        auto s = surface(c.width, c.height, c.transparent, c.dark);
        std::vector<FramebufferView> views;
        for (const auto& [v, frame] : c.views) views.push_back(v);
        s->update_views(views);
        // Keeps the frames alive while the slots point at them. The slots hold the address of the
        // frame, not of the element in this vector, so they stay valid when it grows.
        std::vector<VideoFrame> frames;
        std::vector<ReferenceSlot> slots;
        auto sorted = c.views;
        // The surface gets the views in the order of the case and arranges them by channel name
        // itself; the reference has to use the same order or overlapping views would come out the
        // other way round.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first.channel < b.first.channel; });
        for (const auto& [v, frame] : sorted) {
            const auto [format, size] = frame;
            if (size.first == 0) {
                slots.push_back({v, nullptr});
                continue;
            }
            frames.push_back(random_frame(format, size.first, size.second, random));
            push(v.channel, *frames.back());
            slots.push_back({v, frames.back().get()});
        }
        ASSERT_TRUE(s->render());
        int compared = 0;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const Judged expected = reference_pixel(slots, c.width, c.height, c.transparent, c.dark, x, y);
                if (!expected.pixel) continue;
                ++compared;
                const Pixel got = at(*s, x, y);
                const Pixel& e = *expected.pixel;
                // Two levels leave room for the difference between float and double; the message
                // names the case and the pixel.
                ASSERT_LE(std::max({std::abs(got.b - e.b), std::abs(got.g - e.g), std::abs(got.r - e.r), std::abs(got.a - e.a)}), 2)
                    << "case " << n << " at " << x << "," << y << ": got " << ::testing::PrintToString(got) << ", expected "
                    << ::testing::PrintToString(e);
            }
        // Guards against a reference that skips too much and so proves little: for 96 x 64 more
        // than 5529 of the 6144 pixels must have been compared.
        EXPECT_GT(compared, static_cast<int>(c.width * c.height * 9 / 10)) << "case " << n;
    }
}

// ------------------------------------------------------------------ textures

TEST_F(Compositor, SlotsGoByChannelNameSoScreenIsDrawnOverCamera) {
    auto s = surface(10, 10);
    // "screen" is given first on purpose: if slots followed the order of the call, the camera's
    // red would end up on top.
    s->update_views({view("screen", 0, 0, 1, 1, SizingMode::Fill), view("camera", 0, 0, 1, 1, SizingMode::Fill)});
    // The slot number passed in is carried by the vertices, which is how the shader knows the
    // view's channel.
    const auto vertices = view_vertices(view("screen", 0, 0, 1, 1), 1, false, false);
    EXPECT_EQ(vertices[0].channel, 1u);
    push("camera", *solid_bgra(4, 4, {0, 0, 255, 255}));
    push("screen", *solid_bgra(4, 4, {0, 255, 0, 255}));
    ASSERT_TRUE(s->render());
    EXPECT_EQ(at(*s, 5, 5), (Pixel{0, 255, 0, 255}));
}

TEST_F(Compositor, NineViewsAreRefusedAndEightAreDrawn) {
    auto s = surface(80, 10);
    std::vector<FramebufferView> views;
    // Each view is an eighth of the surface, 10 pixels wide, and the ninth starts at ratio 1, just
    // past the right edge. The names a to i sort in the order of i, so view i is also slot i.
    for (int i = 0; i < 9; ++i) views.push_back(view(std::string(1, char('a' + i)), i / 8.0, 0, 1 / 8.0, 1, SizingMode::Fill));
    s->update_views(views);
    for (int i = 0; i < 9; ++i)
        push(views[static_cast<std::size_t>(i)].channel, *solid_bgra(2, 2, {static_cast<std::uint8_t>(i * 20), 0, 0, 255}));
    // Nine views are accepted by update_views and by the pushes; it is the render that refuses
    // them. Dropping one makes the same surface usable again.
    const auto refused = s->render();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unable to calculate vertices and metadata, too many views");
    views.pop_back();
    s->update_views(views);
    ASSERT_TRUE(s->render());
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(at(*s, i * 10 + 5, 5), (Pixel{static_cast<int>(i * 20), 0, 0, 255}));
}

TEST_F(Compositor, RefusedFramesNameTheirFaultAndLeaveTheTexturesAsTheyWere) {
    auto s = surface(8, 8);
    s->update_views({view("c", 0, 0, 1, 1), view("d", 0, 0, 1, 1)});
    push("c", *nv12(4, 4, 100, 110, 120));
    push("d", *solid_bgra(4, 4, {1, 2, 3, 4}));
    // Copies, taken before the refused pushes, to compare with afterwards.
    const std::vector<std::uint8_t> luma_before = context->texture("c")->primary.texels;
    const std::vector<std::uint8_t> bgra_before = context->texture("d")->primary.texels;

    const auto plane = [](std::size_t length, std::uint32_t stride) {
        // Filled with 9, a value found in neither earlier frame's texels, so that even a partly
        // written texture would show.
        return std::pair{std::vector<std::uint8_t>(length, 9), stride};
    };
    struct Case {
        std::string channel;
        VideoFrame frame;
        std::string error;
    };
    // Each frame has one fault in view, with lengths chosen to rule out others: 400004 is 4 rows
    // of 100001 bytes. Where two faults meet, the message shows which check comes first, as with
    // 16 bytes at a stride of 400000. The need of 10000000000 bytes does not fit in 32 bits, so
    // that size has to be worked out in 64.
    const std::vector<Case> cases = {
        {"c", memory_frame(PixelFormat::Nv12, 100001, 2, MemoryPlanes{}),
         "Sample width or height is too large. Width: 100001, Height: 2"},
        {"c", memory_frame(PixelFormat::Nv12, 2, 100001, MemoryPlanes{}),
         "Sample width or height is too large. Width: 2, Height: 100001"},
        {"c", memory_frame(PixelFormat::Nv12, 4, 4, MemoryPlanes{plane(16, 4)}),
         "Sample has too few planes for its format"},
        {"d", memory_frame(PixelFormat::Bgra, 4, 4, MemoryPlanes{}),
         "Sample has too few planes for its format"},
        {"c", memory_frame(PixelFormat::Nv12, 4, 4, MemoryPlanes{plane(400004, 100001), plane(8, 4)}),
         "Bytes per row is too large for luminance plane. Bytes per row: 100001"},
        {"c", memory_frame(PixelFormat::Nv12, 4, 4, MemoryPlanes{plane(16, 4), plane(200002, 100001)}),
         "Bytes per row is too large for chroma plane. Bytes per row: 100001"},
        {"d", memory_frame(PixelFormat::Bgra, 4, 4, MemoryPlanes{plane(400004, 100001)}),
         "Bytes per row is too large. Bytes per row: 100001"},
        // Planes too short for their rows, or rows shorter than the width, are refused too.
        {"c", memory_frame(PixelFormat::Nv12, 4, 4, MemoryPlanes{plane(15, 4), plane(8, 4)}),
         "Sample plane is too small for its size. Length: 15, Needed: 16"},
        {"d", memory_frame(PixelFormat::Bgra, 4, 4, MemoryPlanes{plane(64, 12)}),
         "Bytes per row is too small for the width. Bytes per row: 12"},
        {"c", memory_frame(PixelFormat::Nv12, 1, 4, MemoryPlanes{plane(4, 1), plane(0, 0)}),
         "Sample width or height is too small. Width: 1, Height: 4"},
        // Frames of another size whose planes cannot fill it make no textures for it: these
        // would take 40 and 15 gigabytes.
        {"d", memory_frame(PixelFormat::Bgra, 100000, 100000, MemoryPlanes{plane(16, 400000)}),
         "Bytes per row is too large. Bytes per row: 400000"},
        {"c", memory_frame(PixelFormat::Nv12, 100000, 100000, MemoryPlanes{plane(16, 100000), plane(16, 100000)}),
         "Sample plane is too small for its size. Length: 16, Needed: 10000000000"},
        {"c", memory_frame(PixelFormat::Nv12, 8, 8, MemoryPlanes{plane(64, 8), plane(31, 8)}),
         "Sample plane is too small for its size. Length: 31, Needed: 32"},
    };
    for (const Case& c : cases) {
        const auto pushed = context->push_texture(c.channel, *c.frame);
        ASSERT_FALSE(pushed) << c.error;
        EXPECT_EQ(pushed.error().message(), c.error);
    }
    // Some refused frames have a good luma plane and a bad chroma one, so this holds only if both
    // planes are checked before either is written.
    EXPECT_EQ(context->texture("c")->primary.texels, luma_before);
    EXPECT_EQ(context->texture("d")->primary.texels, bgra_before);
    EXPECT_EQ(context->texture("d")->primary.format, TextureFormat::Bgra8Unorm);
    EXPECT_EQ(context->texture("d")->secondary.width, 4u);
    EXPECT_EQ((std::pair{context->texture("c")->width, context->texture("c")->height}), (std::pair{4u, 4u}));
    EXPECT_EQ((std::pair{context->texture("d")->width, context->texture("d")->height}), (std::pair{4u, 4u}));
    // The next good frame goes in; the largest size passes the size check.
    push("c", *nv12(100000, 2, 50, 128, 128));
    // Its strides are 100000 as well, so the limit on bytes per row is also met exactly and
    // passed.
    EXPECT_EQ(context->texture("c")->width, 100000u);
}

TEST_F(Compositor, APushForAChannelNoSurfaceShowsIsSkippedUnread) {
    quenda::testing::LogCapture logs;
    // A frame with no planes, refused wherever it is looked at.
    const auto frame = memory_frame(PixelFormat::Bgra, 4, 4, MemoryPlanes{});
    // A skipped push counts as success, so a caller cannot tell it from an upload by the result;
    // the debug line is the trace it leaves.
    ASSERT_TRUE(context->push_texture("nobody", *frame));
    EXPECT_EQ(context->texture("nobody"), nullptr);
    EXPECT_TRUE(logs.contains(log::Level::Debug, kGpuTarget,
                              "Skipping push for texture 'nobody', as it's not being used by any surface"));
    // Once a surface shows the channel, the same frame is read and refused.
    auto s = surface(4, 4);
    // Showing the channel is enough for its frames to be read; nothing has been rendered yet.
    s->update_views({view("nobody", 0, 0, 1, 1)});
    const auto pushed = context->push_texture("nobody", *frame);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), "Sample has too few planes for its format");
}

TEST_F(Compositor, TexturesFollowTheFramesSizeAndLiveWhileASurfaceShowsTheirChannel) {
    auto first = surface(8, 8);
    auto second = surface(8, 8);
    EXPECT_NE(first->id(), second->id());
    // Two surfaces share the textures of "cam", since these belong to the context and not to a
    // surface.
    first->update_views({view("cam", 0, 0, 1, 1)});
    second->update_views({view("cam", 0, 0, 0.5, 0.5), view("other", 0, 0, 1, 1)});
    push("cam", *nv12(1280, 720, 1, 2, 3));
    const FramebufferTexture* shared = context->texture("cam");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ((std::pair{shared->width, shared->height}), (std::pair{1280u, 720u}));
    push("cam", *nv12(1920, 1080, 1, 2, 3));
    // The texture is asked for anew after the push instead of going through the earlier pointer,
    // as a change of size may replace it.
    EXPECT_EQ((std::pair{context->texture("cam")->width, context->texture("cam")->height}), (std::pair{1920u, 1080u}));
    EXPECT_EQ(context->texture("cam")->secondary.width, 960u);
    // Same size, other format: the textures must follow the format as well, or BGRA bytes would
    // land in a luma texture.
    push("cam", *solid_bgra(1920, 1080, {0, 0, 0, 255}));
    EXPECT_EQ(context->texture("cam")->primary.format, TextureFormat::Bgra8Unorm);

    // One window stops showing it: the other keeps the textures; then neither does.
    first.reset();
    ASSERT_NE(context->texture("cam"), nullptr);
    push("other", *solid_bgra(2, 2, {0, 0, 0, 255}));
    // Leaving "cam" out of the new views drops its last user, and the textures go at once, without
    // a render.
    second->update_views({view("other", 0, 0, 1, 1)});
    EXPECT_EQ(context->texture("cam"), nullptr);
    EXPECT_FALSE(context->is_used("cam"));
    EXPECT_NE(context->texture("other"), nullptr);
    second.reset();
    EXPECT_EQ(context->texture("other"), nullptr);
}

TEST(GpuContext, WithoutAnAdapterThereIsNoContext) {
    // The adapter comes from a function passed in, so a machine without one can be imitated by
    // returning an empty optional. The default argument supplies an adapter, which the second half
    // of the test relies on.
    const auto made = GpuContext::create([] { return std::optional<Adapter>(); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "failed to create GPU adapter");
    const auto context = GpuContext::create();
    ASSERT_TRUE(context);
    const Limits limits = (*context)->limits();
    // The texture size limit is the adapter's own, while the other limits are checked against
    // fixed numbers.
    EXPECT_EQ(limits.max_texture_dimension_2d, (*context)->adapter().max_texture_dimension_2d);
    EXPECT_EQ(limits.max_buffer_size, 268435456u);
    EXPECT_EQ(limits.max_uniform_buffer_binding_size, 16384u);
    EXPECT_EQ(limits.max_non_sampler_bindings, 1000000u);
}

}  // namespace
}  // namespace quenda::window::gpu
