#pragma once

// Deep-filtering model files of the exact format for tests and benchmarks (no trained weights
// exist here): ONNX networks of the published structure with random weights, written with the
// ONNX protobuf classes, and gzip tar archives written with libarchive.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quenda::deepfilter_fixture {

using Bytes = std::vector<std::uint8_t>;

// A small ONNX graph writer: float inputs whose -1 dimensions are the time axis "S", random
// or given initializers and nodes with int, ints, float and string attributes.
class GraphBuilder {
public:
    explicit GraphBuilder(std::uint32_t seed = 1, int opset = 17);
    ~GraphBuilder();
    GraphBuilder(const GraphBuilder&) = delete;
    GraphBuilder& operator=(const GraphBuilder&) = delete;

    struct Attr {
        std::string name;
        std::vector<std::int64_t> ints;
        bool scalar = false;  // one int rather than a list
        std::optional<float> f;
        std::optional<std::string> s;
    };
    static Attr ints(std::string name, std::vector<std::int64_t> v) { return {std::move(name), std::move(v), false, {}, {}}; }
    static Attr i(std::string name, std::int64_t v) { return {std::move(name), {v}, true, {}, {}}; }
    static Attr f(std::string name, float v) { return {std::move(name), {}, false, v, {}}; }
    static Attr s(std::string name, std::string v) { return {std::move(name), {}, false, {}, std::move(v)}; }

    std::string input(const std::string& name, const std::vector<std::int64_t>& dims);
    std::string random(const std::vector<std::int64_t>& dims, float scale);
    std::string floats(const std::vector<std::int64_t>& dims, const std::vector<float>& values);
    std::string int64s(const std::vector<std::int64_t>& values);
    std::vector<std::string> node(const std::string& op, const std::vector<std::string>& inputs,
                                  const std::vector<Attr>& attrs = {}, int outputs = 1, const std::string& name = "");
    std::string op(const std::string& op, const std::vector<std::string>& inputs, const std::vector<Attr>& attrs = {}) {
        return node(op, inputs, attrs).front();
    }
    void output(const std::string& value, const std::string& name);
    Bytes bytes() const;

    // Building blocks of the published structure.
    std::string causal_pad(const std::string& x, std::int64_t frames);  // [B, C, T, F] on T
    std::string conv(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t kt, std::int64_t kf,
                     std::int64_t stride_f);
    std::string conv_transpose(const std::string& x, std::int64_t ch);  // doubles F
    std::string grouped_linear(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t groups);  // [B, T, in]
    std::string gru(const std::string& x, std::int64_t in, std::int64_t hidden, const std::string& direction = "forward",
                    const std::string& op = "GRU");  // [B, T, in] -> [B, T, hidden]

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct FixtureSizes {
    std::uint64_t sr = 48000;
    std::uint64_t fft_size = 960;
    std::uint64_t hop_size = 480;
    std::uint64_t nb_erb = 32;
    std::uint64_t nb_df = 96;
    std::uint64_t df_order = 5;
    std::uint64_t conv_lookahead = 2;
    std::uint64_t df_lookahead = 2;
    std::uint64_t conv_ch = 64;
    std::uint64_t hidden = 256;
    std::uint64_t min_nb_erb_freqs = 2;
    std::string norm_tau = "1";
    std::string model = "deepfilternet3";
    std::optional<float> lsnr;  // an encoder whose lsnr is this constant
    std::string mask_name = "m";
};

// The small sizes that keep the networks cheap in sanitizer builds.
FixtureSizes small_sizes();

Bytes encoder_onnx(const FixtureSizes& sizes);
Bytes erb_decoder_onnx(const FixtureSizes& sizes);
Bytes df_decoder_onnx(const FixtureSizes& sizes);
std::string config_ini(const FixtureSizes& sizes);

struct ArchiveEntry {
    std::string path;
    std::string content;
    bool directory = false;
};
enum class TarFormat { Pax, Gnu };
Bytes tar_archive(const std::vector<ArchiveEntry>& entries, bool gzip = true, TarFormat format = TarFormat::Pax);
std::string as_string(const Bytes& bytes);

// "enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini" and "version.txt".
std::vector<ArchiveEntry> model_entries(const FixtureSizes& sizes);
Bytes model_archive(const FixtureSizes& sizes);

}  // namespace quenda::deepfilter_fixture
