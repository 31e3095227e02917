#include "test_model.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quenda::whisper::testing {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kFileVocab = 50257;
constexpr std::int32_t kFftBins = 201;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Round-to-nearest conversion for the small, finite values written here.
std::uint16_t to_half(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        std::uint32_t half = mantissa >> shift;
        if ((mantissa >> (shift - 1)) & 1u) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000u) ++half;
    return static_cast<std::uint16_t>(half);
}

class Writer {
public:
    Writer(std::FILE* f, std::uint32_t seed) : f_(f), rng_(seed) {}

    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void raw(const void* data, std::size_t size) {
        if (ok_ && std::fwrite(data, 1, size, f_) != size) ok_ = false;
    }
    void random_floats(std::size_t count, float scale) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> buf(count);
        for (auto& x : buf) x = dist(rng_);
        raw(buf.data(), buf.size() * sizeof(float));
    }
    void random_halves(std::size_t count, float scale) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<std::uint16_t> buf(count);
        for (auto& x : buf) x = to_half(dist(rng_));
        raw(buf.data(), buf.size() * sizeof(std::uint16_t));
    }
    // One tensor: dimensions innermost first, as the library lists them. Weight matrices are
    // 16-bit floats (the library's convolutions accept nothing else), the rest 32-bit.
    void tensor(const std::string& name, std::vector<std::int32_t> dims, bool half = false, float scale = 0.05f) {
        i32(static_cast<std::int32_t>(dims.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? 1 : 0);
        std::size_t count = 1;
        for (auto d : dims) {
            i32(d);
            count *= static_cast<std::size_t>(d);
        }
        raw(name.data(), name.size());
        if (half) random_halves(count, scale);
        else random_floats(count, scale);
    }
    bool ok() const { return ok_; }

private:
    std::FILE* f_;
    std::mt19937 rng_;
    bool ok_ = true;
};

void attention(Writer& w, const std::string& prefix, std::int32_t n) {
    w.tensor(prefix + ".query.weight", {n, n}, true);
    w.tensor(prefix + ".query.bias", {n});
    w.tensor(prefix + ".key.weight", {n, n}, true);
    w.tensor(prefix + ".value.weight", {n, n}, true);
    w.tensor(prefix + ".value.bias", {n});
    w.tensor(prefix + ".out.weight", {n, n}, true);
    w.tensor(prefix + ".out.bias", {n});
}

void layer_norm(Writer& w, const std::string& prefix, std::int32_t n) {
    w.tensor(prefix + ".weight", {n}, false, 1.0f);
    w.tensor(prefix + ".bias", {n});
}

void mlp(Writer& w, const std::string& prefix, std::int32_t n) {
    layer_norm(w, prefix + "mlp_ln", n);
    w.tensor(prefix + "mlp.0.weight", {n, 4 * n}, true);
    w.tensor(prefix + "mlp.0.bias", {4 * n});
    w.tensor(prefix + "mlp.2.weight", {4 * n, n}, true);
    w.tensor(prefix + "mlp.2.bias", {n});
}

}  // namespace

base::Status write_test_model(const std::filesystem::path& path, std::uint32_t seed, const TestModelShape& s) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return base::fail("cannot create " + path.string(), base::last_os_error());
    Writer w(file.get(), seed);

    w.u32(kMagic);
    for (std::int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                           s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels}) {
        w.i32(v);
    }
    w.i32(1);  // ftype: matrices in 16-bit floats

    w.i32(s.n_mels);
    w.i32(kFftBins);
    w.random_floats(static_cast<std::size_t>(s.n_mels) * kFftBins, 0.01f);

    w.i32(kFileVocab);
    for (std::int32_t i = 0; i < kFileVocab; ++i) {
        // Printable ASCII first (the library looks up " " and a few symbols by text), then
        // made-up words with and without a leading space.
        const std::string word = (i >= 32 && i < 127) ? std::string(1, static_cast<char>(i))
                                                      : (i % 2 == 0 ? " w" : "w") + std::to_string(i);
        w.u32(static_cast<std::uint32_t>(word.size()));
        w.raw(word.data(), word.size());
    }

    const std::int32_t na = s.n_audio_state;
    w.tensor("encoder.positional_embedding", {na, s.n_audio_ctx});
    w.tensor("encoder.conv1.weight", {3, s.n_mels, na}, true);
    w.tensor("encoder.conv1.bias", {1, na});
    w.tensor("encoder.conv2.weight", {3, na, na}, true);
    w.tensor("encoder.conv2.bias", {1, na});
    layer_norm(w, "encoder.ln_post", na);
    for (std::int32_t i = 0; i < s.n_audio_layer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        mlp(w, p, na);
        layer_norm(w, p + "attn_ln", na);
        attention(w, p + "attn", na);
    }

    const std::int32_t nt = s.n_text_state;
    w.tensor("decoder.positional_embedding", {nt, s.n_text_ctx});
    w.tensor("decoder.token_embedding.weight", {nt, s.n_vocab}, true);
    layer_norm(w, "decoder.ln", nt);
    for (std::int32_t i = 0; i < s.n_text_layer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        mlp(w, p, nt);
        layer_norm(w, p + "attn_ln", nt);
        attention(w, p + "attn", nt);
        layer_norm(w, p + "cross_attn_ln", nt);
        attention(w, p + "cross_attn", nt);
    }

    if (!w.ok()) return base::fail("cannot write " + path.string(), base::last_os_error());
    if (std::fclose(file.release()) != 0) return base::fail("cannot write " + path.string(), base::last_os_error());
    return {};
}

}  // namespace quenda::whisper::testing
