/*
 * Turns the newest 960 samples of the history, and the 960 samples one pitch period earlier, into
 * spectra, 22-band energies and the network's features, then turns a processed spectrum back into
 * samples. FrameAnalyser carries the state between steps: compute_features must run first, because
 * apply_pitch_filter mixes the two spectra and reads the band arrays it leaves behind, and
 * synthesise_frame consumes whatever the current spectrum then holds. The cepstrum ring and the
 * overlap half persist from frame to frame, while scratch is overwritten by each transform step.
 */
#include <quenda/recurrent_denoiser/analysis.hpp>

#include <quenda/base/fatal.hpp>

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace quenda::recurrent_denoiser {

namespace {

struct PlanDeleter {
    void operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }
};
using Plan = std::unique_ptr<kiss_fftr_state, PlanDeleter>;

// Plans are made once per thread and reused; kissfft plans are not safe to share while in use.
struct ThreadPlans {
    // With no memory passed in, kissfft allocates the plan on the heap, so PlanDeleter has to
    // release it; the second argument selects forward (0) or inverse (1).
    Plan forward{kiss_fftr_alloc(static_cast<int>(kWindowLength), 0, nullptr, nullptr)};
    Plan inverse{kiss_fftr_alloc(static_cast<int>(kWindowLength), 1, nullptr, nullptr)};
    // Shared by both directions, so a result must be copied out before the same thread's next
    // transform.
    std::array<kiss_fft_cpx, kBinCount> bins{};
};

ThreadPlans& plans() {
    thread_local ThreadPlans p;
    if (!p.forward || !p.inverse) base::fatal("Failed to create the FFT plans");
    return p;
}

}  // namespace

const AnalysisTables& AnalysisTables::get() {
    static const AnalysisTables tables = [] {
        AnalysisTables t;
        for (std::size_t i = 0; i < kFrameSize; ++i) {
            const double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) / kFrameSize);
            // This shape is power complementary: the squares of window[i] and window[i + 480] add
            // up to 1, which lets synthesise_frame window a second time and still overlap-add to
            // unit gain.
            const auto w = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
            t.window[i] = w;
            t.window[kWindowLength - 1 - i] = w;
        }
        for (std::size_t i = 0; i < kBandCount; ++i) {
            for (std::size_t k = 0; k < kBandCount; ++k) {
                auto v = static_cast<float>(std::cos((static_cast<double>(i) + 0.5) * static_cast<double>(k) *
                                                     std::numbers::pi / kBandCount));
                // Scaling the constant column by 1/√2, together with the factor √(2/22) in
                // band_dct, makes the transform orthonormal.
                if (k == 0) v *= 0.70710677F;
                t.dct_table[i * kBandCount + k] = v;
            }
        }
        float sum = 0.0F;
        for (float w : t.window) sum += w * w;
        // The squares sum to 480, so this is 1/480 up to rounding.
        t.window_norm = 1.0F / sum;
        return t;
    }();
    return tables;
}

namespace {

// Calls visit(band, bin, frac) for every bin below 400: the band whose peak is at or below the
// bin, and how far the bin lies towards the next band's peak (0 to 1).
template <class Visit>
void for_each_band_bin(Visit&& visit) {
    for (std::size_t i = 0; i + 1 < kBandCount; ++i) {
        const std::size_t start = 4 * kBandEdges[i];
        const std::size_t size = 4 * (kBandEdges[i + 1] - kBandEdges[i]);
        // Bands 8 and 9 have edges 8 and 10, so start is 32 and size is 8; bin 34 gets frac 0.25
        // and counts 0.75 towards band 8 and 0.25 towards band 9.
        for (std::size_t j = 0; j < size; ++j) visit(i, start + j, static_cast<float>(j) / static_cast<float>(size));
    }
}

}  // namespace

// Passing the same spectrum twice gives band energies. Both spans need at least 400 bins.
void band_correlation(std::span<float, kBandCount> out, std::span<const Complex> a, std::span<const Complex> b) {
    std::fill(out.begin(), out.end(), 0.0F);
    for_each_band_bin([&](std::size_t band, std::size_t bin, float frac) {
        const float t = a[bin].re * b[bin].re + a[bin].im * b[bin].im;
        out[band] += (1.0F - frac) * t;
        out[band + 1] += frac * t;
    });
    // The edge bands have only one slope.
    out[0] *= 2.0F;
    out[kBandCount - 1] *= 2.0F;
}

void interpolate_band_gains(std::span<float, kBinCount> out, std::span<const float, kBandCount> bands) {
    // Bins from 400 up are not visited below, so they keep a gain of zero.
    std::fill(out.begin(), out.end(), 0.0F);
    for_each_band_bin([&](std::size_t band, std::size_t bin, float frac) {
        out[bin] = (1.0F - frac) * bands[band] + frac * bands[band + 1];
    });
}

