// Draws the 179 built-in wallpapers and writes them as JPEG files (quality 90, accurate DCT,
// no metadata beyond the JFIF header). Every picture is a fixed function of its set and index,
// so two runs write the same bytes.
//
//   wallpapers assets <folder>
//       the 384x216 thumbnails "<id>.jpg" and the one shipped full-size picture
//       "wallpaper-tevn-wp001-22-high-res.jpg" (1920x1080)
//   wallpapers modules <folder> [<table>]
//       every wallpaper's full-size module file "<id>.jpg" (1920x1080) and, with <table>, the
//       list of their sizes and SHA-256 digests as C++ initialisers
//   wallpapers module <folder> <id>...
//       only the named full-size module files

#include <cairo.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both sizes are 16:9 and the thumbnail is exactly one fifth of the full picture (1920 / 5 = 384,
// 1080 / 5 = 216). draw() therefore scales by 0.2 on both axes and discs stay round; a thumbnail
// size with another ratio would stretch them.
constexpr int kFullWidth = 1920;
constexpr int kFullHeight = 1080;
constexpr int kThumbnailWidth = 384;
constexpr int kThumbnailHeight = 216;
constexpr int kQuality = 90;
// Compared as text with id() in write_assets(), so it has to keep that exact format, zero padding
// included.
constexpr std::string_view kShippedId = "wallpaper-tevn-wp001-22";

struct Wallpaper {
    int set = 1;
    int index = 1;
    // Set 1, index 22 gives "wallpaper-tevn-wp001-22": 23 characters and the terminator, within
    // the 32-byte buffer.
    [[nodiscard]] std::string id() const {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "wallpaper-tevn-wp%03d-%02d", set, index);
        return text.data();
    }
};

// Sets 001 to 006 with indices 01 to 30; set 004 has no index 27.
std::vector<Wallpaper> all_wallpapers() {
    // 6 * 30 - 1 = 179 entries. Their order is also the order of the rows in the table that
    // write_modules() builds.
    std::vector<Wallpaper> out;
    for (int set = 1; set <= 6; ++set)
        for (int index = 1; index <= 30; ++index)
            if (set != 4 || index != 27) out.push_back({set, index});
    return out;
}

// A small fixed generator: the same seed gives the same picture everywhere.
class Random {
public:
    // The state must not be zero, because the shifts and XORs in next() would then return zero for
    // good. The seeds draw() passes, 101 to 630, all give a non-zero state. The unsigned
    // arithmetic wraps modulo 2^32 by definition.
    explicit Random(std::uint32_t seed) : state_(seed * 2654435761U + 0x9E3779B9U) {}
    // The remainder is at most 1000002, so the result lies in [0, 1) and never reaches 1. Each
    // call advances the state, so adding or removing a call in draw() changes everything drawn
    // after it.
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(state_ % 1000003U) / 1000003.0;
    }

private:
    std::uint32_t state_;
};

struct Colour {
    double r, g, b;
};

// Each set has its own pair of base hues; the index moves them along.
Colour hue(double h, double saturation, double value) {
    // Converts hue, saturation and value to RGB. Whole turns are dropped, so 1.25 acts as 0.25:
    // times 6 that is 1.5, sector 1 with f = 0.5. h must not be negative, since fmod keeps the
    // sign and the sector would match no case.
    h = std::fmod(h, 1.0) * 6.0;
    const int sector = static_cast<int>(h);
    const double f = h - sector;
    // p is the weakest channel, q falls across the sector and t rises. For h = 0.4111, saturation
    // 0.55 and value 0.95, the sector is 2 and f about 0.467, giving roughly {0.43, 0.95, 0.67}.
    const double p = value * (1 - saturation), q = value * (1 - saturation * f), t = value * (1 - saturation * (1 - f));
    switch (sector % 6) {
        case 0: return {value, t, p};
        case 1: return {q, value, p};
        case 2: return {p, value, t};
        case 3: return {p, q, value};
        case 4: return {t, p, value};
        default: return {value, p, q};
    }
}

