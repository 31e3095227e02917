#pragma once

// The records that name pool buffers and carry video frames between processes, with their
// JSON descriptions. They live below the store so that the generated service messages can
// hold them (the model names them as externals); the conversions to and from samples are
// in quenda-sample.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/time/time.hpp>

namespace quenda::shared_pool {

// Names one buffer of a pool: its scope, its usable size, its slot within the pool's list
// for that size and the version the producer wrote into it when lending it.
struct SharedBufferRef {
    std::string scope;
    std::uint64_t size = 0;
    std::uint64_t index = 0;
    std::uint32_t version = 0;

    // The reference, unless the scope holds ":" or "_" (which would make buffer names
    // ambiguous); ":" is looked for over the whole scope first.
    static base::Result<SharedBufferRef> create(std::string scope, std::uint64_t size, std::uint64_t index,
                                                std::uint32_t version);

    friend bool operator==(const SharedBufferRef&, const SharedBufferRef&) = default;
};

// "Scope cannot contain ':'" or "Scope cannot contain '_'" when the scope is unusable.
base::Status check_scope(std::string_view scope);

// The buffer name: scope, size and index joined with "_".
std::string buffer_name(std::string_view scope, std::uint64_t size, std::uint64_t index);
std::string buffer_name(const SharedBufferRef& ref);

enum class VideoSampleFormat : std::uint8_t { BGRA = 0, RGBA = 1, NV12 = 2 };

// "BGRA", "RGBA", "NV12".
std::string_view format_name(VideoSampleFormat format);

// Where a plane lies in a pool buffer's bytes (after its header).
struct VideoSamplePacketSharedDataPlane {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t bytes_per_row = 0;
    friend bool operator==(const VideoSamplePacketSharedDataPlane&, const VideoSamplePacketSharedDataPlane&) = default;
};

// A plane carried inside the message.
struct VideoSamplePacketOwnedDataPlane {
    std::vector<std::uint8_t> data;
    std::uint32_t bytes_per_row = 0;
    friend bool operator==(const VideoSamplePacketOwnedDataPlane&, const VideoSamplePacketOwnedDataPlane&) = default;
};

// The pixels of a frame copied into the message.
struct OwnedSampleData {
    VideoSampleFormat format = VideoSampleFormat::BGRA;
    std::vector<VideoSamplePacketOwnedDataPlane> planes;
    friend bool operator==(const OwnedSampleData&, const OwnedSampleData&) = default;
};

// A frame whose pixels lie in one pool buffer: the buffer and where each plane is in it.
struct SharedSampleData {
    VideoSampleFormat format = VideoSampleFormat::BGRA;
    SharedBufferRef shared_ref;
    std::vector<VideoSamplePacketSharedDataPlane> planes;
    friend bool operator==(const SharedSampleData&, const SharedSampleData&) = default;
};

// {"Owned": {...}} or {"Shared": {...}}.
struct VideoSamplePacketData {
    using Owned = OwnedSampleData;
    using Shared = SharedSampleData;
    using Variant = std::variant<Owned, Shared>;
    Variant value{};
    friend bool operator==(const VideoSamplePacketData&, const VideoSamplePacketData&) = default;
};

// One video frame as it crosses a process boundary.
struct VideoSamplePacket {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    time::Time time;
    VideoSamplePacketData data;
    friend bool operator==(const VideoSamplePacket&, const VideoSamplePacket&) = default;
};

}  // namespace quenda::shared_pool

template <>
struct quenda::json::Describe<quenda::shared_pool::SharedBufferRef> {
    using T = quenda::shared_pool::SharedBufferRef;
    static constexpr auto desc = record<T>("SharedBufferRef", field<&T::scope>("scope"),
                                           field<&T::size>("size"), field<&T::index>("index"),
                                           field<&T::version>("version"));
};

template <>
struct quenda::json::Describe<quenda::shared_pool::VideoSampleFormat> {
    static constexpr auto desc = enumeration<quenda::shared_pool::VideoSampleFormat>(
        "VideoSampleFormat", external(), unit("BGRA"), unit("RGBA"), unit("NV12"));
};

template <>
struct quenda::json::Describe<quenda::shared_pool::VideoSamplePacketSharedDataPlane> {
    using T = quenda::shared_pool::VideoSamplePacketSharedDataPlane;
    static constexpr auto desc = record<T>("VideoSamplePacketSharedDataPlane", field<&T::offset>("offset"),
                                           field<&T::size>("size"), field<&T::bytes_per_row>("bytes_per_row"));
};

template <>
struct quenda::json::Describe<quenda::shared_pool::VideoSamplePacketOwnedDataPlane> {
    using T = quenda::shared_pool::VideoSamplePacketOwnedDataPlane;
    static constexpr auto desc = record<T>("VideoSamplePacketOwnedDataPlane", field<&T::data>("data"),
                                           field<&T::bytes_per_row>("bytes_per_row"));
};

template <>
struct quenda::json::Describe<quenda::shared_pool::OwnedSampleData> {
    using T = quenda::shared_pool::OwnedSampleData;
    static constexpr auto desc = variant_record<T>("VideoSamplePacketData", "Owned", field<&T::format>("format"),
                                                   field<&T::planes>("planes"))
                                     .only_objects();
};

template <>
struct quenda::json::Describe<quenda::shared_pool::SharedSampleData> {
    using T = quenda::shared_pool::SharedSampleData;
    static constexpr auto desc = variant_record<T>("VideoSamplePacketData", "Shared", field<&T::format>("format"),
                                                   field<&T::shared_ref>("shared_ref"), field<&T::planes>("planes"))
                                     .only_objects();
};

template <>
struct quenda::json::Describe<quenda::shared_pool::VideoSamplePacketData> {
    static constexpr auto desc = enumeration<&quenda::shared_pool::VideoSamplePacketData::value>(
        "VideoSamplePacketData", external(), struct_variant("Owned"), struct_variant("Shared"));
};

template <>
struct quenda::json::Describe<quenda::shared_pool::VideoSamplePacket> {
    using T = quenda::shared_pool::VideoSamplePacket;
    static constexpr auto desc = record<T>("VideoSamplePacket", field<&T::width>("width"), field<&T::height>("height"),
                                           field<&T::time>("time"), field<&T::data>("data"));
};