void band_dct(std::span<float> out, std::span<const float, kBandCount> input) {
    const auto& table = AnalysisTables::get().dct_table;
    for (std::size_t k = 0; k < kBandCount; ++k) {
        float sum = 0.0F;
        for (std::size_t i = 0; i < kBandCount; ++i) sum += input[i] * table[i * kBandCount + k];
        out[k] = static_cast<float>(static_cast<double>(sum) * 0.30151134457776363);
    }
}

void forward_transform(std::span<const float, kWindowLength> input, std::span<Complex, kBinCount> output) {
    auto& p = plans();
    kiss_fftr(p.forward.get(), input.data(), p.bins.data());
    for (std::size_t k = 0; k < kBinCount; ++k) output[k] = {p.bins[k].r, p.bins[k].i};
}

void inverse_transform(std::span<const Complex, kBinCount> input, std::span<float, kWindowLength> output) {
    auto& p = plans();
    for (std::size_t k = 0; k < kBinCount; ++k) p.bins[k] = {input[k].re, input[k].im};
    kiss_fftri(p.inverse.get(), p.bins.data(), output.data());
}

// Reads 960 samples from `start`, which therefore must not exceed 768.
void FrameAnalyser::transform_segment(std::size_t start, HalfSpectrum& out) {
    const auto& tables = AnalysisTables::get();
    for (std::size_t i = 0; i < kWindowLength; ++i) scratch[i] = history[start + i] * tables.window[i];
    forward_transform(scratch, out.bins);
    for (auto& bin : out.bins) {
        bin.re *= tables.window_norm;
        bin.im *= tables.window_norm;
    }
    out.source_length = kWindowLength;
}

bool FrameAnalyser::compute_features() {
    constexpr std::size_t kWindowStart = kPitchHistorySize - kWindowLength;  // 768
    transform_segment(kWindowStart, spectrum);
    band_correlation(band_energy, spectrum.bins, spectrum.bins);

    const std::size_t period = pitch.analyse(history);
    // The subtraction below is unsigned and would wrap; a period of 768 is the limit and starts
    // the segment at 0.
    if (period > kWindowStart) base::fatal("pitch period beyond the history");
    transform_segment(kWindowStart - period, pitch_spectrum);
    band_correlation(pitch_band_energy, pitch_spectrum.bins, pitch_spectrum.bins);
    band_correlation(pitch_correlation, spectrum.bins, pitch_spectrum.bins);
    for (std::size_t i = 0; i < kBandCount; ++i) {
        // Normalises by both energies, giving a value between -1 and 1 up to rounding; the small
        // constant avoids dividing zero by zero in an empty band.
        pitch_correlation[i] = pitch_correlation[i] / std::sqrt(0.001F + band_energy[i] * pitch_band_energy[i]);
    }

    std::array<float, kBandCount> tmp{};
    band_dct(tmp, pitch_correlation);
    constexpr std::size_t kPitchFeatures = kBandCount + 2 * kDeltaCoefficients;  // 34
    for (std::size_t i = 0; i < kDeltaCoefficients; ++i) features[kPitchFeatures + i] = tmp[i];
    features[kPitchFeatures] -= 1.3F;
    features[kPitchFeatures + 1] -= 0.9F;
    // Centres and scales the period: 60 gives -2.4, 300 gives 0 and 768 gives 4.68.
    features[kPitchFeatures + kDeltaCoefficients] = 0.01F * (static_cast<float>(period) - 300.0F);

    // Log band energies, floored relative to the loudest band so far and to the previous band.
    std::array<float, kBandCount> log_energy{};
    float log_max = -2.0F;
    float follow = -2.0F;
    float total = 0.0F;
    for (std::size_t i = 0; i < kBandCount; ++i) {
        float l = std::log10(0.01F + band_energy[i]);
        // After a band at 3.0, an empty band (log -2) is raised to max(-4, 1.5) = 1.5, and a
        // further empty one to 0.
        l = std::fmax(log_max - 7.0F, std::fmax(follow - 1.5F, l));
        log_max = std::fmax(log_max, l);
        follow = l;
        log_energy[i] = l;
        total += band_energy[i];
    }
    // A silent frame also clears the pitch features set above and leaves the cepstrum ring
    // untouched, but the spectra, band arrays and pitch state have already moved on.
    if (total < 0.04F) {
        features.fill(0.0F);
        return true;
    }

    // Cepstrum and its short-term dynamics.
    band_dct(features, log_energy);
    // band_dct wrote only the first 22 places, so the pitch features from 34 on are still intact.
    features[0] -= 12.0F;
    features[1] -= 4.0F;
    const std::size_t n = cepstrum_index;
    if (n >= kCepstrumHistory) base::fatal("cepstrum ring index out of range");
    float* c0 = cepstrum_history.data() + n * kBandCount;
    // The plain cepstrum must be saved before the loop below replaces its first six coefficients
    // with three-frame sums.
    std::copy_n(features.begin(), kBandCount, c0);
    // Adding the ring size keeps the unsigned index from wrapping: at n = 0 the two previous
    // frames are in slots 7 and 6.
    const float* c1 = cepstrum_history.data() + ((n + kCepstrumHistory - 1) % kCepstrumHistory) * kBandCount;
    const float* c2 = cepstrum_history.data() + ((n + kCepstrumHistory - 2) % kCepstrumHistory) * kBandCount;
    for (std::size_t k = 0; k < kDeltaCoefficients; ++k) {
        features[k] = c0[k] + c1[k] + c2[k];
        features[kBandCount + k] = c0[k] - c2[k];
        features[kBandCount + kDeltaCoefficients + k] = c0[k] - 2.0F * c1[k] + c2[k];
    }
    cepstrum_index = n + 1 == kCepstrumHistory ? 0 : n + 1;

    // Spectral variability: how far each remembered cepstrum is from its nearest neighbour.
    float variability = 0.0F;
    for (std::size_t i = 0; i < kCepstrumHistory; ++i) {
        float nearest = 1e15F;
        for (std::size_t j = 0; j < kCepstrumHistory; ++j) {
            if (i == j) continue;
            float distance = 0.0F;
            for (std::size_t k = 0; k < kBandCount; ++k) {
                const float d = cepstrum_history[i * kBandCount + k] - cepstrum_history[j * kBandCount + k];
                distance += d * d;
            }
            nearest = std::fmin(nearest, distance);
        }
        variability += nearest;
    }
    // The factor averages over the eight slots; if each cepstrum has an identical twin, the
    // feature is -2.1.
    features[kFeatureCount - 1] = variability * 0.125F - 2.1F;
    return false;
}

