#include <quenda/audio_filter_noise_cancelling/deepfilternet/signal_state.hpp>

#include <quenda/base/fatal.hpp>

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

namespace {

constexpr float kErbScale = 9.265F;
constexpr float kErbFrequency = 24.7F * 9.265F;

float freq_to_erb(float hz) { return kErbScale * std::log1p(hz / kErbFrequency); }
float erb_to_freq(float erb) { return (std::exp(erb / kErbScale) - 1.0F) * kErbFrequency; }

// The band ramps divide by n - 1; a single entry holds the start value alone.
std::vector<float> ramp(std::size_t n, float start, float end) {
    std::vector<float> out(n, start);
    if (n < 2) return out;
    const float step = (end - start) / static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = start + static_cast<float>(i) * step;
    return out;
}

}  // namespace

std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t bands,
                                         std::size_t min_bins) {
    if (bands == 0) base::fatal("erb_band_widths needs at least one band");
    const std::size_t freq_bins = fft_size / 2 + 1;
    const float low = freq_to_erb(0.0F);
    const float high = freq_to_erb(static_cast<float>(sr / 2));
    const float step = (high - low) / static_cast<float>(bands);
    const float bin_width = static_cast<float>(sr) / static_cast<float>(fft_size);
    std::vector<std::size_t> widths(bands, 0);
    std::int64_t previous = 0;
    std::int64_t carry = 0;
    for (std::size_t i = 1; i <= bands; ++i) {
        const float f = erb_to_freq(low + static_cast<float>(i) * step);
        const float rounded = std::round(f / bin_width);
        const std::int64_t bin = rounded > 0.0F ? static_cast<std::int64_t>(rounded) : 0;
        const std::int64_t w = bin - previous + carry;
        previous = bin;
        if (w < static_cast<std::int64_t>(min_bins)) {
            widths[i - 1] = min_bins;
            carry = w - static_cast<std::int64_t>(min_bins);
        } else {
            widths[i - 1] = static_cast<std::size_t>(w);
            carry = 0;
        }
    }
    widths.back() += 1;
    std::int64_t sum = 0;
    for (auto w : widths) sum += static_cast<std::int64_t>(w);
    const std::int64_t excess = sum - static_cast<std::int64_t>(freq_bins);
    if (excess != 0) widths.back() = static_cast<std::size_t>(static_cast<std::int64_t>(widths.back()) - excess);
    return widths;
}

float norm_alpha_from_tau(std::size_t hop_size, std::size_t sr, float tau) {
    const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
    const float a = std::exp(-dt / tau);
    float scale = 1000.0F;
    for (int decimals = 3; decimals <= 10; ++decimals, scale *= 10.0F) {
        const float r = std::round(a * scale) / scale;
        if (r < 1.0F) return r;
    }
    return std::nextafter(1.0F, 0.0F);
}

void apply_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
    constexpr float kEps = 1e-12F;
    const float pi = std::numbers::pi_v<float>;
    const std::size_t n = std::min(noisy.size(), enhanced.size()) / 4 * 4;
    for (std::size_t i = 0; i < n; ++i) {
        float g = std::abs(enhanced[i]) / (std::abs(noisy[i]) + kEps);
        if (std::isnan(g) || g > 1.0F) g = 1.0F;
        g = std::max(g, kEps);
        const float g_sin = g * std::sin(g * pi / 2.0F);
        const float ratio = g / g_sin;
        const float gain = (1.0F + beta) / (1.0F + beta * ratio * ratio);
        enhanced[i] *= gain;
    }
}

void DfSignalState::PlanDeleter::operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }

DfSignalState::DfSignalState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
                             std::size_t min_nb_erb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size), freq_bins_(fft_size / 2 + 1) {
    if (hop_size * 2 > fft_size) base::fatal("assertion failed: hop_size * 2 <= fft_size");
    spectrum_scale_ = 1.0F / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
    window_.resize(fft_size);
    const double half = static_cast<double>(fft_size / 2);
    for (std::size_t i = 0; i < fft_size; ++i) {
        const double s = std::sin((static_cast<double>(i) + 0.5) * (std::numbers::pi / 2.0) / half);
        window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
    }
    erb_widths_ = erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs);
    input_history_.assign(fft_size - hop_size, 0.0F);
    overlap_tail_.assign(fft_size - hop_size, 0.0F);
    frame_.assign(fft_size, 0.0F);
    make_plans();
}

DfSignalState::DfSignalState(const DfSignalState& other)
    : sr_(other.sr_),
      fft_size_(other.fft_size_),
      hop_size_(other.hop_size_),
      freq_bins_(other.freq_bins_),
      spectrum_scale_(other.spectrum_scale_),
      window_(other.window_),
      erb_widths_(other.erb_widths_),
      input_history_(other.input_history_),
      overlap_tail_(other.overlap_tail_),
      frame_(other.frame_),
      band_energy_mean_(other.band_energy_mean_),
      bin_magnitude_mean_(other.bin_magnitude_mean_) {
    make_plans();
}

DfSignalState& DfSignalState::operator=(const DfSignalState& other) {
    if (this != &other) *this = DfSignalState(other);
    return *this;
}

