#include <quenda/avbridge/format.hpp>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <array>
#include <unordered_map>

namespace quenda::avbridge::pixel_format {
namespace {

struct Entry {
    PixelFormat member;
    int value;
    std::string_view name;
    bool alias;
};

constexpr std::array kTable{
#define X(member, symbol, alias) Entry{PixelFormat::member, symbol, #member, alias},
#include <quenda/avbridge/detail/pixel_formats.inc>
#undef X
};
static_assert(kTable.size() == 230);

// Never destroyed: a decoder thread nobody joins may still read it while static destructors run.
const std::unordered_map<int, PixelFormat>& reverse() {
    static const auto* const map = [] {
        auto* m = new std::unordered_map<int, PixelFormat>;
        for (const auto& e : kTable) {
            // VAAPI's value is not read back: hardware surfaces never come out as a member.
            if (e.alias || e.member == PixelFormat::VAAPI) continue;
            m->emplace(e.value, e.member);
        }
        return m;
    }();
    return *map;
}

}  // namespace

int to_ffmpeg(PixelFormat format) { return kTable[static_cast<std::size_t>(format)].value; }

PixelFormat from_ffmpeg(int value) {
    const auto& m = reverse();
    const auto it = m.find(value);
    return it == m.end() ? PixelFormat::None : it->second;
}

std::string_view name(PixelFormat format) { return kTable[static_cast<std::size_t>(format)].name; }

}  // namespace quenda::avbridge::pixel_format
