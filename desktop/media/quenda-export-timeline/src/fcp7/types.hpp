/*
 * Sequence, tracks, clip items and files nest by value, so a link points at its clip item by id
 * text, and times are whole frames at a rate the model does not hold.
 */
#pragma once

// The document model, built whole in memory before anything is written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenda::export_timeline::fcp7 {

enum class MediaType : std::uint8_t { Video, Audio };

struct XmemlLink {
    std::string clip_ref;
    MediaType media_type = MediaType::Video;
};

struct XmemlFile {
    std::string id;
    std::string name;
    std::string pathurl;
    // One frame for a still image on a video track; otherwise the length of the whole media, not
    // of the part used.
    std::uint32_t duration = 0;
};

struct XmemlClipItem {
    std::string id;
    std::string name;
    XmemlFile file;
    // Filled only once all tracks exist, since an entry can name an item on any of them.
    std::vector<XmemlLink> links;
    std::optional<std::string> link_group;  // only to build the links
    std::uint32_t duration = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    bool enabled = true;
};

struct XmemlTrack {
    std::vector<XmemlClipItem> clip_items;
    bool enabled = true;
    bool locked = false;
};

struct XmemlSequence {
    std::string name;
    std::uint32_t duration = 0;
    std::vector<XmemlTrack> video_tracks;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<XmemlTrack> audio_tracks;
};

}  // namespace quenda::export_timeline::fcp7
