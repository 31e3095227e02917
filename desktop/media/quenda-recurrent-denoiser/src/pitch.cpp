/*
 * Estimates the pitch period of the newest audio in the history, in full-rate samples. The signal
 * is halved in rate and whitened, searched coarsely at quarter rate, refined at half rate, and
 * then tested for a shorter period that fits nearly as well. The previous period and gain
 * influence that last test, so calls must follow stream order. Two member buffers are reused for
 * different data within a call, so the order of the stages matters.
 */
#include <quenda/recurrent_denoiser/pitch.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quenda::recurrent_denoiser {

namespace {

constexpr std::size_t kHalfMaxPeriod = kMaxPitchPeriod / 2;  // 384
constexpr std::size_t kHalfMinPeriod = kMinPitchPeriod / 2;  // 30
constexpr std::size_t kHalfFrame = 480;                      // the target at half rate

// Σ x[j]·y[j] with four interleaved partial sums.
float inner_product(const float* x, const float* y, std::size_t n) {
    // The grouping of partial sums affects float rounding, so changing it can alter results in the
    // last bits.
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += x[j] * y[j];
        s1 += x[j + 1] * y[j + 1];
        s2 += x[j + 2] * y[j + 2];
        s3 += x[j + 3] * y[j + 3];
    }
    for (; j < n; ++j) s0 += x[j] * y[j];
    return (s0 + s1) + (s2 + s3);
}

// The defaults are what the search returns when no correlation is positive, as in silence.
struct BestLags {
    std::size_t first = 0;
    std::size_t second = 1;
};

// The two lags whose correlation, normalised by the reference energy under the window, is
// largest. `y` must hold correlations.size() + window values.
BestLags find_best_lags(std::span<const float> correlations, const float* y, std::size_t window) {
    // Starting at 1 and clamping to 1 below keeps the energy positive for silent input.
    float syy = 1.0F;
    for (std::size_t j = 0; j < window; ++j) syy += y[j] * y[j];
    float best_num[2] = {-1.0F, -1.0F};
    float best_den[2] = {0.0F, 0.0F};
    BestLags best;
    for (std::size_t i = 0; i < correlations.size(); ++i) {
        // The score uses the square, so a negative correlation must be skipped or it would look
        // like a good match.
        if (correlations[i] > 0.0F) {
            const float num = correlations[i] * correlations[i];
            // Compares num / energy by cross-multiplying. Correlation 3 at energy 3 beats 4 at
            // energy 8, as 9 * 8 = 72 exceeds 16 * 3 = 48. The initial -1 over 0 lets the first
            // positive lag win, and ties keep the earlier lag.
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best.second = best.first;
                    best_num[0] = num;
                    best_den[0] = syy;
                    best.first = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best.second = i;
                }
            }
        }
        // Slides the energy window one sample on, even after the last lag; this is why y needs
        // correlations.size() + window values.
        syy += y[i + window] * y[i + window] - y[i] * y[i];
        syy = std::max(syy, 1.0F);
    }
    return best;
}

// The added 1 keeps the root at least 1, so silence gives 0 instead of a division by zero.
float pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.0F + xx * yy); }

// Chooses a step of -1, 0 or 1 from three neighbouring correlations. Values 0, 10, 8 give 1
// because 8 > 0.7 * 10; values 4, 10, 8 give 0.
int parabolic_offset(float lo, float mid, float hi) {
    if (hi - lo > 0.7F * (mid - lo)) return 1;
    if (lo - hi > 0.7F * (mid - hi)) return -1;
    return 0;
}

}  // namespace

// y must hold at least x.size() + out.size() - 1 values.
void cross_correlate(std::span<const float> x, std::span<const float> y, std::span<float> out) {
    const std::size_t n = x.size();
    const std::size_t m = out.size();
    std::size_t i = 0;
    // Four lags per pass over the target.
    for (; i + 4 <= m; i += 4) {
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        const float* yi = y.data() + i;
        for (std::size_t j = 0; j < n; ++j) {
            const float xj = x[j];
            s0 += xj * yi[j];
            s1 += xj * yi[j + 1];
            s2 += xj * yi[j + 2];
            s3 += xj * yi[j + 3];
        }
        out[i] = s0;
        out[i + 1] = s1;
        out[i + 2] = s2;
        out[i + 3] = s3;
    }
    for (; i < m; ++i) out[i] = inner_product(x.data(), y.data() + i, n);
}

