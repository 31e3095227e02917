#pragma once

// Exclusive fullscreen's display modes: the RandR CRTC that shows a monitor switched to a
// mode of the wanted size, and back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::window_system::detail {

struct SavedCrtc {
    std::uint32_t crtc = 0;
    std::uint32_t mode = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t rotation = 1;
    std::vector<std::uint32_t> outputs;
};

// Switches the CRTC of the monitor's first output; returns what restores it.
base::Result<SavedCrtc> set_crtc_mode(const std::string& monitor, std::uint32_t width, std::uint32_t height);
base::Result<void> restore_crtc(const SavedCrtc& saved);

}  // namespace quenda::window_system::detail
