/*
 * Keeps an AVChannelLayout in the object's own byte storage and gives it value semantics.
 * Construction first puts an empty layout there, so assignment and destruction can hand the bytes
 * to FFmpeg without a check. Copies duplicate a custom layout's channel map; moves take it over
 * and leave the source empty.
 */
#include <quenda/avbridge/channel_layout.hpp>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <new>
#include <vector>

#include <quenda/base/fatal.hpp>

namespace quenda::avbridge {

// The build stops if FFmpeg's struct departs from the size and alignment assumed here.
static_assert(sizeof(AVChannelLayout) == 24);
static_assert(alignof(AVChannelLayout) <= 8);

namespace {
AVChannelLayout* at(std::byte* p) { return std::launder(reinterpret_cast<AVChannelLayout*>(p)); }
const AVChannelLayout* at(const std::byte* p) { return std::launder(reinterpret_cast<const AVChannelLayout*>(p)); }

// av_channel_layout_copy releases what dst holds before it copies, so dst must already be a valid
// layout, never raw bytes.
void copy_into(AVChannelLayout* dst, const AVChannelLayout& src) {
    if (av_channel_layout_copy(dst, &src) < 0) base::fatal("out of memory");
}
}  // namespace

ChannelLayout::ChannelLayout() { new (storage_) AVChannelLayout{}; }

ChannelLayout::~ChannelLayout() { av_channel_layout_uninit(at(storage_)); }

ChannelLayout::ChannelLayout(const ChannelLayout& other) : ChannelLayout() { copy_into(at(storage_), other.raw()); }

ChannelLayout& ChannelLayout::operator=(const ChannelLayout& other) {
    // Without this test a self-assignment would free the channel map it is about to read.
    if (this != &other) copy_into(at(storage_), other.raw());
    return *this;
}

ChannelLayout::ChannelLayout(ChannelLayout&& other) noexcept : ChannelLayout() {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    // The map pointer now belongs to this object; a fresh layout in the source keeps its
    // destructor from freeing the same map.
    new (other.storage_) AVChannelLayout{};
}

ChannelLayout& ChannelLayout::operator=(ChannelLayout&& other) noexcept {
    if (this != &other) {
        av_channel_layout_uninit(at(storage_));
        std::memcpy(storage_, other.storage_, sizeof storage_);
        new (other.storage_) AVChannelLayout{};
    }
    return *this;
}

ChannelLayout ChannelLayout::default_for_channels(std::uint32_t count) {
    ChannelLayout layout;
    auto* l = at(layout.storage_);
    l->order = AV_CHANNEL_ORDER_NATIVE;
    l->nb_channels = 0;
    // 2 gives stereo; a count with no standard layout keeps its number but gets the unspecified
    // order.
    av_channel_layout_default(l, static_cast<int>(count));
    return layout;
}

ChannelLayout ChannelLayout::from_raw(const AVChannelLayout& raw) {
    ChannelLayout layout;
    copy_into(at(layout.storage_), raw);
    return layout;
}

ChannelOrder ChannelLayout::order() const { return static_cast<ChannelOrder>(raw().order); }
int ChannelLayout::channels() const { return raw().nb_channels; }
// A custom order keeps a pointer in the same union, so the mask is read for the native order only.
std::uint64_t ChannelLayout::mask() const { return raw().order == AV_CHANNEL_ORDER_NATIVE ? raw().u.mask : 0; }

Result<std::string> ChannelLayout::describe() const {
    std::vector<char> buf(64, '\0');
    int needed = av_channel_layout_describe(&raw(), buf.data(), buf.size());
    if (needed < 0) return fail(Error::from_code(needed));
    if (static_cast<std::size_t>(needed) > buf.size()) {
        buf.assign(static_cast<std::size_t>(needed) + 1, '\0');
        needed = av_channel_layout_describe(&raw(), buf.data(), buf.size());
        if (needed < 0) return fail(Error::from_code(needed));
        if (static_cast<std::size_t>(needed) > buf.size()) base::fatal("allocated buffer should have been big enough");
    }
    // A count that includes the terminating NUL puts it into the text, and the loop below drops
    // it: 7 for "stereo" becomes 6 characters.
    std::string text(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(needed), buf.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

const AVChannelLayout& ChannelLayout::raw() const { return *at(storage_); }
AVChannelLayout& ChannelLayout::raw_mut() { return *at(storage_); }

bool operator==(const ChannelLayout& a, const ChannelLayout& b) {
    // Negative results, which report an invalid layout, also count as unequal.
    return av_channel_layout_compare(&a.raw(), &b.raw()) == 0;
}

}  // namespace quenda::avbridge