// Drawn in a 1920x1080 space, scaled to the surface.
void draw(cairo_t* cr, const Wallpaper& wallpaper, int width, int height) {
    // Indices stay below 100, so each wallpaper gets its own seed: set 1, index 22 gives 122.
    Random random(static_cast<std::uint32_t>(wallpaper.set * 100 + wallpaper.index));
    cairo_scale(cr, static_cast<double>(width) / kFullWidth, static_cast<double>(height) / kFullHeight);
    // A set step equals 15 index steps, so set 1, index 16 and set 2, index 1 share the base
    // 31/90. Their seeds still differ, and so do their shapes.
    const double base = wallpaper.set / 6.0 + wallpaper.index / 90.0;

    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, kFullWidth * random.next(), kFullHeight);
    const Colour top = hue(base, 0.55, 0.95), bottom = hue(base + 0.12, 0.75, 0.35);
    cairo_pattern_add_color_stop_rgb(sky, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(sky, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    // The context holds its own reference to the source pattern, so this releases only the one
    // obtained at creation.
    cairo_pattern_destroy(sky);

    // Soft discs of light.
    for (int i = 0; i < 7; ++i) {
        const double x = kFullWidth * random.next(), y = kFullHeight * random.next();
        const double radius = 120 + 420 * random.next();
        const Colour c = hue(base + 0.3 * random.next(), 0.5 + 0.4 * random.next(), 0.9);
        cairo_pattern_t* glow = cairo_pattern_create_radial(x, y, 0, x, y, radius);
        // The opacity falls from 0.55 at the centre to 0 at the radius, so the filled circle shows
        // no hard edge.
        cairo_pattern_add_color_stop_rgba(glow, 0, c.r, c.g, c.b, 0.55);
        cairo_pattern_add_color_stop_rgba(glow, 1, c.r, c.g, c.b, 0);
        cairo_set_source(cr, glow);
        cairo_arc(cr, x, y, radius, 0, 2 * std::numbers::pi);
        // Filling also clears the path; otherwise the next arc would be joined to this one by a
        // straight line.
        cairo_fill(cr);
        cairo_pattern_destroy(glow);
    }

    // Layered waves across the lower part.
    for (int layer = 0; layer < 4; ++layer) {
        // The levels are 594, 702, 810 and 918. With an amplitude below 90, even the lowest wave
        // stays above the bottom edge at 1080.
        const double level = kFullHeight * (0.55 + 0.1 * layer);
        const double amplitude = 30 + 60 * random.next();
        const double phase = 2 * std::numbers::pi * random.next();
        const double waves = 1 + 3 * random.next();
        cairo_move_to(cr, 0, kFullHeight);
        // 1920 is a multiple of 16, so the last point falls exactly on the right edge. A step that
        // does not divide the width would leave a slanted gap there.
        for (int x = 0; x <= kFullWidth; x += 16)
            cairo_line_to(cr, x, level + amplitude * std::sin(phase + waves * 2 * std::numbers::pi * x / kFullWidth));
        cairo_line_to(cr, kFullWidth, kFullHeight);
        cairo_close_path(cr);
        // Later layers are painted over earlier ones and are darker, with values from 0.75 down to
        // 0.3.
        const Colour c = hue(base + 0.05 * layer, 0.6, 0.75 - 0.15 * layer);
        cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.7);
        cairo_fill(cr);
    }

    // A scatter of small points.
    for (int i = 0; i < 60; ++i) {
        cairo_arc(cr, kFullWidth * random.next(), kFullHeight * 0.6 * random.next(), 1.5 + 4 * random.next(), 0,
                  2 * std::numbers::pi);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.25 + 0.5 * random.next());
        cairo_fill(cr);
    }
}

