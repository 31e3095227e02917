#pragma once

// Per-channel signal processing of the deep-filtering model: windowed short-time analysis and
// overlap-add synthesis, the ERB band layout, the two normalised feature extractors, band gains
// and the post filter. Single precision throughout.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct kiss_fftr_state;

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

using Complex = std::complex<float>;

// Widths (in bins) of the ERB bands, lowest first; they always sum to fft_size / 2 + 1.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t bands,
                                         std::size_t min_bins);

// The smoothing factor of a time constant, rounded to three decimals (more when three would
// give 1). Past ten decimals the largest float below 1 is returned.
float norm_alpha_from_tau(std::size_t hop_size, std::size_t sr, float tau);

// Scales the enhanced bins towards the noisy ones' magnitude ratio, in groups of four bins;
// the bins of a last incomplete group stay as they are.
void apply_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

class DfSignalState {
public:
    DfSignalState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
                  std::size_t min_nb_erb_freqs);
    // A copy plans its own transforms: a kissfft plan carries scratch space.
    DfSignalState(const DfSignalState& other);
    DfSignalState& operator=(const DfSignalState& other);
    DfSignalState(DfSignalState&&) noexcept;
    DfSignalState& operator=(DfSignalState&&) noexcept;
    ~DfSignalState();

    void init_band_energy_mean();
    void init_bin_magnitude_mean(std::size_t nb_df);

    // One hop of input into freq_bins values.
    void analysis(std::span<const float> input, std::span<Complex> spectrum);
    // One hop of output from freq_bins values (which are overwritten).
    void synthesis(std::span<Complex> spectrum, std::span<float> output);

    void erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> features);
    void complex_features(std::span<const Complex> spectrum, float alpha, std::span<Complex> features);
    void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains) const;

    std::size_t freq_bins() const { return freq_bins_; }
    std::size_t hop_size() const { return hop_size_; }
    std::size_t fft_size() const { return fft_size_; }
    std::span<const std::size_t> erb_widths() const { return erb_widths_; }
    std::span<const float> window() const { return window_; }
    std::span<const float> band_energy_mean() const { return band_energy_mean_; }
    std::span<const float> bin_magnitude_mean() const { return bin_magnitude_mean_; }

private:
    struct PlanDeleter {
        void operator()(kiss_fftr_state* plan) const;
    };
    using Plan = std::unique_ptr<kiss_fftr_state, PlanDeleter>;
    void make_plans();

    std::size_t sr_;
    std::size_t fft_size_;
    std::size_t hop_size_;
    std::size_t freq_bins_;
    float spectrum_scale_;
    std::vector<float> window_;
    std::vector<std::size_t> erb_widths_;
    std::vector<float> input_history_;
    std::vector<float> overlap_tail_;
    std::vector<float> frame_;
    std::vector<float> band_energy_mean_;
    std::vector<float> bin_magnitude_mean_;
    Plan forward_;
    Plan inverse_;
};

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
