#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_model.hpp>

#include <quenda/log/log.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

namespace {

std::int64_t as_dim(std::uint64_t v) { return static_cast<std::int64_t>(v); }

void log_facts(const NetworkSpec& spec) {
    for (const auto& fact : spec.inputs) {
        QLOG_TRACE(kLogTarget, "Input fact {}: [{}] (time axis {})", fact.name, fmt::join(fact.shape, ", "),
                   fact.time_axis);
    }
}

// One network in the set-up's order: load it, announce it, read the sizes its facts need,
// prepare the step graph, report it ready, then reduce its mask when asked.
template <class Facts>
base::Result<StepNetwork> build(std::span<const std::uint8_t> bytes, std::string_view network, std::string_view start,
                                std::string_view done, Facts facts,
                                std::optional<MaskReductionStep> reduction = std::nullopt) {
    if (auto loaded = StepNetwork::load(bytes, network); !loaded) return std::unexpected(std::move(loaded.error()));
    QLOG_TRACE(kLogTarget, "{}", start);
    base::Result<NetworkSpec> spec = facts();
    if (!spec) return std::unexpected(std::move(spec.error()));
    log_facts(*spec);
    auto step = StepNetwork::prepare(bytes, *spec);
    if (!step) return step;
    QLOG_DEBUG(kLogTarget, "{}", done);
    if (reduction) {
        if (auto st = step->reduce_mask(*reduction); !st) return std::unexpected(std::move(st.error()));
    }
    return step;
}

// Matches "a <= x <= b", where a NaN passes.
bool within(float x, float low, float high) { return !(x < low) && !(x > high); }

}  // namespace

void apply_deep_filter(const std::deque<Spectrum>& history, std::span<const float> coefs, std::size_t channels,
                       std::size_t nb_df, std::size_t df_order, std::size_t freq_bins, Spectrum& spectrum) {
    for (std::size_t c = 0; c < channels; ++c) {
        std::fill_n(spectrum.begin() + static_cast<std::ptrdiff_t>(c * freq_bins), nb_df, Complex{});
    }
    const std::size_t taps = std::min(df_order, history.size());
    for (std::size_t i = 0; i < taps; ++i) {
        const Spectrum& frame = history[i];
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < nb_df; ++f) {
                const std::size_t w = ((c * nb_df + f) * df_order + i) * 2;
                const Complex x = frame[c * freq_bins + f];
                const float wr = coefs[w];
                const float wi = coefs[w + 1];
                Complex& out = spectrum[c * freq_bins + f];
                out += Complex(x.real() * wr - x.imag() * wi, x.real() * wi + x.imag() * wr);
            }
        }
    }
}

DeepFilterModel::DeepFilterModel(StepNetwork encoder, StepNetwork erb_decoder, StepNetwork df_decoder,
                                 DeepFilterParams params, std::vector<DfSignalState> signal_states)
    : encoder_(std::move(encoder)),
      erb_decoder_(std::move(erb_decoder)),
      df_decoder_(std::move(df_decoder)),
      params_(std::move(params)),
      signal_states_(std::move(signal_states)) {}

