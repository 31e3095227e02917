/*
 * Tests the DeepFilterNet model from network preparation to the audio it puts out. A fixture
 * generates small networks whose local SNR, sizes and names can be set, so a test can steer the
 * model into one branch and know the result beforehand. The set-up tests build from archives with
 * one thing changed and use captured log lines to tell how far construction got. The frame tests
 * feed hops of 480 samples in order, because the model carries signal history from one call to the
 * next.
 */
#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_model.hpp>

#include "deepfilter_fixture.hpp"

#include <quenda/testing/log_capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace quenda::audio_filter_noise_cancelling::deepfilternet;
namespace fx = quenda::deepfilter_fixture;
using quenda::log::Level;

// Unpacks the fixture in memory, without a file on disk. A failed read is reported here, but the
// files are dereferenced all the same, so z must describe an archive that can be read.
DeepFilterModelFiles files_of(const fx::FixtureSizes& z) {
    auto files = read_model_archive(fx::model_archive(z));
    EXPECT_TRUE(files);
    return std::move(*files);
}

quenda::base::Result<DeepFilterModel> build(const fx::FixtureSizes& z, DeepFilterOptions options = {}) {
    return DeepFilterModel::create(files_of(z), options);
}

// The sine is the same on each call and starts at zero, which makes outputs of separate runs
// comparable sample by sample.
std::vector<float> tone(std::size_t n, float amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(static_cast<float>(i) * 0.031F);
    return out;
}

TEST(DeepFilterSetUp, MeanReductionWithOneChannelEqualsTheMask) {
    auto z = fx::small_sizes();
    const auto erb = fx::erb_decoder_onnx(z);
    const auto ch = static_cast<std::int64_t>(z.conv_ch);
    const auto nb = static_cast<std::int64_t>(z.nb_erb);
    // The widths follow the band count: e0 has all bands, e1 half, and e2 and e3 a quarter. The
    // emb input is the quarter width times the channels, flattened into one dimension.
    NetworkSpec spec{"ERB decoder",
                     {{"emb", {1, 1, nb * ch / 4}, 1}, {"e3", {1, ch, 1, nb / 4}, 2}, {"e2", {1, ch, 1, nb / 4}, 2},
                      {"e1", {1, ch, 1, nb / 2}, 2}, {"e0", {1, ch, 1, nb}, 2}},
                     {}};
    auto plain = StepNetwork::prepare(erb, spec);
    auto reduced = StepNetwork::prepare(erb, spec);
    ASSERT_TRUE(plain && reduced) << (plain ? reduced.error() : plain.error()).detailed();
    ASSERT_TRUE(reduced->reduce_mask(MaskReductionStep{MaskReduction::Mean, 1}));
    EXPECT_EQ(plain->output_names(), std::vector<std::string>{"m"});
    // The changed output name proves that the reduction was really added; without this check,
    // equal data could just mean that nothing happened.
    EXPECT_EQ(reduced->output_names(), std::vector<std::string>{"reduce_mask_div_ch"});
    std::vector<std::vector<float>> inputs;
    for (const auto& f : spec.inputs) {
        std::size_t n = 1;
        // The sample count is the product of the dimensions, so a shape of [1, 8, 1, 7] needs 56
        // values.
        for (auto d : f.shape) n *= static_cast<std::size_t>(d);
        inputs.push_back(tone(n, 0.7F));
    }
    // The spans only view the vectors in inputs, which must stay alive and unchanged through all
    // runs.
    std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
    for (int frame = 0; frame < 3; ++frame) {
        auto a = plain->run(spans);
        auto b = reduced->run(spans);
        ASSERT_TRUE(a && b);
        // A mean over one channel divides by one, so the values must match exactly. Three frames
        // also compare any state kept between runs.
        EXPECT_EQ((*a)[0].data, (*b)[0].data);
    }
}