// Returns an empty vector when compression fails; write_file() turns that into an error.
std::vector<unsigned char> encode(const Wallpaper& wallpaper, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    draw(cr, wallpaper, width, height);
    cairo_destroy(cr);
    // Pending drawing must reach the image memory before the compressor reads it directly.
    cairo_surface_flush(surface);

    std::vector<unsigned char> out;
    tjhandle compressor = tjInitCompress();
    // Starting from null lets TurboJPEG allocate the output buffer, which must go back through
    // tjFree() once the bytes are copied.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Cairo's RGB24 is one 32-bit word per pixel: B, G, R, X in memory on little-endian machines.
    if (tjCompress2(compressor, cairo_image_surface_get_data(surface), width, cairo_image_surface_get_stride(surface),
                    height, TJPF_BGRX, &jpeg, &size, TJSAMP_420, kQuality, TJFLAG_ACCURATEDCT) == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(compressor);
    cairo_surface_destroy(surface);
    return out;
}

bool write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed final flush count as an error too. Empty input also
    // fails, although the file has been created or truncated by then.
    file.close();
    if (!file || bytes.empty()) {
        std::fprintf(stderr, "wallpapers: unable to write %s\n", path.c_str());
        return false;
    }
    return true;
}

std::string sha256_hex(const std::vector<unsigned char>& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        std::array<char, 3> pair{};
        // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and a SHA-256 digest takes
        // 64 characters. The third array element holds the terminator.
        std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
        hex += pair.data();
    }
    return hex;
}

int write_assets(const fs::path& folder) {
    fs::create_directories(folder);
    for (const Wallpaper& wallpaper : all_wallpapers()) {
        if (!write_file(folder / (wallpaper.id() + ".jpg"), encode(wallpaper, kThumbnailWidth, kThumbnailHeight)))
            return 1;
        // The full-size picture is drawn anew rather than enlarged from the thumbnail, and its
        // suffix keeps the two files apart.
        if (wallpaper.id() == kShippedId &&
            !write_file(folder / (wallpaper.id() + "-high-res.jpg"), encode(wallpaper, kFullWidth, kFullHeight)))
            return 1;
    }
    return 0;
}

// An empty list selects every wallpaper. The loop walks the wallpapers, not the list, so an id
// named twice is written once. The first failed write ends the run with 1, before any table is
// written.
int write_modules(const fs::path& folder, const std::vector<std::string>& only, const char* table_path) {
    fs::create_directories(folder);
    std::string table =
        "// Written by tools/wallpapers (scripts/module-files): each wallpaper module's file name, size\n"
        "// in bytes and SHA-256 digest.\n";
    for (const Wallpaper& wallpaper : all_wallpapers()) {
        const std::string id = wallpaper.id();
        if (!only.empty() && std::find(only.begin(), only.end(), id) == only.end()) continue;
        const auto bytes = encode(wallpaper, kFullWidth, kFullHeight);
        if (!write_file(folder / (id + ".jpg"), bytes)) return 1;
        // Size and digest come from the same bytes that were just written, so the row describes
        // the file on disk.
        table += "{\"" + id + ".jpg\", " + std::to_string(bytes.size()) + ", \"" + sha256_hex(bytes) + "\"},\n";
    }
    if (table_path != nullptr) {
        std::ofstream out(table_path, std::ios::trunc);
        out << table;
        if (!out) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With no folder argument the mode stays empty and no branch matches, so argv[2] is read only
    // when it exists. Wrong usage exits with 2, a failed write with 1.
    const std::string_view mode = argc > 2 ? argv[1] : "";
    if (mode == "assets" && argc == 3) return write_assets(argv[2]);
    if (mode == "modules" && (argc == 3 || argc == 4)) return write_modules(argv[2], {}, argc == 4 ? argv[3] : nullptr);
    if (mode == "module" && argc >= 4) return write_modules(argv[2], std::vector<std::string>(argv + 3, argv + argc), nullptr);
    std::fprintf(stderr,
                 "usage: wallpapers assets <folder> | modules <folder> [<table>] | module <folder> <id>...\n");
    return 2;
}
