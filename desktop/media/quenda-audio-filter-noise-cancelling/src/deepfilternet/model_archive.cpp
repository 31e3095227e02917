#include <quenda/audio_filter_noise_cancelling/deepfilternet/model_archive.hpp>
#include <quenda/audio_filter_noise_cancelling/deepfilternet/signal_state.hpp>

#include <quenda/base/parse_int.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

base::Error archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return base::Error(text != nullptr ? text : "unknown archive error");
}

// The last path component, with both separators, ignoring "." and empty components.
std::string_view last_component(std::string_view path) {
    while (!path.empty()) {
        const auto sep = path.find_last_of("/\\");
        const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
        if (!last.empty() && last != ".") return last;
        if (sep == std::string_view::npos) break;
        path = path.substr(0, sep);
    }
    return {};
}

base::Result<std::string> read_entry(archive* a) {
    std::string out;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        const la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
        if (n < 0) return base::fail(archive_error(a));
        if (n == 0) return out;
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

enum class Entry { Encoder, ErbDecoder, DfDecoder, Config, Version, Other };

Entry classify(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, Entry>, 5> kNames{{
        {"enc.onnx", Entry::Encoder},
        {"erb_dec.onnx", Entry::ErbDecoder},
        {"df_dec.onnx", Entry::DfDecoder},
        {"config.ini", Entry::Config},
        {"version.txt", Entry::Version},
    }};
    const std::string_view last = last_component(path);
    for (const auto& [name, kind] : kNames) {
        if (last == name) return kind;
    }
    return Entry::Other;
}

std::vector<std::uint8_t>* network_buffer(DeepFilterModelFiles& files, Entry kind) {
    switch (kind) {
        case Entry::Encoder: return &files.enc;
        case Entry::ErbDecoder: return &files.erb_dec;
        case Entry::DfDecoder: return &files.df_dec;
        default: return nullptr;
    }
}

base::Result<float> parse_float(std::string_view text) {
    float value = 0.0F;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return base::fail(fmt::format("invalid float literal \"{}\"", text));
    }
    return value;
}

const std::string* find_key(const IniDocument::Section& section, std::string_view key) {
    const auto it = section.find(key);
    return it == section.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<DeepFilterModelFiles> read_model_archive(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
        return base::fail("Could not extract models from tar file.",
                          a ? archive_error(a.get()) : base::Error("out of memory"));
    }
    // libarchive reads the start of the stream on opening: a stream it cannot even start is a
    // first entry that cannot be read.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return base::fail("Could not open model tar entry.", archive_error(a.get()));
    }
    DeepFilterModelFiles files;
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_FATAL || status == ARCHIVE_FAILED || status == ARCHIVE_RETRY) {
            return base::fail("Could not open model tar entry.", archive_error(a.get()));
        }
        if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return base::fail("Could not open model tar entry.", base::Error("the model archive is not gzip-compressed"));
        }
        first = false;
        if (status == ARCHIVE_EOF) break;

        const char* raw_path = archive_entry_pathname_utf8(entry);
        if (raw_path == nullptr) raw_path = archive_entry_pathname(entry);
        if (raw_path == nullptr || !base::is_valid_utf8(raw_path)) {
            return base::fail("Could not open model tar entry.", base::Error("the entry path is not UTF-8"));
        }
        const std::string_view path = raw_path;
        const Entry kind = classify(path);
        if (auto* buffer = network_buffer(files, kind)) {
            auto content = read_entry(a.get());
            if (!content) return std::unexpected(std::move(content.error()));
            buffer->insert(buffer->end(), content->begin(), content->end());
        } else if (kind == Entry::Config) {
            auto content = read_entry(a.get());
            if (!content) return base::fail("Could not load config from tar file.", std::move(content.error()));
            if (!base::is_valid_utf8(*content)) {
                return base::fail("Could not load config from tar file.", base::Error("config.ini is not UTF-8"));
            }
            auto parsed = parse_ini(*content);
            if (!parsed) return base::fail("Could not load config from tar file.", std::move(parsed.error()));
            files.config = std::move(*parsed);
        } else if (kind == Entry::Version) {
            auto content = read_entry(a.get());
            if (!content || !base::is_valid_utf8(*content)) return base::fail("Could not read version.txt");
            QLOG_DEBUG(kLogTarget, "Loading model with id: {}", *content);
        } else {
            QLOG_WARN(kLogTarget, "Found non-matching item in model tar file: {}", base::quoted_path(std::string(path)));
        }
    }
    return files;
}

base::Result<const IniDocument::Section*> config_section(const IniDocument& config, std::string_view name) {
    const auto* section = config.section(name);
    if (section == nullptr) return base::fail(fmt::format("Missing configuration section: {}", name));
    return section;
}

