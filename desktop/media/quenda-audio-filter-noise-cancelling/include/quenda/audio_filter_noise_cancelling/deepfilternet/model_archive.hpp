#pragma once

// The deep-filtering model as it ships: a gzip tar archive with three ONNX networks, the
// configuration "config.ini" and an id text, and the parameters the configuration gives.

#include <quenda/audio_filter_noise_cancelling/deepfilternet/ini_document.hpp>
#include <quenda/base/error.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

inline constexpr std::string_view kLogTarget = "quenda_audio_filter_noise_cancelling::deepfilternet";

struct DeepFilterModelFiles {
    IniDocument config;
    std::vector<std::uint8_t> enc;
    std::vector<std::uint8_t> erb_dec;
    std::vector<std::uint8_t> df_dec;
};

// Reads the archive from memory in one pass; a missing entry is not an error here.
base::Result<DeepFilterModelFiles> read_model_archive(std::span<const std::uint8_t> bytes);

enum class MaskReduction { None = 0, Max = 1, Mean = 2 };

struct DeepFilterOptions {
    std::size_t channels = 1;
    float post_filter_factor = 0.02F;
    float attenuation_limit_db = 100.0F;
    float min_lsnr_db = -10.0F;
    float stage1_max_lsnr_db = 30.0F;
    float stage2_max_lsnr_db = 20.0F;
    MaskReduction mask_reduction = MaskReduction::Mean;
    bool post_filter = false;
};

struct DeepFilterParams {
    std::uint64_t sr = 0;
    std::uint64_t hop_size = 0;
    std::uint64_t fft_size = 0;
    std::uint64_t min_nb_erb_freqs = 0;
    std::uint64_t nb_erb = 0;
    std::uint64_t nb_df = 0;
    std::uint64_t df_order = 0;
    std::uint64_t conv_lookahead = 0;
    std::uint64_t df_lookahead = 0;
    std::uint64_t lookahead = 0;
    std::uint64_t freq_bins = 0;
    float norm_alpha = 0.0F;
    std::optional<float> attenuation_gain;
    std::size_t channels = 1;
    bool post_filter = false;
    float post_filter_factor = 0.0F;
    float min_lsnr_db = 0.0F;
    float stage1_max_lsnr_db = 0.0F;
    float stage2_max_lsnr_db = 0.0F;
    MaskReduction mask_reduction = MaskReduction::Mean;
};

// A required section of the configuration.
base::Result<const IniDocument::Section*> config_section(const IniDocument& config, std::string_view name);
// An unsigned decimal value ("+" allowed), looked up in the first section that has the key.
base::Result<std::uint64_t> config_unsigned(std::span<const IniDocument::Section* const> sections,
                                            std::string_view key);

// The sizes, lookahead and normalisation factor of the configuration, then the attenuation
// gain of the options (with its log line).
base::Result<DeepFilterParams> read_parameters(const IniDocument& config, const DeepFilterOptions& options);

// The linear gain of an attenuation limit in dB; none at 100 dB or more.
std::optional<float> attenuation_gain(float attenuation_limit_db);

// Only "deepfilternet3" models are accepted.
base::Status check_model_type(const IniDocument& config, std::uint64_t lookahead);

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
