// Reads 100,000 messages of the web page, of mixed commands, from their text into
// GenericCommands, as the window's IPC handler does for every message, and reports
// messages per second.

#include <quenda/store/commands.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// It divides evenly into nothing here: each message draws its template at random, so the number
// per template varies around 100,000 / 15, roughly 6,667.
constexpr std::size_t kMessages = 100'000;

// What a page sends most: playback and selection while editing, trims and layouts, settings,
// undo, the odd project or export request. Placeholders: {i} a counter, {t} a time.
const std::vector<std::string> kTemplates = {
    R"({"type":"ipc","message":{"kind":{"kind":"request.playback.seek","time":{t}},"scope":{"kind":"Project","project_id":"p-{i}"},"transaction":null,"interaction":{i},"source_window":1}})",
    R"({"type":"ipc","message":{"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"p-{i}"}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"request.redo"},"scope":{"kind":"Project","project_id":"p-{i}"},"source_window":2}})",
    R"({"type":"ipc","message":{"kind":{"kind":"project.timeline_selection.update","selection":[{"scene_id":"scene-{i}","segment_id":"seg-1"},{"scene_id":"scene-{i}","segment_id":"seg-2"}],"prevent_group_selection":false},"scope":{"kind":"Project","project_id":"p-1"},"interaction":{i}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"project.timeline.clip_right_trim","range":{"start":{"kind":"Relative","scene_id":"scene-{i}","scene_time":{t}},"end":{"kind":"Absolute","project_time":12.75},"source":null},"selection":[{"scene_id":"scene-{i}","segment_id":"seg-7"}],"collapse":true},"scope":{"kind":"Project","project_id":"p-1"},"transaction":{i}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"project.timeline.layout.update_for_selection","selection":[{"scene_id":"s","segment_id":"seg-{i}"}],"layout":{"layout_kind":{"kind":"Corner","main_source":{"content_kind":{"kind":"Screen"},"layer_index":0},"corner_source":{"content_kind":{"kind":"Camera"},"layer_index":1}},"reset_layout_kind":null}},"scope":{"kind":"Project","project_id":"p-1"}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"settings.export_video_fps.update","export_video_fps":60},"scope":null,"transaction":null,"interaction":null,"source_window":3}})",
    R"({"type":"ipc","message":{"kind":{"kind":"app.active_screen.update","screen":{"kind":"Project","id":"p-{i}"}}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"request.player.register","session_id":"player-{i}","medias":[{"id":"m1","kind":{"kind":"Video"},"start_offset":0.5},{"id":"m2","kind":{"kind":"Audio"},"start_offset":null}],"autoplay":true}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"project.scene.name.update","name":"Scene \"{i}\" — intro"},"scope":{"kind":"Scene","project_id":"p-1","scene_id":"scene-{i}"}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"request.project.export_video","resolution_multiplier":1.5,"fps":30},"scope":{"kind":"Project","project_id":"p-1"}}})",
    R"({"message":{"source_window":1,"scope":{"scene_id":"scene-{i}","kind":"Scene","project_id":"p-1"},"kind":{"scenes":["scene-{i}","scene-2"],"kind":"project.scenes.move","before":null,"after":"scene-9"}},"type":"ipc"})",
    R"({"type":"ipc","message":{"kind":{"kind":"project.timeline.screen_zoom.create_for_range","range":{"start":{"kind":"Absolute","project_time":{t}},"end":{"kind":"Absolute","project_time":99.5},"source":"src-{i}"},"screen_zoom":{"zoom_factor":2.0,"focus_point":{"kind":"Position","x_ratio":0.25,"y_ratio":0.75}}},"scope":{"kind":"Project","project_id":"p-1"}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"request.recorder.open","start_countdown":true,"target":{"project_id":"p-1","scene_id":"scene-{i}","sources":["cam","mic","screen"]}}}})",
    R"({"type":"ipc","message":{"kind":{"kind":"request.event.track","name":"clicked","params":{"button":"export","n":"{i}"}}}})",
};

// Builds the texts before any timing starts. Each message takes exactly three draws from the
// generator, for template, counter and time, even when its template has no {t}. Adding or removing
// a draw, or a template, therefore changes the messages that follow.
std::vector<std::string> messages() {
    // The fixed seed gives the same messages on every run, so that figures can be compared. The
    // standard defines this engine's output exactly, and plain remainders are used below because
    // the library distributions may differ between implementations.
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    out.reserve(kMessages);
    for (std::size_t n = 0; n < kMessages; ++n) {
        std::string text = kTemplates[rng() % kTemplates.size()];
        const std::string i = std::to_string(rng() % 100000);
        // Times run from 0 to 999.999 in steps of a thousandth, and std::to_string writes six
        // decimals: a draw of 123456 becomes 123.456000, which is a valid JSON number.
        const std::string t = std::to_string(static_cast<double>(rng() % 1000000) / 1000.0);
        // Replaces every occurrence, so a message carries one counter throughout, in its ids as
        // well as its numbers. The search restarts from the front each time and ends because the
        // inserted digits never contain a placeholder. The 3 is the length of "{i}". JSON's own
        // braces are untouched, since none of them is directly followed by i and another brace.
        for (std::size_t at; (at = text.find("{i}")) != std::string::npos;) text.replace(at, 3, i);
        for (std::size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, t);
        out.push_back(std::move(text));
    }
    return out;
}

// One iteration is a pass over all the messages. The texts and their total size are prepared
// before the loop, so the time covers reading each text, looking at the result and destroying it.
void BM_PageMessagesToCommands(benchmark::State& state) {
    const std::vector<std::string> texts = messages();
    std::size_t bytes = 0;
    // Counted after the placeholders are filled in, so the byte rate reflects the text actually
    // read.
    for (const auto& t : texts) bytes += t.size();
    for (auto _ : state) {
        std::size_t commands = 0;
        for (const auto& text : texts) {
            auto read = quenda::store::read_page_message(text);
            // Stopping the whole program keeps a rejected template from passing as a fast result,
            // since a failed read could end early.
            if (!read) std::abort();  // every message here is well formed
            // The reader can also yield something other than a command, so the alternative is
            // tested rather than assumed. The sum is not compared with an expected number.
            commands += std::holds_alternative<quenda::store::GenericCommand>(*read) ? 1 : 0;
        }
        // Makes the count observable, so the compiler cannot discard the work that leads to it.
        benchmark::DoNotOptimize(commands);
    }
    // Both totals cover all iterations, because the library divides them by the whole measured
    // time: 20 passes make 2,000,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // A plain counter, shown as the number of messages in a pass and not as a rate.
    state.counters["messages"] = static_cast<double>(texts.size());
}
// Passes repeat until about two seconds have been measured, which steadies the average.
BENCHMARK(BM_PageMessagesToCommands)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