base::Result<std::uint64_t> config_unsigned(std::span<const IniDocument::Section* const> sections,
                                            std::string_view key) {
    for (const auto* section : sections) {
        if (const auto* value = find_key(*section, key)) {
            auto parsed = base::parse_int<std::uint64_t>(*value);
            if (!parsed) return std::unexpected(std::move(parsed.error()).context(fmt::format("Could not read {}", key)));
            return *parsed;
        }
    }
    return base::fail(fmt::format("Missing configuration key: {}", key));
}

std::optional<float> attenuation_gain(float attenuation_limit_db) {
    const float limit = std::abs(attenuation_limit_db);
    if (limit >= 100.0F) return std::nullopt;
    if (limit < 0.01F) {
        QLOG_WARN(kLogTarget, "Attenuation limit too strong. No noise reduction will be performed");
        return 1.0F;
    }
    QLOG_DEBUG(kLogTarget, "Running with an attenuation limit of {:.0f} dB", limit);
    return std::pow(10.0F, -limit / 20.0F);
}

base::Result<DeepFilterParams> read_parameters(const IniDocument& config, const DeepFilterOptions& options) {
    auto net = config_section(config, "deepfilternet");
    if (!net) return std::unexpected(std::move(net.error()));
    auto df = config_section(config, "df");
    if (!df) return std::unexpected(std::move(df.error()));
    const std::array<const IniDocument::Section*, 1> df_only{*df};
    const std::array<const IniDocument::Section*, 1> net_only{*net};
    const std::array<const IniDocument::Section*, 2> df_then_net{*df, *net};

    DeepFilterParams p;
    const std::array<std::pair<std::string_view, std::uint64_t*>, 6> df_keys{{
        {"sr", &p.sr},
        {"hop_size", &p.hop_size},
        {"fft_size", &p.fft_size},
        {"min_nb_erb_freqs", &p.min_nb_erb_freqs},
        {"nb_erb", &p.nb_erb},
        {"nb_df", &p.nb_df},
    }};
    const std::array<std::tuple<std::string_view, std::uint64_t*, std::span<const IniDocument::Section* const>>, 3>
        other_keys{{
            {"df_order", &p.df_order, df_then_net},
            {"conv_lookahead", &p.conv_lookahead, net_only},
            {"df_lookahead", &p.df_lookahead, df_then_net},
        }};
    for (const auto& [key, field] : df_keys) {
        auto v = config_unsigned(df_only, key);
        if (!v) return std::unexpected(std::move(v.error()));
        *field = *v;
    }
    for (const auto& [key, field, sections] : other_keys) {
        auto v = config_unsigned(sections, key);
        if (!v) return std::unexpected(std::move(v.error()));
        *field = *v;
    }

    if (const auto* alpha = find_key(**df, "norm_alpha")) {
        auto parsed = parse_float(*alpha);
        if (!parsed) return std::unexpected(std::move(parsed.error()).context("Could not read norm_alpha"));
        p.norm_alpha = *parsed;
    } else {
        const auto* tau = find_key(**df, "norm_tau");
        if (tau == nullptr) return base::fail("Missing configuration key: norm_tau");
        auto parsed = parse_float(*tau);
        if (!parsed) return std::unexpected(std::move(parsed.error()).context("Could not read norm_tau"));
        p.norm_alpha = norm_alpha_from_tau(p.hop_size, p.sr, *parsed);
    }
    p.lookahead = std::max(p.conv_lookahead, p.df_lookahead);
    p.freq_bins = p.fft_size / 2 + 1;

    p.attenuation_gain = attenuation_gain(options.attenuation_limit_db);
    p.channels = options.channels;
    p.post_filter = options.post_filter;
    p.post_filter_factor = options.post_filter_factor;
    p.min_lsnr_db = options.min_lsnr_db;
    p.stage1_max_lsnr_db = options.stage1_max_lsnr_db;
    p.stage2_max_lsnr_db = options.stage2_max_lsnr_db;
    p.mask_reduction = options.mask_reduction;
    return p;
}

base::Status check_model_type(const IniDocument& config, std::uint64_t lookahead) {
    auto train = config_section(config, "train");
    if (!train) return std::unexpected(std::move(train.error()));
    const auto* model = find_key(**train, "model");
    if (model == nullptr) return base::fail("Missing configuration key: model");
    if (*model == "deepfilternet2") {
        return base::fail("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    }
    if (*model != "deepfilternet3") return base::fail("Unsupported model type " + *model);
    QLOG_DEBUG(kLogTarget, "Running with model type {} lookahead {}", *model, lookahead);
    return {};
}

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet
