#pragma once

// The deep-filtering model: three step networks (encoder, ERB decoder, DF decoder), the
// parameters of its configuration, per-channel signal states and the spectra it keeps between
// hops. A copy is a deep copy that shares only the prepared sessions, so two filters never
// write the same data.

#include <quenda/audio_filter_noise_cancelling/deepfilternet/model_archive.hpp>
#include <quenda/audio_filter_noise_cancelling/deepfilternet/signal_state.hpp>
#include <quenda/audio_filter_noise_cancelling/deepfilternet/step_network.hpp>
#include <quenda/base/error.hpp>

#include <deque>
#include <span>
#include <vector>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

using Spectrum = std::vector<Complex>;  // channels × freq_bins

// The deep filter over the oldest df_order entries of the history, into the lowest nb_df bins.
void apply_deep_filter(const std::deque<Spectrum>& history, std::span<const float> coefs, std::size_t channels,
                       std::size_t nb_df, std::size_t df_order, std::size_t freq_bins, Spectrum& spectrum);

class DeepFilterModel {
public:
    // Consumes the files: their bytes and configuration are dropped whatever the outcome.
    static base::Result<DeepFilterModel> create(DeepFilterModelFiles files, const DeepFilterOptions& options);

    // One hop per channel (rows of hop_size samples, channel after channel) into the same
    // shape; returns the local SNR estimate in dB.
    base::Result<float> process_frame(std::span<const float> noisy, std::span<float> enhanced);

    const DeepFilterParams& params() const { return params_; }
    const StepNetwork& erb_decoder() const { return erb_decoder_; }
    std::size_t idle_frames() const { return idle_frames_; }
    // Samples between an input sample and its enhanced output.
    std::size_t delay() const {
        return static_cast<std::size_t>(params_.fft_size - params_.hop_size + params_.conv_lookahead * params_.hop_size);
    }

private:
    DeepFilterModel(StepNetwork encoder, StepNetwork erb_decoder, StepNetwork df_decoder, DeepFilterParams params,
                    std::vector<DfSignalState> signal_states);
    void reset();

    StepNetwork encoder_;
    StepNetwork erb_decoder_;
    StepNetwork df_decoder_;
    DeepFilterParams params_;
    std::vector<DfSignalState> signal_states_;
    Spectrum spectrum_;
    std::vector<float> erb_input_;
    std::vector<Complex> spec_input_;
    std::vector<float> feat_spec_;
    std::deque<Spectrum> spec_history_;
    std::deque<Spectrum> df_history_;
    std::size_t idle_frames_ = 0;
};

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