TEST(DeepFilterSetUp, FailuresInTheirOrder) {
    // Without a reduction the mask output is looked up by the name m, so renaming it makes this
    // build fail.
    auto none_without_m = fx::small_sizes();
    none_without_m.mask_name = "mask";
    DeepFilterOptions none;
    none.mask_reduction = MaskReduction::None;
    quenda::testing::LogCapture log;
    auto r = build(none_without_m, none);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), testing::HasSubstr("\"m\""));
    // The mask is reduced once the ERB decoder is ready.
    EXPECT_TRUE(log.contains(Level::Debug, kLogTarget, "Init ERB decoder"));
    EXPECT_TRUE(build(fx::small_sizes(), none));

    // The DF decoder is missing: the first two networks are built before the failure.
    auto z = fx::small_sizes();
    auto entries = fx::model_entries(z);
    // The entry at index 2 is the DF decoder. The archive can still be read without it; the
    // failure comes when the model is created.
    entries.erase(entries.begin() + 2);
    // Cleared before each new build, or messages of an earlier build would satisfy the checks.
    log.clear();
    auto files = read_model_archive(fx::tar_archive(entries));
    ASSERT_TRUE(files);
    r = DeepFilterModel::create(std::move(*files), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(log.contains(Level::Debug, kLogTarget, "Init encoder"));
    EXPECT_TRUE(log.contains(Level::Debug, kLogTarget, "Init ERB decoder"));
    EXPECT_FALSE(log.contains(Level::Debug, kLogTarget, "Init DF decoder"));
    // A network that does not load fails before it is announced.
    EXPECT_FALSE(log.contains(Level::Trace, kLogTarget, "Start init DF decoder."));

    // A size a network's facts need is read once that network is loaded and announced.
    entries = fx::model_entries(z);
    // The entries were generated anew because the earlier erase shifted the configuration away
    // from index 3. The erase below removes the whole conv_ch line, including its line break.
    auto& ini = entries[3].content;
    ini.erase(ini.find("conv_ch"), ini.find('\n', ini.find("conv_ch")) - ini.find("conv_ch") + 1);
    log.clear();
    files = read_model_archive(fx::tar_archive(entries));
    ASSERT_TRUE(files);
    r = DeepFilterModel::create(std::move(*files), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Missing configuration key: conv_ch");
    // The encoder finishes without conv_ch; the key is first needed for the inputs of the ERB
    // decoder.
    EXPECT_TRUE(log.contains(Level::Debug, kLogTarget, "Init encoder"));
    EXPECT_TRUE(log.contains(Level::Trace, kLogTarget, "Start init ERB decoder."));

    // A deprecated model type fails only after all three networks are built.
    log.clear();
    z.model = "deepfilternet2";
    r = build(z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    EXPECT_TRUE(log.contains(Level::Debug, kLogTarget, "Init DF decoder"));

    // A hop of more than half the transform fails where the signal state is made: after the
    // model type, with the assertion's own text.
    z.hop_size = 600;
    r = build(z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    // With both settings wrong, the model type was reported first. Once the type is accepted the
    // hop check is reached, and 600 * 2 = 1200 exceeds the transform size.
    z.model = "deepfilternet3";
    r = build(z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "assertion failed: hop_size * 2 <= fft_size");
}

TEST(DeepFilterSetUp, BandCountNotAMultipleOfFourDropsTheRemainder) {
    auto z = fx::small_sizes();
    z.nb_erb = 30;  // e3 and e2 are 7 bands wide, emb 30 * 8 / 4
    quenda::testing::LogCapture log;
    // The fixture's decoder layers do not fit 30 bands, so only the facts are looked at.
    (void)build(z);
    // Integer division gives 30 / 4 = 7 bands here. The emb size multiplies first, 30 * 8 / 4 =
    // 60, and so differs from 7 * 8 = 56.
    EXPECT_FALSE(log.matching("Input fact e3: [1, 8, 1, 7]").empty());
    EXPECT_FALSE(log.matching("Input fact emb: [1, 1, 60]").empty());
}

TEST(DeepFilterFrames, SilenceShortcutOnlyAfterMoreThanFiveIdleFrames) {
    auto z = fx::small_sizes();
    z.lsnr = 0.0F;  // every frame gets band gains: silent frames are never cut short
    auto model = build(z);
    ASSERT_TRUE(model) << model.error().detailed();
    std::vector<float> silence(480, 0.0F);
    std::vector<float> out(480, 1.0F);
    for (int i = 0; i < 8; ++i) {
        auto lsnr = model->process_frame(silence, out);
        ASSERT_TRUE(lsnr);
        // A shortened frame would return -15 instead, so eight results of 0 show that the shortcut
        // was not taken.
        EXPECT_EQ(*lsnr, 0.0F);
    }
    z.lsnr = 40.0F;  // no band gains: idle frames count twice
    model = build(z);
    ASSERT_TRUE(model);
    std::vector<float> results;
    for (int i = 0; i < 5; ++i) results.push_back(model->process_frame(silence, out).value());
    // Counting two for each idle frame gives 2, 4 and 6 after three frames. Six is more than five,
    // so the fourth and fifth frames skip the networks and return -15.
    EXPECT_EQ(results, (std::vector<float>{40.0F, 40.0F, 40.0F, -15.0F, -15.0F}));
    EXPECT_EQ(out, std::vector<float>(480, 0.0F));
    const auto loud = tone(480, 0.3F);
    // A single loud frame ends the shortcut at once and gets the network's value again.
    EXPECT_EQ(model->process_frame(loud, out).value(), 40.0F);
}

TEST(DeepFilterFrames, GatesByLocalSnr) {
    struct Case {
        float lsnr;
        bool stage1;
        bool stage2;
    };
    // One value for each range: below the lower bound, both stages, stage 1 alone, and above the
    // upper bound. The first and last log the same flags but differ in their audio, silence
    // against the unchanged input.
    const std::vector<Case> cases{{-12.0F, false, false}, {5.0F, true, true}, {25.0F, true, false}, {32.0F, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lsnr);
        auto z = fx::small_sizes();
        z.lsnr = c.lsnr;
        auto model = build(z);
        ASSERT_TRUE(model) << model.error().detailed();
        quenda::testing::LogCapture log;
        const auto input = tone(480 * 6, 0.3F);
        std::vector<float> out(480 * 6);
        for (std::size_t hop = 0; hop < 6; ++hop) {
            ASSERT_TRUE(model->process_frame(std::span(input).subspan(hop * 480, 480), std::span(out).subspan(hop * 480, 480)));
        }
        // The width of five pads short numbers, so 5.0 is logged with two leading spaces and the
        // expected line has to be formatted in the same way.
        const auto line = fmt::format("Enhancing frame with lsnr {:5.1f} dB. Applying stage 1: {} and stage 2: {}.",
                                      c.lsnr, c.stage1, c.stage2);
        EXPECT_EQ(log.matching(line).size(), 6U);
        float energy = 0.0F;
        // Only the last two of the six hops are summed, which leaves out the start, where the
        // output is still filling up.
        for (std::size_t i = 480 * 4; i < out.size(); ++i) energy += out[i] * out[i];
        if (c.lsnr < -10.0F) {
            EXPECT_EQ(energy, 0.0F);  // every band gain zero
        } else if (c.lsnr > 30.0F) {
            // Unchanged: the input delayed by the transform and the convolution lookahead.
            const std::size_t delay = model->delay();
            for (std::size_t i = delay; i < out.size(); ++i) ASSERT_NEAR(out[i], input[i - delay], 1e-4F) << i;
        } else {
            EXPECT_GT(energy, 0.0F);
        }
    }
}

TEST(DeepFilterFrames, AttenuationGainOfOneReturnsTheNoisyFrame) {
    DeepFilterOptions options;
    // A limit this close to zero decibels leaves a gain that counts as one, so there is nothing to
    // remove.
    options.attenuation_limit_db = 0.005F;
    auto model = build(fx::small_sizes(), options);
    ASSERT_TRUE(model) << model.error().detailed();
    const auto input = tone(480, 0.2F);
    std::vector<float> out(480);
    EXPECT_EQ(model->process_frame(input, out).value(), 35.0F);
    // Exact equality also shows that the frame skipped the transform, which would have delayed it.
    EXPECT_EQ(out, input);
}

// Without band gains (lsnr below the lower bound) the attenuation gain mixes in the noisy
// reference alone: the frame lookahead hops back, or the oldest kept frame when the history
// holds no more than lookahead frames.
TEST(DeepFilterFrames, NoisyReferenceFollowsTheLookahead) {
    struct Case {
        std::uint64_t df_lookahead;
        std::size_t hops_back;
    };
    // With a lookahead of 3 or 5 the reference is the oldest kept frame, 2 or 4 hops back, one
    // less than the lookahead. A lookahead of 1 is met in full.
    for (const auto& c : std::vector<Case>{{1, 1}, {3, 2}, {5, 4}}) {
        SCOPED_TRACE(c.df_lookahead);
        auto z = fx::small_sizes();
        z.lsnr = -20.0F;
        z.df_lookahead = c.df_lookahead;
        DeepFilterOptions options;
        options.attenuation_limit_db = 6.0F;
        auto model = build(z, options);
        ASSERT_TRUE(model) << model.error().detailed();
        // Read from the model, so the test checks where the gain is applied and not how it is
        // derived from 6 dB.
        const float g = *model->params().attenuation_gain;
        const std::size_t hops = 12;
        const auto input = tone(480 * hops, 0.3F);
        std::vector<float> out(480 * hops);
        for (std::size_t hop = 0; hop < hops; ++hop) {
            ASSERT_TRUE(model->process_frame(std::span(input).subspan(hop * 480, 480), std::span(out).subspan(hop * 480, 480)));
        }
        // The transform delays the signal by its size less one hop, and the reference adds its own
        // hops: with a hop of 480, four hops back add 1920 samples. Twelve hops leave enough
        // output after the longest delay.
        const std::size_t delay = z.fft_size - z.hop_size + c.hops_back * z.hop_size;
        for (std::size_t i = delay; i < out.size(); ++i) ASSERT_NEAR(out[i], g * input[i - delay], 1e-4F) << i;
    }
}

TEST(DeepFilterFrames, ClippingWarning) {
    auto model = build(fx::small_sizes());
    ASSERT_TRUE(model);
    std::vector<float> out(480);
    // The two peaks lie on either side of the warning limit. A new log capture for each keeps
    // their counts apart, although both use the same model.
    for (const auto& [peak, expected] : std::vector<std::pair<float, std::size_t>>{{0.9999F, 0U}, {0.99995F, 1U}}) {
        quenda::testing::LogCapture log;
        auto input = tone(480, 0.1F);
        input[7] = peak;
        ASSERT_TRUE(model->process_frame(input, out));
        EXPECT_EQ(log.matching("Possible clipping detected").size(), expected);
        if (expected == 1U) {
            // Three decimals round 0.99995 up to 1.000 in the message.
            EXPECT_TRUE(log.contains(Level::Warn, kLogTarget, "Possible clipping detected (1.000)."));
        }
    }
}

TEST(DeepFilterFrames, DeepFilterSumsTheOldestFramesTimesTheirTaps) {
    // There is one frame more than there are taps. If the newest frames were used, the values of
    // the third would show up in the sums.
    std::deque<Spectrum> history{Spectrum(4, Complex(1.0F, 0.0F)), Spectrum(4, Complex(0.0F, 1.0F)),
                                 Spectrum(4, Complex(5.0F, 5.0F))};
    Spectrum spectrum(4, Complex(9.0F, 9.0F));
    // one channel, two deep-filtered bins, two taps: bin f tap i = (f + 1, i)
    const std::vector<float> coefs{1, 0, 1, 1, 2, 0, 2, 1};
    apply_deep_filter(history, coefs, 1, 2, 2, 4, spectrum);
    // Worked out, bin 0 is 1 * 1 + i * (1 + i) = i, and bin 1 is 1 * 2 + i * (2 + i) = 1 + 2i.
    // Neither contains the old value 9 + 9i, so the result replaces the bin and is not added to
    // it.
    EXPECT_EQ(spectrum[0], Complex(1.0F, 0.0F) * Complex(1, 0) + Complex(0.0F, 1.0F) * Complex(1, 1));
    EXPECT_EQ(spectrum[1], Complex(1.0F, 0.0F) * Complex(2, 0) + Complex(0.0F, 1.0F) * Complex(2, 1));
    // Bins above the deep-filtered ones keep what the spectrum held before.
    EXPECT_EQ(spectrum[2], Complex(9.0F, 9.0F));
}

}  // namespace
