/*
 * Asks the user for a capture target by running this same executable as a child process and
 * translating its JSON answer into a PickerOutcome. run_screen_picker does the blocking work on
 * the runtime's blocking pool, where mode_word supplies the argument and read_picker_output parses
 * what the child printed. Failures from every stage come back as errors in the one result, while a
 * cancelled pick is a successful outcome.
 */
#include "process/main/runtime/helpers/screen_picker.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/json/json.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <utility>

namespace quenda::process::main::runtime::helpers::screen_picker {

std::string_view mode_word(store::ScreenPickerMode mode) {
    switch (mode) {
        case store::ScreenPickerMode::Screen: return "screen";
        case store::ScreenPickerMode::Window: return "window";
        case store::ScreenPickerMode::Region: return "region";
    }
    // Reached only by a value outside the three enumerators, which is then treated as a region
    // pick.
    return "region";
}

base::Result<PickerOutcome> read_picker_output(std::string_view output) {
    if (!base::is_valid_utf8(output)) return base::fail("the screen picker's output is not valid UTF-8");
    auto result = json::from_text<store::ScreenPickerResult>(output);
    if (!result) return base::fail(result.error().message());
    if (result->is<store::ScreenPickerResult::Canceled>()) return PickerOutcome{Cancelled{}};
    if (const auto* message = result->get_if<std::string>())
        return base::fail("Failed to get screen picker result: " + *message);
    // With cancellation and the error message ruled out above, the selection is the alternative
    // left, so the pointer is dereferenced without a test; a new alternative in the result needs
    // its own branch before this line. The same holds for Region below.
    const auto& selection = *result->get_if<store::ScreenPickerSelection>();
    if (selection.is<store::ScreenPickerSelection::Screen>()) return PickerOutcome{SelectedScreen{}};
    if (selection.is<store::ScreenPickerSelection::Window>()) return PickerOutcome{SelectedWindow{}};
    const auto& r = *selection.get_if<store::ScreenPickerSelection::Region>();
    return PickerOutcome{SelectedRegion{r.display_id, r.logical_x, r.logical_y, r.logical_width, r.logical_height,
                                        r.physical_x, r.physical_y, r.physical_width, r.physical_height}};
}

rt::Task<base::Result<PickerOutcome>> run_screen_picker(store::ScreenPickerMode mode) {
    // The closure owns its copy of the word, so nothing it uses on the other thread belongs to
    // this coroutine's frame.
    auto running = rt::spawn_blocking([word = std::string(mode_word(mode))]() -> base::Result<PickerOutcome> {
        auto executable = platform::current_executable();
        if (!executable) return std::unexpected(std::move(executable.error()));
        auto run = platform::run_capturing(executable->string(), {"screen-picker", "--mode", word},
                                           platform::kOwnProgramEnvironment);
        if (!run) return std::unexpected(std::move(run.error()));
        return read_picker_output(run->out);
    });
    auto ran = co_await running;
    // Two results are nested here: the outer one tells whether the blocking job itself ran to its
    // end, the inner one is the picker's own answer or error.
    if (!ran) co_return base::fail(ran.error().to_error());
    co_return std::move(*ran);
}

}  // namespace quenda::process::main::runtime::helpers::screen_picker
