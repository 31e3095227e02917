/*
 * Wraps the whisper.cpp C interface in owning C++ types. Loading turns the options into library
 * parameters and builds a context without a state; each decoding state is then created from that
 * context and holds a shared reference to it, so the context is freed only after the last holder
 * lets go. A parameter set owns the cells and the language string that its C record points to, and
 * is consumed by one run. After a run, the results are read from the state by segment and token
 * index.
 */
#include <quenda/whisper/text.hpp>
#include <quenda/whisper/whisper.hpp>

#include <quenda/base/fatal.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <type_traits>

namespace quenda::whisper {

// The context together with what it points into for its whole life: custom alignment heads
// are read again whenever a state is created.
struct WhisperModel::Context {
    // Owned, and null until loading succeeds. The destructor tests for null because a failed load
    // destroys this object as well.
    whisper_context* ctx = nullptr;
    // The requested mode, kept for the check made before each state is created.
    AlignmentHeads alignment;
    // Stable storage for custom heads: the parameters given to the library point at this vector's
    // elements, so it must not be changed once the context exists.
    std::vector<whisper_ahead> heads;

    Context() = default;
    // A copy would free the same context twice.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (ctx != nullptr) whisper_free(ctx);
    }
};

namespace {

// The text layers and heads each model preset's alignment heads reach into (one more than
// the highest layer and head of the library's own lists), from the tiny English model on.
struct PresetReach {
    // A model needs at least this many text layers for the preset; {6, 8} means that layer 5 and
    // head 7 are the highest indices used.
    int layers;
    int heads;
};
// Indexed by AlignmentPreset::index, so the order must follow the library's preset enumeration.
constexpr std::array<PresetReach, 12> kPresetReach{{
    {4, 6}, {4, 6}, {6, 8}, {6, 8}, {12, 12}, {11, 10}, {22, 16}, {24, 16}, {24, 20}, {28, 20}, {26, 19}, {4, 15},
}};
// Ties the table's length to the library's enumeration: if the span between these two presets
// changes, the build stops instead of letting an index miss its row.
static_assert(kPresetReach.size() == WHISPER_AHEADS_LARGE_V3_TURBO - WHISPER_AHEADS_TINY_EN + 1);

// Whether the library can build its alignment masks for a model of this size. It checks the
// same when a state is made, but its way out of a failed check frees a half-made state and
// brings the whole process down, so the binding answers first.
bool alignment_fits(const AlignmentHeads& mode, int n_layers, int n_heads) {
    // Tells whether the mode suits the given text layers and heads. With 1 layer and 2 heads, the
    // top-most mode accepts only n_top 1, the custom head {0, 1} fits while {0, 2} does not, and
    // preset 0 fails because it needs 4 layers.
    return std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, AlignmentNone>) {
                return true;
            } else if constexpr (std::is_same_v<T, AlignmentTopMost>) {
                return m.n_top > 0 && m.n_top <= n_layers;
            } else if constexpr (std::is_same_v<T, AlignmentCustom>) {
                // The empty list needs its own test, since all_of answers true for an empty range.
                return !m.heads.empty() && std::ranges::all_of(m.heads, [&](const whisper_ahead& h) {
                    return h.n_text_layer >= 0 && h.n_text_layer < n_layers && h.n_head >= 0 && h.n_head < n_heads;
                });
            } else {
                // The bound comes first, so the table is never read past its end.
                return m.index < kPresetReach.size() && kPresetReach[m.index].layers <= n_layers &&
                       kPresetReach[m.index].heads <= n_heads;
            }
        },
        mode);
}

}  // namespace

// Starts from the library's defaults and overrides the fields the options cover. For custom heads
// the result borrows the vector inside the options, so it is valid only while the options live
// unchanged.
whisper_context_params to_context_params(const WhisperModelOptions& options) {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = options.use_gpu;
    p.flash_attn = options.flash_attn;
    p.gpu_device = options.gpu_device;
    // Neutral values for the fields that only one mode fills in; the other modes leave them like
    // this.
    p.dtw_n_top = -1;
    p.dtw_aheads = {0, nullptr};
    std::visit(
        [&p](const auto& mode) {
            using T = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<T, AlignmentNone>) {
                p.dtw_token_timestamps = false;
                p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
            } else if constexpr (std::is_same_v<T, AlignmentTopMost>) {
                p.dtw_token_timestamps = true;
                p.dtw_aheads_preset = WHISPER_AHEADS_N_TOP_MOST;
                p.dtw_n_top = mode.n_top;
            } else if constexpr (std::is_same_v<T, AlignmentCustom>) {
                p.dtw_token_timestamps = true;
                p.dtw_aheads_preset = WHISPER_AHEADS_CUSTOM;
                p.dtw_aheads = {mode.heads.size(), mode.heads.empty() ? nullptr : mode.heads.data()};
            } else {
                p.dtw_token_timestamps = true;
                // The presets start at 3 in the library's enumeration, after the three modes
                // handled above: index 2 becomes 5, the preset for the base English model.
                p.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(3 + mode.index);
            }
        },
        options.alignment_heads);
    p.dtw_mem_size = options.dtw_mem_size;
    return p;
}