std::size_t PitchAnalyser::analyse(std::span<const float, kPitchHistorySize> x) {
    auto& h = half_rate_;

    // Half-rate decimation.
    h[0] = 0.5F * (0.5F * x[1] + x[0]);
    // Weights of 1/4, 1/2, 1/4 smooth the signal before every second sample is dropped, which
    // limits aliasing. The first output above has no left neighbour.
    for (std::size_t i = 1; i < kHalfRateSize; ++i) h[i] = 0.5F * (0.5F * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);

    // Autocorrelation, lags 0 to 4.
    std::array<float, 5> ac{};
    for (std::size_t k = 0; k < ac.size(); ++k) ac[k] = inner_product(h.data(), h.data() + k, kHalfRateSize - k);
    ac[0] *= 1.0001F;  // noise floor
    for (std::size_t k = 1; k < ac.size(); ++k) {
        const float f = 0.008F * static_cast<float>(k);
        // Tapers higher lags slightly, by (0.008 * k) squared: about 0.1% at lag 4.
        ac[k] -= ac[k] * (f * f);
    }

    // Order-4 linear prediction (Levinson-Durbin).
    std::array<float, 4> lpc{};
    float error = ac[0];
    // Silence leaves all coefficients at zero and avoids dividing by a zero error.
    if (ac[0] != 0.0F) {
        for (std::size_t i = 0; i < 4; ++i) {
            float rr = 0.0F;
            for (std::size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
            rr += ac[i + 1];
            const float r = -rr / error;
            lpc[i] = r;
            // Updates the coefficients in mirrored pairs. Both old values are read first, which
            // also makes the middle element, paired with itself, come out right.
            for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
                const float a = lpc[j];
                const float b = lpc[i - 1 - j];
                lpc[j] = a + r * b;
                lpc[i - 1 - j] = b + r * a;
            }
            error -= r * r * error;
            // Once under 0.1% of the energy is unexplained, the remaining coefficients stay zero
            // and no tiny error becomes a divisor.
            if (error < 0.001F * ac[0]) break;
        }
    }
    float bandwidth = 1.0F;
    for (auto& c : lpc) {
        bandwidth *= 0.9F;
        c *= bandwidth;
    }

    // Five-tap whitening filter, from the unfiltered values, no memory between frames.
    const float num[5] = {lpc[0] + 0.8F, lpc[1] + 0.8F * lpc[0], lpc[2] + 0.8F * lpc[1], lpc[3] + 0.8F * lpc[2],
                          0.8F * lpc[3]};
    // The taps are the prediction-error filter multiplied by a first-order 1 + 0.8 term. mem holds
    // the last five inputs, saved before h is overwritten in place.
    float mem[5] = {0, 0, 0, 0, 0};
    for (auto& v : h) {
        const float in = v;
        v = in + num[0] * mem[0] + num[1] * mem[1] + num[2] * mem[2] + num[3] * mem[3] + num[4] * mem[4];
        mem[4] = mem[3];
        mem[3] = mem[2];
        mem[2] = mem[1];
        mem[1] = mem[0];
        mem[0] = in;
    }

    // Coarse search at quarter rate.
    const float* target = h.data() + (kHalfRateSize - kHalfFrame);  // h[384..863]
    for (std::size_t j = 0; j < quarter_target_.size(); ++j) quarter_target_[j] = target[2 * j];
    constexpr std::size_t kQuarterReference = 387;
    for (std::size_t j = 0; j < kQuarterReference; ++j) quarter_reference_[j] = h[2 * j];
    // Index i is an offset into the history, so a larger index means a shorter period: 768 - 4 * i
    // at full rate, or 768 down to 184. Shorter periods are reached only through the octave
    // correction.
    constexpr std::size_t kCoarseLags = 147;
    const std::span<float> coarse(lag_correlation_.data(), kCoarseLags);
    cross_correlate(quarter_target_, {quarter_reference_.data(), kQuarterReference}, coarse);
    const auto coarse_best = find_best_lags(coarse, quarter_reference_.data(), quarter_target_.size());

    // Fine search at half rate, near the two coarse candidates only.
    const auto near = [](std::size_t i, std::size_t lag) {
        // Coarse lag 10 admits half-rate lags 18 to 22.
        return std::abs(static_cast<long>(i) - 2 * static_cast<long>(lag)) <= 2;
    };
    for (std::size_t i = 0; i < kLagCount; ++i) {
        // Overwrites the coarse results, which are already consumed. Zero makes find_best_lags
        // ignore the lags that are not evaluated.
        lag_correlation_[i] = 0.0F;
        if (!near(i, coarse_best.first) && !near(i, coarse_best.second)) continue;
        lag_correlation_[i] = std::max(-1.0F, inner_product(target, h.data() + i, kHalfFrame));
    }
    const std::size_t b = find_best_lags(lag_correlation_, h.data(), kHalfFrame).first;
    int offset = 0;
    if (b > 0 && b < kLagCount - 1) {
        offset = parabolic_offset(lag_correlation_[b - 1], lag_correlation_[b], lag_correlation_[b + 1]);
    }
    // Turns the history offset into a half-rate period: b = 100 with offset -1 gives (768 - 200 -
    // 1) / 2 = 283.
    const long t0_signed = (static_cast<long>(kMaxPitchPeriod) - 2 * static_cast<long>(b) + offset) / 2;
    // The cap of 383 matters at the end, where lag best_t + 1 is read: 384 reaches exactly h[0].
    const std::size_t t0 = std::min<std::size_t>(static_cast<std::size_t>(t0_signed), kHalfMaxPeriod - 1);

    // Octave correction at half rate; x[-k] is target[-k].
    const float* xs = target;
    const float xx = inner_product(xs, xs, kHalfFrame);
    const float xy0 = inner_product(xs, xs - t0, kHalfFrame);
    // Takes over the coarse reference buffer. energy[k] is the energy of the target window moved k
    // samples back, updated by adding one older sample and dropping one newer.
    auto& energy = quarter_reference_;
    energy[0] = xx;
    float running = xx;
    for (std::size_t k = 1; k <= kHalfMaxPeriod; ++k) {
        const float older = xs[-static_cast<long>(k)];
        const float newer = xs[kHalfFrame - k];
        running = running + older * older - newer * newer;
        energy[k] = std::max(running, 0.0F);
    }
    const float g0 = pitch_gain(xy0, xx, energy[t0]);
    std::size_t best_t = t0;
    float best_g = g0;
    float best_xy = xy0;
    float best_yy = energy[t0];
    const long prev = static_cast<long>(last_period_ / 2);
    static constexpr std::size_t kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
    // Tries t0 / k, rounded, as the true period and requires support from a second multiple of it.
    // For t0 = 300 and k = 3, t1 is 100 and t1b is 200.
    for (std::size_t k = 2; k <= 15; ++k) {
        const std::size_t t1 = (2 * t0 + k) / (2 * k);
        // t1 does not grow with k, so no later candidate could qualify.
        if (t1 < kHalfMinPeriod) break;
        std::size_t t1b;
        if (k == 2) {
            // The usual second lag is 1.5 * t0; when that exceeds the 384 samples of available
            // past, t0 itself is used.
            t1b = t0 + t1 > kHalfMaxPeriod ? t0 : t0 + t1;
        } else {
            t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
        }
        const float xy1 =
            0.5F * (inner_product(xs, xs - t1, kHalfFrame) + inner_product(xs, xs - t1b, kHalfFrame));
        const float yy1 = 0.5F * (energy[t1] + energy[t1b]);
        const float g1 = pitch_gain(xy1, xx, yy1);
        const long distance = std::abs(static_cast<long>(t1) - prev);
        // Lowers the threshold for candidates close to the previous period, which favours a steady
        // pitch track.
        float cont = 0.0F;
        if (distance <= 1) {
            cont = last_gain_;
        } else if (distance == 2 && 5 * k * k < t0) {
            cont = 0.5F * last_gain_;
        }
        // Periods under 90 face a stricter bar. Otherwise, g0 = 0.8 and cont = 0.3 give 0.26,
        // raised to the floor of 0.3.
        const float thresh = t1 < 3 * kHalfMinPeriod ? std::max(0.4F, 0.85F * g0 - cont)
                                                     : std::max(0.3F, 0.7F * g0 - cont);
        if (g1 > thresh) {
            // The test is against g0, not best_g, so the last passing candidate wins even if an
            // earlier one had a higher gain.
            best_t = t1;
            best_g = g1;
            best_xy = xy1;
            best_yy = yy1;
        }
    }
    best_xy = std::max(best_xy, 0.0F);
    float pg = best_yy <= best_xy ? 1.0F : best_xy / (best_yy + 1.0F);

    float r[3];
    for (std::size_t k = 0; k < 3; ++k) r[k] = inner_product(xs, xs - (best_t + k - 1), kHalfFrame);
    const int fine_offset = parabolic_offset(r[0], r[1], r[2]);
    // Caps the gain at the normalised correlation; the negated test also replaces a NaN. In
    // silence pg is 1 at this point and drops to 0 here.
    if (!(pg <= best_g)) pg = best_g;

    // Back to full rate, with the offset restoring odd periods. best_t = 30 with offset -1 gives
    // 59, raised to the minimum of 60.
    const long period = std::max(2 * static_cast<long>(best_t) + fine_offset, static_cast<long>(kMinPitchPeriod));
    last_period_ = static_cast<std::size_t>(period);
    last_gain_ = pg;
    return last_period_;
}

}  // namespace quenda::recurrent_denoiser
