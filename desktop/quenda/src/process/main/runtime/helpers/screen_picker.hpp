#pragma once

// Runs the screen picker: this executable in its screen-picker role, as a child whose one
// line of JSON is its answer.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/store/model/services.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::helpers::screen_picker {

// A region drawn on one display; the absolute positions are not kept.
struct SelectedRegion {
    std::string display_id;
    std::int32_t logical_x = 0;
    std::int32_t logical_y = 0;
    std::uint32_t logical_width = 0;
    std::uint32_t logical_height = 0;
    std::int32_t physical_x = 0;
    std::int32_t physical_y = 0;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    friend bool operator==(const SelectedRegion&, const SelectedRegion&) = default;
};
struct SelectedScreen {
    friend bool operator==(const SelectedScreen&, const SelectedScreen&) = default;
};
struct SelectedWindow {
    friend bool operator==(const SelectedWindow&, const SelectedWindow&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
using PickerOutcome = std::variant<SelectedRegion, SelectedScreen, SelectedWindow, Cancelled>;

// The picker's mode word on its command line.
[[nodiscard]] std::string_view mode_word(store::ScreenPickerMode mode);

// The picker's standard output: UTF-8 holding one result document, only white space after
// it. {"Error": message} fails with "Failed to get screen picker result: " + message.
[[nodiscard]] base::Result<PickerOutcome> read_picker_output(std::string_view output);

// Starts the picker in that mode and waits for its end; the exit status is not looked at and
// standard error is discarded.
[[nodiscard]] rt::Task<base::Result<PickerOutcome>> run_screen_picker(store::ScreenPickerMode mode);

}  // namespace quenda::process::main::runtime::helpers::screen_picker