// Checks the input that can be judged without the model, then loads the file. Whether the
// alignment suits the model's size is only tested in create_state, once the layer and head counts
// can be read.
WhisperResult<WhisperModel> WhisperModel::load(std::string_view path, const WhisperModelOptions& options) {
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(WhisperError::null_byte_in_string(nul));
    }
    // The library looks a preset up in its own table when a state is made and gives up the
    // whole process for one it does not know: refuse it here instead.
    if (const auto* preset = std::get_if<AlignmentPreset>(&options.alignment_heads);
        preset != nullptr && preset->index >= kPresetReach.size()) {
        return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
    }
    // A string_view need not end in a null byte, which the C call requires.
    const std::string c_path(path);
    auto context = std::make_shared<Context>();
    context->alignment = options.alignment_heads;
    whisper_context_params params = to_context_params(options);
    if (const auto* custom = std::get_if<AlignmentCustom>(&options.alignment_heads)) {
        // The library reads the heads again for every new state: keep them with the context.
        context->heads = custom->heads;
        // Points the parameters away from the caller's options, which may be gone when the first
        // state is created, and at the context's own copy.
        params.dtw_aheads = {context->heads.size(), context->heads.empty() ? nullptr : context->heads.data()};
    }
    // No state is made here; each one comes from create_state, so several can share this context.
    context->ctx = whisper_init_from_file_with_params_no_state(c_path.c_str(), params);
    if (context->ctx == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
    return WhisperModel(std::move(context));
}

whisper_context* WhisperModel::raw() const { return context_->ctx; }