// Adds the pitch spectrum to the current one, band by band, then restores the band energies. The
// gains only set how much is added; they are not applied to the spectrum here.
void FrameAnalyser::apply_pitch_filter(std::span<const float, kBandCount> gains) {
    const auto& ex = band_energy;
    const auto& ep = pitch_band_energy;
    const auto& exp = pitch_correlation;
    std::array<float, kBandCount> r{};
    for (std::size_t i = 0; i < kBandCount; ++i) {
        float v;
        if (gains[i] < exp[i]) {
            v = 1.0F;
        } else {
            const float g2 = gains[i] * gains[i];
            const float e2 = exp[i] * exp[i];
            // A gain of 0.8 with correlation 0.6 gives 0.36 · 0.36 / 0.4106, about 0.32; a gain of
            // 1 gives 0, so nothing is added.
            v = e2 * (1.0F - g2) / (0.001F + g2 * (1.0F - e2));
        }
        // Clamped to [0, 1]; a NaN stays a NaN.
        if (v > 1.0F) v = 1.0F;
        if (v < 0.0F) v = 0.0F;
        // The second root brings the pitch spectrum to the current band's level before it is mixed
        // in.
        r[i] = std::sqrt(v) * std::sqrt(ex[i] / (ep[i] + 1e-8F));
    }
    std::array<float, kBinCount> per_bin{};
    interpolate_band_gains(per_bin, r);
    for (std::size_t k = 0; k < kBinCount; ++k) {
        spectrum.bins[k].re += per_bin[k] * pitch_spectrum.bins[k].re;
        spectrum.bins[k].im += per_bin[k] * pitch_spectrum.bins[k].im;
    }
    std::array<float, kBandCount> new_energy{};
    band_correlation(new_energy, spectrum.bins, spectrum.bins);
    std::array<float, kBandCount> norm{};
    // Compares with the energy from before mixing: a band whose energy grew fourfold is scaled by
    // about 0.5.
    for (std::size_t i = 0; i < kBandCount; ++i) norm[i] = std::sqrt(ex[i] / (new_energy[i] + 1e-8F));
    interpolate_band_gains(per_bin, norm);
    for (std::size_t k = 0; k < kBinCount; ++k) {
        // Bins from 400 up have a zero factor, so this step also silences them.
        spectrum.bins[k].re *= per_bin[k];
        spectrum.bins[k].im *= per_bin[k];
    }
}

void FrameAnalyser::synthesise_frame(std::span<float> output) {
    if (spectrum.source_length != kWindowLength) base::fatal("spectrum of the wrong length");
    if (output.size() < kFrameSize) base::fatal("synthesis output shorter than a frame");
    const auto& window = AnalysisTables::get().window;
    inverse_transform(spectrum.bins, scratch);
    // The unnormalised round trip gains 960 and the analysis scaled by 1/480, so 0.5 brings the
    // level back to one.
    for (std::size_t i = 0; i < kWindowLength; ++i) scratch[i] = scratch[i] * 0.5F * window[i];
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        // The first half completes the tail kept from the previous call; the second half waits in
        // overlap for the next one, so calls must follow stream order.
        output[i] = scratch[i] + overlap[i];
        overlap[i] = scratch[kFrameSize + i];
    }
}

}  // namespace quenda::recurrent_denoiser