DfSignalState::DfSignalState(DfSignalState&&) noexcept = default;
DfSignalState& DfSignalState::operator=(DfSignalState&&) noexcept = default;
DfSignalState::~DfSignalState() = default;

void DfSignalState::make_plans() {
    forward_.reset(kiss_fftr_alloc(static_cast<int>(fft_size_), 0, nullptr, nullptr));
    inverse_.reset(kiss_fftr_alloc(static_cast<int>(fft_size_), 1, nullptr, nullptr));
    if (!forward_ || !inverse_) base::fatal("FFT plan could not be made");
}

void DfSignalState::init_band_energy_mean() { band_energy_mean_ = ramp(erb_widths_.size(), -60.0F, -90.0F); }

void DfSignalState::init_bin_magnitude_mean(std::size_t nb_df) { bin_magnitude_mean_ = ramp(nb_df, 0.001F, 0.0001F); }

void DfSignalState::analysis(std::span<const float> input, std::span<Complex> spectrum) {
    const std::size_t k = fft_size_ - hop_size_;
    const std::size_t n = std::min(hop_size_, input.size());
    for (std::size_t j = 0; j < k; ++j) frame_[j] = input_history_[j] * window_[j];
    for (std::size_t j = 0; j < hop_size_; ++j) frame_[k + j] = j < n ? input[j] * window_[k + j] : 0.0F;
    std::rotate(input_history_.begin(), input_history_.begin() + static_cast<std::ptrdiff_t>(hop_size_ % k),
                input_history_.end());
    std::copy_n(input.begin(), n, input_history_.begin() + static_cast<std::ptrdiff_t>(k - hop_size_));
    if (spectrum.size() < freq_bins_) base::fatal("FFT forward failed");
    kiss_fftr(forward_.get(), frame_.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
    for (std::size_t i = 0; i < freq_bins_; ++i) spectrum[i] *= spectrum_scale_;
}

void DfSignalState::synthesis(std::span<Complex> spectrum, std::span<float> output) {
    const std::size_t k = fft_size_ - hop_size_;
    if (spectrum.size() < freq_bins_) base::fatal("Error during fft_inverse: spectrum is too short");
    // The edge bins of a real signal have no imaginary part; whatever is there is ignored.
    spectrum[0].imag(0.0F);
    spectrum[freq_bins_ - 1].imag(0.0F);
    kiss_fftri(inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()), frame_.data());
    for (std::size_t j = 0; j < fft_size_; ++j) frame_[j] *= window_[j];
    const std::size_t n = std::min({hop_size_, output.size(), k});
    for (std::size_t j = 0; j < n; ++j) output[j] = frame_[j] + overlap_tail_[j];
    std::rotate(overlap_tail_.begin(), overlap_tail_.begin() + static_cast<std::ptrdiff_t>(hop_size_ % k),
                overlap_tail_.end());
    for (std::size_t j = 0; j < k - hop_size_; ++j) overlap_tail_[j] += frame_[hop_size_ + j];
    for (std::size_t j = 0; j < hop_size_; ++j) overlap_tail_[k - hop_size_ + j] = frame_[k + j];
}

void DfSignalState::erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> features) {
    std::fill(features.begin(), features.end(), 0.0F);
    std::size_t bin = 0;
    const std::size_t bands = std::min(features.size(), erb_widths_.size());
    for (std::size_t i = 0; i < bands; ++i) {
        const std::size_t width = erb_widths_[i];
        if (bin + width > spectrum.size()) base::fatal("ERB band runs past the end of the spectrum");
        const float k = 1.0F / static_cast<float>(width);
        for (std::size_t j = 0; j < width; ++j, ++bin) features[i] += std::norm(spectrum[bin]) * k;
    }
    for (auto& f : features) f = 10.0F * std::log10(f + 1e-10F);
    const std::size_t normed = std::min(features.size(), band_energy_mean_.size());
    for (std::size_t i = 0; i < normed; ++i) {
        const float s = band_energy_mean_[i] * alpha + features[i] * (1.0F - alpha);
        band_energy_mean_[i] = s;
        features[i] = (features[i] - s) / 40.0F;
    }
}

void DfSignalState::complex_features(std::span<const Complex> spectrum, float alpha, std::span<Complex> features) {
    const std::size_t nb_df = features.size();
    if (spectrum.size() < nb_df) base::fatal("spectrum is shorter than the complex features");
    std::copy_n(spectrum.begin(), nb_df, features.begin());
    const std::size_t normed = std::min(nb_df, bin_magnitude_mean_.size());
    for (std::size_t j = 0; j < normed; ++j) {
        const float m = std::hypot(features[j].real(), features[j].imag());
        const float s = bin_magnitude_mean_[j] * alpha + m * (1.0F - alpha);
        bin_magnitude_mean_[j] = s;
        features[j] /= std::sqrt(s);
    }
}

void DfSignalState::apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains) const {
    std::size_t bin = 0;
    const std::size_t bands = std::min(gains.size(), erb_widths_.size());
    for (std::size_t i = 0; i < bands; ++i) {
        for (std::size_t j = 0; j < erb_widths_[i] && bin < spectrum.size(); ++j, ++bin) spectrum[bin] *= gains[i];
    }
}

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