// Can be called repeatedly; each state takes its own share of the context and can outlive the
// model handle.
WhisperResult<WhisperDecodingState> WhisperModel::create_state() const {
    if (!alignment_fits(context_->alignment, whisper_model_n_text_layer(context_->ctx),
                        whisper_model_n_text_head(context_->ctx))) {
        return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
    }
    whisper_state* state = whisper_init_state(context_->ctx);
    if (state == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
    return WhisperDecodingState(state, context_);
}

// --- parameters and callbacks ------------------------------------------------------------

void progress_trampoline(whisper_context* /*ctx*/, whisper_state* /*state*/, int progress, void* user_data) noexcept {
    // Without a cell there is nobody to tell. A failing callback ends in base::fatal, as no
    // exception may pass through the library's C frames.
    if (user_data == nullptr) return;
    auto* cell = static_cast<WhisperParams::ProgressCell*>(user_data);
    cell->try_call([] { base::fatal("the whisper progress callback failed"); }, static_cast<std::int32_t>(progress));
}

bool abort_trampoline(void* user_data) noexcept {
    if (user_data == nullptr) return false;
    auto* cell = static_cast<WhisperParams::AbortCell*>(user_data);
    // An empty answer (no callback stored, the cell busy or poisoned) counts as false, so the run
    // goes on.
    return cell->try_call([] { base::fatal("the whisper abort callback failed"); }).value_or(false);
}

// The cells live on the heap, so the raw pointers stored in the record stay right when the
// parameter set is moved. The defaults must be assigned before the single fields, because that
// assignment replaces the whole record.
WhisperParams::WhisperParams(const WhisperSampling& sampling)
    : progress_(std::make_unique<ProgressCell>("progress")), abort_(std::make_unique<AbortCell>("abort")) {
    if (const auto* greedy = std::get_if<WhisperSamplingGreedy>(&sampling)) {
        params_ = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params_.greedy.best_of = greedy->best_of;
    } else {
        const auto& beam = std::get<WhisperSamplingBeamSearch>(sampling);
        params_ = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        params_.beam_search.beam_size = beam.beam_size;
        params_.beam_search.patience = beam.patience;
    }
    params_.progress_callback = &progress_trampoline;
    params_.progress_callback_user_data = progress_.get();
    params_.abort_callback = &abort_trampoline;
    params_.abort_callback_user_data = abort_.get();
}

// Without a value the record holds null, which makes the library detect the language itself.
void WhisperParams::set_language(std::optional<std::string_view> language) {
    if (!language) {
        language_.reset();
        params_.language = nullptr;
        return;
    }
    if (const auto nul = language->find('\0'); nul != std::string_view::npos) {
        base::fatal("Language contains null byte at index " + std::to_string(nul));
    }
    // The string object sits on the heap because a short string keeps its characters inside
    // itself, and moving it would change their address. Replacing it frees the old text, so the
    // record's pointer must be renewed right after.
    language_ = std::make_unique<std::string>(*language);
    params_.language = language_->c_str();
}

base::Status WhisperParams::set_progress_callback(ProgressCallback callback) {
    return progress_->set(std::move(callback));
}

base::Status WhisperParams::set_abort_callback(AbortCallback callback) { return abort_->set(std::move(callback)); }

// --- decoding state ------------------------------------------------------------------------

WhisperDecodingState::WhisperDecodingState(WhisperDecodingState&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), model_(std::move(other.model_)) {}

WhisperDecodingState& WhisperDecodingState::operator=(WhisperDecodingState&& other) noexcept {
    if (this != &other) {
        // Frees the current state while its own context is still held; taking over the other model
        // first could drop that context too early.
        release();
        state_ = std::exchange(other.state_, nullptr);
        model_ = std::move(other.model_);
    }
    return *this;
}

WhisperDecodingState::~WhisperDecodingState() { release(); }

// Can be called more than once: the exchange leaves null behind, so a state is freed only once.
void WhisperDecodingState::release() {
    // The state first: it must never outlive its context.
    if (state_ != nullptr) whisper_free_state(std::exchange(state_, nullptr));
    model_.reset();
}

// Takes the parameters by value, so the callbacks and the language live until the library returns
// and are destroyed with the call. A moved-from state holds no model and must not be run.
WhisperResult<void> WhisperDecodingState::run(WhisperParams params, std::span<const float> samples) {
    if (samples.empty()) return std::unexpected(WhisperError::of(WhisperError::Kind::NoSamples));
    // The library counts samples in a signed 32-bit integer (about 37 hours at 16 kHz);
    // a longer input is refused rather than cut short without a word.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(WhisperError::of(WhisperError::Kind::UnableToCalculateSpectrogram));
    }
    const int code = whisper_full_with_state(model_->ctx, state_, params.raw(), samples.data(),
                                             static_cast<int>(samples.size()));
    return map_run_code(code);
}

int WhisperDecodingState::n_segments() const { return whisper_full_n_segments_from_state(state_); }

// A wrong index stops the process here, whereas segment_text and token_text report it as an error.
int WhisperDecodingState::n_tokens(int segment) const {
    if (segment < 0 || segment >= n_segments()) base::fatal("segment index out of range");
    return whisper_full_n_tokens_from_state(state_, segment);
}

whisper_token_data WhisperDecodingState::token_data(int segment, int token) const {
    // n_tokens also checks the segment, so both indices are covered before the library reads its
    // arrays.
    if (token < 0 || token >= n_tokens(segment)) base::fatal("token index out of range");
    return whisper_full_get_token_data_from_state(state_, segment, token);
}

WhisperResult<std::string> WhisperDecodingState::segment_text(int segment) const {
    // owned_text turns null into the NullPointer error, so a bad index reads like a missing text.
    if (segment < 0 || segment >= n_segments()) return owned_text(nullptr);
    return owned_text(whisper_full_get_segment_text_from_state(state_, segment));
}

WhisperResult<std::string> WhisperDecodingState::token_text(int segment, int token) const {
    // The segment is checked before its tokens are counted. Calling n_tokens here would stop the
    // process for a bad segment instead of returning an error.
    if (segment < 0 || segment >= n_segments() || token < 0 ||
        token >= whisper_full_n_tokens_from_state(state_, segment)) {
        return owned_text(nullptr);
    }
    return owned_text(whisper_full_get_token_text_from_state(model_->ctx, state_, segment, token));
}

}  // namespace quenda::whisper