base::Result<DeepFilterModel> DeepFilterModel::create(DeepFilterModelFiles files, const DeepFilterOptions& options) {
    const DeepFilterModelFiles owned = std::move(files);
    const IniDocument& config = owned.config;
    auto net_section = config_section(config, "deepfilternet");
    if (!net_section) return std::unexpected(std::move(net_section.error()));
    auto df_section = config_section(config, "df");
    if (!df_section) return std::unexpected(std::move(df_section.error()));
    const std::array<const IniDocument::Section*, 1> df{*df_section};
    const std::array<const IniDocument::Section*, 1> net{*net_section};
    const auto ch = static_cast<std::int64_t>(options.channels);

    auto encoder = build(owned.enc, "encoder", "Start init encoder.", "Init encoder", [&]() -> base::Result<NetworkSpec> {
        auto nb_erb = config_unsigned(df, "nb_erb");
        if (!nb_erb) return std::unexpected(std::move(nb_erb.error()));
        auto nb_df = config_unsigned(df, "nb_df");
        if (!nb_df) return std::unexpected(std::move(nb_df.error()));
        return NetworkSpec{"encoder",
                           {{"feat_erb", {ch, 1, 1, as_dim(*nb_erb)}, 2}, {"feat_spec", {ch, 2, 1, as_dim(*nb_df)}, 2}},
                           {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
    });
    if (!encoder) return std::unexpected(std::move(encoder.error()));

    auto erb_decoder = build(
        owned.erb_dec, "ERB decoder", "Start init ERB decoder.", "Init ERB decoder",
        [&]() -> base::Result<NetworkSpec> {
            auto nb_erb = config_unsigned(df, "nb_erb");
            if (!nb_erb) return std::unexpected(std::move(nb_erb.error()));
            auto conv_ch = config_unsigned(net, "conv_ch");
            if (!conv_ch) return std::unexpected(std::move(conv_ch.error()));
            const std::int64_t erb = as_dim(*nb_erb);
            const std::int64_t cc = as_dim(*conv_ch);
            return NetworkSpec{"ERB decoder",
                               {{"emb", {ch, 1, as_dim(*nb_erb * *conv_ch / 4)}, 1},
                                {"e3", {ch, cc, 1, erb / 4}, 2},
                                {"e2", {ch, cc, 1, erb / 4}, 2},
                                {"e1", {ch, cc, 1, erb / 2}, 2},
                                {"e0", {ch, cc, 1, erb}, 2}},
                               {}};
        },
        MaskReductionStep{options.mask_reduction, options.channels});
    if (!erb_decoder) return std::unexpected(std::move(erb_decoder.error()));

    auto df_decoder = build(owned.df_dec, "DF decoder", "Start init DF decoder.", "Init DF decoder",
                            [&]() -> base::Result<NetworkSpec> {
                                auto nb_erb = config_unsigned(df, "nb_erb");
                                if (!nb_erb) return std::unexpected(std::move(nb_erb.error()));
                                auto nb_df = config_unsigned(df, "nb_df");
                                if (!nb_df) return std::unexpected(std::move(nb_df.error()));
                                auto conv_ch = config_unsigned(net, "conv_ch");
                                if (!conv_ch) return std::unexpected(std::move(conv_ch.error()));
                                return NetworkSpec{"DF decoder",
                                                   {{"emb", {ch, 1, as_dim(*nb_erb * *conv_ch / 4)}, 1},
                                                    {"c0", {ch, as_dim(*conv_ch), 1, as_dim(*nb_df)}, 2}},
                                                   {"coefs"}};
                            });
    if (!df_decoder) return std::unexpected(std::move(df_decoder.error()));

    auto params = read_parameters(config, options);
    if (!params) return std::unexpected(std::move(params.error()));
    if (auto st = check_model_type(config, params->lookahead); !st) return std::unexpected(std::move(st.error()));
    // The signal state asserts this; from a model file it is a failed set-up, not a crash.
    if (params->fft_size < 2 * params->hop_size) {
        return base::fail("assertion failed: hop_size * 2 <= fft_size",
                          base::Error(fmt::format("hop_size {}, fft_size {}", params->hop_size, params->fft_size)));
    }

    std::vector<DfSignalState> states;
    states.emplace_back(params->sr, params->fft_size, params->hop_size, params->nb_erb, params->min_nb_erb_freqs);
    states.back().init_band_energy_mean();
    states.back().init_bin_magnitude_mean(params->nb_df);
    DeepFilterModel model(std::move(*encoder), std::move(*erb_decoder), std::move(*df_decoder), std::move(*params),
                          std::move(states));
    model.reset();
    return model;
}

void DeepFilterModel::reset() {
    const auto& p = params_;
    const std::size_t spectrum_size = p.channels * p.freq_bins;
    spec_history_.assign(p.conv_lookahead + p.df_order, Spectrum(spectrum_size));
    df_history_.assign(std::max(p.lookahead, p.df_order), Spectrum(spectrum_size));
    while (signal_states_.size() < p.channels) {
        signal_states_.emplace_back(p.sr, p.fft_size, p.hop_size, p.nb_erb, p.min_nb_erb_freqs);
        signal_states_.back().init_band_energy_mean();
        signal_states_.back().init_bin_magnitude_mean(p.nb_df);
    }
    spectrum_.assign(spectrum_size, Complex{});
    erb_input_.assign(p.channels * p.nb_erb, 0.0F);
    spec_input_.assign(p.channels * p.nb_df, Complex{});
    feat_spec_.assign(p.channels * 2 * p.nb_df, 0.0F);
    idle_frames_ = 0;
}

base::Result<float> DeepFilterModel::process_frame(std::span<const float> noisy, std::span<float> enhanced) {
    const auto& p = params_;
    const std::size_t hop = p.hop_size;
    const std::size_t bins = p.freq_bins;

    float peak = 0.0F;
    float energy = 0.0F;
    for (float x : noisy) {
        if (!std::isnan(x)) peak = std::max(peak, std::abs(x));
        energy += x * x;
    }
    const float power = energy / static_cast<float>(noisy.size());
    if (power < 1e-7F) {
        if (++idle_frames_ > 5) {
            std::fill(enhanced.begin(), enhanced.end(), 0.0F);
            return -15.0F;
        }
    } else {
        idle_frames_ = 0;
    }
    if (peak > 0.9999F) QLOG_WARN(kLogTarget, "Possible clipping detected ({:.3f}).", peak);

    if (!spec_history_.empty()) spec_history_.pop_front();
    if (!df_history_.empty()) df_history_.pop_front();
    for (std::size_t c = 0; c < p.channels; ++c) {
        signal_states_[c].analysis(noisy.subspan(c * hop, hop), std::span(spectrum_).subspan(c * bins, bins));
    }
    spec_history_.push_back(spectrum_);
    df_history_.push_back(spectrum_);

    if (p.attenuation_gain && *p.attenuation_gain == 1.0F) {
        std::copy(noisy.begin(), noisy.end(), enhanced.begin());
        return 35.0F;
    }

    for (std::size_t c = 0; c < p.channels; ++c) {
        const auto row = std::span<const Complex>(spectrum_).subspan(c * bins, bins);
        signal_states_[c].erb_features(row, p.norm_alpha, std::span(erb_input_).subspan(c * p.nb_erb, p.nb_erb));
        signal_states_[c].complex_features(row, p.norm_alpha, std::span(spec_input_).subspan(c * p.nb_df, p.nb_df));
        // [channels, 1, nb_df, 2] seen as [channels, 2, 1, nb_df].
        for (std::size_t f = 0; f < p.nb_df; ++f) {
            feat_spec_[(c * 2) * p.nb_df + f] = spec_input_[c * p.nb_df + f].real();
            feat_spec_[(c * 2 + 1) * p.nb_df + f] = spec_input_[c * p.nb_df + f].imag();
        }
    }

    const std::array<std::span<const float>, 2> encoder_inputs{erb_input_, feat_spec_};
    auto encoded = encoder_.run(encoder_inputs);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    const auto& e = *encoded;
    if (e.back().data.size() != 1) return base::fail("lsnr is not a single value");
    const float lsnr = e.back().data[0];

    const bool stage1 = within(lsnr, p.min_lsnr_db, p.stage1_max_lsnr_db);
    const bool stage2 = stage1 && !(lsnr > p.stage2_max_lsnr_db);
    QLOG_TRACE(kLogTarget, "Enhancing frame with lsnr {:5.1f} dB. Applying stage 1: {} and stage 2: {}.", lsnr, stage1,
               stage2);

    std::vector<float> gains;
    std::size_t gain_rows = 0;
    if (stage1) {
        const std::array<std::span<const float>, 5> inputs{e[4].data, e[3].data, e[2].data, e[1].data, e[0].data};
        auto decoded = erb_decoder_.run(inputs);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        Tensor& g = decoded->back();
        if (g.shape.size() < 3 || g.shape[1] != 1 || g.shape[2] != 1) {
            return base::fail(fmt::format("cannot remove axis 1 twice from the gains of shape [{}]", fmt::join(g.shape, ", ")));
        }
        gain_rows = static_cast<std::size_t>(g.shape[0]);
        gains = std::move(g.data);
    } else if (lsnr < p.min_lsnr_db) {
        gain_rows = p.channels;
        gains.assign(p.channels * p.nb_erb, 0.0F);
    }

    std::vector<float> coefs;
    if (stage2) {
        const std::array<std::span<const float>, 2> inputs{e[4].data, e[5].data};
        auto decoded = df_decoder_.run(inputs);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        coefs = std::move(decoded->back().data);
        if (coefs.size() != p.channels * p.nb_df * p.df_order * 2) {
            return base::fail(fmt::format("the coefficients hold {} values, which do not fit [{}, {}, {}, 2]",
                                          coefs.size(), p.channels, p.nb_df, p.df_order));
        }
    }

    Spectrum& target = spec_history_[p.df_order - 1];
    if (gain_rows > 0) {
        const std::size_t row_length = gains.size() / gain_rows;
        for (std::size_t c = 0; c < p.channels; ++c) {
            const std::size_t row = gain_rows < p.channels ? 0 : c;
            signal_states_[0].apply_band_gains(std::span(target).subspan(c * bins, bins),
                                               std::span<const float>(gains).subspan(row * row_length, row_length));
        }
        idle_frames_ = 0;
    } else {
        ++idle_frames_;
    }
    spectrum_ = target;
    if (!coefs.empty()) apply_deep_filter(df_history_, coefs, p.channels, p.nb_df, p.df_order, bins, spectrum_);

    // The frame lookahead hops before the newest; a queue with no room for it (lookahead not
    // below df_order) offers its oldest frame.
    const std::size_t history = std::max(p.lookahead, p.df_order);
    const Spectrum& reference = df_history_[history > p.lookahead ? history - p.lookahead - 1 : 0];
    if (stage1 && p.post_filter) apply_post_filter(reference, spectrum_, p.post_filter_factor);
    if (p.attenuation_gain) {
        const float g = *p.attenuation_gain;
        for (std::size_t i = 0; i < spectrum_.size(); ++i) spectrum_[i] = spectrum_[i] * (1.0F - g) + reference[i] * g;
    }
    Spectrum scratch = spectrum_;
    for (std::size_t c = 0; c < p.channels; ++c) {
        signal_states_[c].synthesis(std::span(scratch).subspan(c * bins, bins), enhanced.subspan(c * hop, hop));
    }
    return lsnr;
}

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
