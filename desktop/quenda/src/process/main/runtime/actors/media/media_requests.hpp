#pragma once

// The page's media services: "media" (a media file's bytes), "thumbnail" (a still of one
// media), "take_thumbnail" (a still of a take's screen, camera or other media) and
// "waveform". Only files of the project's own media folder are served or computed: a store
// location can be any path a page command put there.

#include "process/main/runtime/actors/media/media_actor.hpp"

#include <quenda/window/resource.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime::actors::media {

// By the extension, exactly (case-sensitive); "application/octet-stream" otherwise.
[[nodiscard]] std::string_view media_content_type(const std::filesystem::path& path);
// A number in decimal syntax with exponents and the infinity and not-a-number words, whole
// text only.
[[nodiscard]] std::optional<float> parse_f32(std::string_view text);
[[nodiscard]] std::optional<double> parse_f64(std::string_view text);

// {"waveform":[...],"pps":50.0}; a non-finite pps is null.
[[nodiscard]] std::string waveform_json(const std::vector<std::uint8_t>& waveform, float pps);

// The "waveform" request.
[[nodiscard]] rt::Task<quenda::window::ResourceResult<quenda::window::ResourceResponse>> waveform(
    MediaActorHandle handle, quenda::window::ResourceRequest request);

class MediaRequestHandler : public quenda::window::ResourceHandler {
public:
    explicit MediaRequestHandler(MediaActorHandle handle) : handle_(std::move(handle)) {}

    [[nodiscard]] bool can_handle(const quenda::window::ResourceRequest& request) const override;
    [[nodiscard]] rt::Task<quenda::window::ResourceResult<quenda::window::ResourceResponse>> handle(
        quenda::window::ResourceRequest request) const override;

private:
    MediaActorHandle handle_;
};

}  // namespace quenda::process::main::runtime::actors::media
