#pragma once

// The program's own layer over whisper.cpp: a shared model, decoding states, the parameter
// set of one run with its callbacks, and the readers of a run's segments and tokens.

#include <quenda/whisper/callback_cell.hpp>
#include <quenda/whisper/whisper_error.hpp>

#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::whisper {

// Token-level timestamp alignment of the model context.
struct AlignmentNone {};
struct AlignmentTopMost {
    std::int32_t n_top = 0;
};
struct AlignmentCustom {
    std::vector<whisper_ahead> heads;
};
struct AlignmentPreset {
    // 0 is the first model preset of the library (tiny.en), and so on.
    std::uint8_t index = 0;
};
using AlignmentHeads = std::variant<AlignmentNone, AlignmentTopMost, AlignmentCustom, AlignmentPreset>;

struct WhisperModelOptions {
    bool use_gpu = true;
    bool flash_attn = false;
    std::int32_t gpu_device = 0;
    AlignmentHeads alignment_heads = AlignmentNone{};
    std::uint64_t dtw_mem_size = 128ull * 1024 * 1024;
};

// The library's context parameter record for the options (exposed so the mapping can be
// checked). Custom heads point into `options`, which must outlive the record.
whisper_context_params to_context_params(const WhisperModelOptions& options);

class WhisperDecodingState;

// A shared handle to one loaded model; every decoding state holds a share, so the model
// is freed only after its last state.
class WhisperModel {
public:
    // `path` is UTF-8 text; a NUL byte in it is NullByteInString, a file the library cannot
    // load is InitError.
    static WhisperResult<WhisperModel> load(std::string_view path, const WhisperModelOptions& options);

    // InitError when the library makes no state, also when the alignment heads of the
    // options do not fit this model's text layers and heads.
    [[nodiscard]] WhisperResult<WhisperDecodingState> create_state() const;

    // Shares of the model still held (this handle, its copies and its states).
    [[nodiscard]] long use_count() const { return context_.use_count(); }
    [[nodiscard]] whisper_context* raw() const;

    struct Context;

private:
    explicit WhisperModel(std::shared_ptr<Context> context) : context_(std::move(context)) {}
    std::shared_ptr<Context> context_;
};

struct WhisperSamplingGreedy {
    std::int32_t best_of = 1;
};
struct WhisperSamplingBeamSearch {
    std::int32_t beam_size = 5;
    float patience = -1.0f;
};
using WhisperSampling = std::variant<WhisperSamplingGreedy, WhisperSamplingBeamSearch>;

using ProgressCallback = std::function<void(std::int32_t percent)>;
using AbortCallback = std::function<bool()>;

// The parameter set of one run. It carries its own progress and abort callbacks, handed to
// the library through the record's user-data fields, so concurrent runs never see each
// other's callbacks; a run consumes its parameter set and releases the callbacks with it.
class WhisperParams {
public:
    explicit WhisperParams(const WhisperSampling& sampling);
    WhisperParams(WhisperParams&&) noexcept = default;
    WhisperParams& operator=(WhisperParams&&) noexcept = default;

    // The library's record; fields the binding does not manage may be set directly.
    whisper_full_params& raw() { return params_; }
    [[nodiscard]] const whisper_full_params& raw() const { return params_; }

    // Absent lets the library detect the language. A code with a NUL byte stops the process.
    void set_language(std::optional<std::string_view> language);

    // Waits for the cell's lock; fails only when a callback of this run failed before.
    base::Status set_progress_callback(ProgressCallback callback);
    base::Status set_abort_callback(AbortCallback callback);

    using ProgressCell = CallbackCell<void(std::int32_t)>;
    using AbortCell = CallbackCell<bool()>;
    // The cells behind the user-data fields.
    [[nodiscard]] ProgressCell& progress_cell() { return *progress_; }
    [[nodiscard]] AbortCell& abort_cell() { return *abort_; }

private:
    whisper_full_params params_;
    // Boxed so the addresses in the record survive moves of the parameter set.
    std::unique_ptr<ProgressCell> progress_;
    std::unique_ptr<AbortCell> abort_;
    std::unique_ptr<std::string> language_;
};

// The library's progress and abort callbacks: they forward to the cell in the user data
// without ever waiting for its lock.
void progress_trampoline(whisper_context* ctx, whisper_state* state, int progress, void* user_data) noexcept;
bool abort_trampoline(void* user_data) noexcept;

// One decoding state of a model; it holds the results of its last run.
class WhisperDecodingState {
public:
    WhisperDecodingState(WhisperDecodingState&& other) noexcept;
    WhisperDecodingState& operator=(WhisperDecodingState&& other) noexcept;
    ~WhisperDecodingState();

    // Runs speech recognition over 16 kHz mono samples, consuming the parameter set.
    WhisperResult<void> run(WhisperParams params, std::span<const float> samples);

    [[nodiscard]] int n_segments() const;
    // Indices outside the last run's result stop the process (a caller error).
    [[nodiscard]] int n_tokens(int segment) const;
    [[nodiscard]] whisper_token_data token_data(int segment, int token) const;
    // NullPointer for indices outside the result, InvalidUtf8 for text that is not UTF-8.
    [[nodiscard]] WhisperResult<std::string> segment_text(int segment) const;
    [[nodiscard]] WhisperResult<std::string> token_text(int segment, int token) const;

private:
    friend class WhisperModel;
    WhisperDecodingState(whisper_state* state, std::shared_ptr<WhisperModel::Context> model)
        : state_(state), model_(std::move(model)) {}
    void release();

    whisper_state* state_ = nullptr;
    std::shared_ptr<WhisperModel::Context> model_;
};

}  // namespace quenda::whisper
