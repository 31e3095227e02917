// The detector over small models written by the test itself: each passes fixed tensors
// through to the outputs the detector reads, so its handling of missing or unfit outputs
// and of the recurrent state can be checked exactly.

#include <quenda/vad/silero.hpp>

#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quenda::vad::RecurrentState;
using quenda::vad::SileroVad;
using quenda::vad::VadSegment;

// --- just enough of the protocol-buffer wire format for an ONNX model ------------------------

class Message {
public:
    Message& varint(int field, std::uint64_t v) {
        key(field, 0);
        put_varint(v);
        return *this;
    }
    Message& bytes(int field, const std::string& b) {
        key(field, 2);
        put_varint(b.size());
        out_ += b;
        return *this;
    }
    Message& message(int field, const Message& m) { return bytes(field, m.out_); }
    [[nodiscard]] const std::string& str() const { return out_; }

private:
    void key(int field, int wire) { put_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire)); }
    void put_varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_ += static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        out_ += static_cast<char>(v);
    }
    std::string out_;
};

constexpr int kFloat = 1;
constexpr int kInt64 = 7;

Message value_info(const std::string& name, int elem_type, const std::vector<std::int64_t>& dims) {
    Message shape;
    for (auto d : dims) shape.message(1, Message().varint(1, static_cast<std::uint64_t>(d)));
    Message tensor_type;
    tensor_type.varint(1, static_cast<std::uint64_t>(elem_type)).message(2, shape);
    return Message().bytes(1, name).message(2, Message().message(1, tensor_type));
}

Message float_initializer(const std::string& name, const std::vector<std::int64_t>& dims, float fill) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d);
    std::string raw(n * sizeof(float), '\0');
    for (std::size_t i = 0; i < n; ++i) std::memcpy(raw.data() + i * sizeof(float), &fill, sizeof(float));
    Message t;
    for (auto d : dims) t.varint(1, static_cast<std::uint64_t>(d));
    return t.varint(2, kFloat).bytes(8, name).bytes(9, raw);
}

Message identity(const std::string& from, const std::string& to) {
    return Message().bytes(1, from).bytes(2, to).bytes(3, to + "_node").bytes(4, "Identity");
}

// A model with the detector's four inputs. "output" is a [1, 1] probability of 0.9, "hn"
// is all ones; "cn" is all twos, or a copy of the [1, 480] frame when `unfit_cn` is set.
// Outputs named in `leave_out` are not produced at all.
std::string scripted_model(const std::vector<std::string>& leave_out, bool unfit_cn) {
    const auto kept = [&](const std::string& name) {
        for (const auto& n : leave_out) {
            if (n == name) return false;
        }
        return true;
    };
    Message graph;
    graph.bytes(2, "scripted");
    graph.message(5, float_initializer("probability", {1, 1}, 0.9f));
    graph.message(5, float_initializer("ones", {2, 1, 64}, 1.0f));
    graph.message(5, float_initializer("twos", {2, 1, 64}, 2.0f));
    if (kept("output")) graph.message(1, identity("probability", "output"));
    if (kept("hn")) graph.message(1, identity("ones", "hn"));
    if (kept("cn")) graph.message(1, identity(unfit_cn ? "input" : "twos", "cn"));
    graph.message(11, value_info("input", kFloat, {1, 480}));
    graph.message(11, value_info("sr", kInt64, {1}));
    graph.message(11, value_info("h", kFloat, {2, 1, 64}));
    graph.message(11, value_info("c", kFloat, {2, 1, 64}));
    if (kept("output")) graph.message(12, value_info("output", kFloat, {1, 1}));
    if (kept("hn")) graph.message(12, value_info("hn", kFloat, {2, 1, 64}));
    if (kept("cn")) graph.message(12, value_info("cn", kFloat, unfit_cn ? std::vector<std::int64_t>{1, 480}
                                                                        : std::vector<std::int64_t>{2, 1, 64}));
    Message model;
    model.varint(1, 8);                                        // IR version
    model.message(8, Message().bytes(1, "").varint(2, 13));   // operator set
    model.message(7, graph);
    return model.str();
}

RecurrentState filled(float v) {
    RecurrentState s;
    s.fill(v);
    return s;
}

struct Case {
    std::string name;
    std::vector<std::string> leave_out;
    bool unfit_cn = false;
    std::string error;      // empty: the call succeeds
    RecurrentState h_after;
    RecurrentState c_after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScriptedModel : public ::testing::TestWithParam<Case> {};

TEST_P(ScriptedModel, OutputsAndState) {
    const auto& c = GetParam();
    quenda::testing::TempDir dir;
    const auto path = dir / "scripted.onnx";
    std::ofstream(path, std::ios::binary) << scripted_model(c.leave_out, c.unfit_cn);
    auto vad = SileroVad::create(path);
    ASSERT_TRUE(vad.has_value()) << vad.error().message();

    const std::vector<float> samples(480, 0.5f);
    const auto result = vad->detect(samples);
    if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, (std::vector<VadSegment>{{0, 300}}));
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(vad->h(), c.h_after);
    EXPECT_EQ(vad->c(), c.c_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptedModel,
    ::testing::Values(
        Case{"all_outputs", {}, false, "", filled(1.0f), filled(2.0f)},
        Case{"no_hn", {"hn"}, false, "Failed to get hn", filled(0.0f), filled(0.0f)},
        Case{"no_cn", {"cn"}, false, "Failed to get cn", filled(0.0f), filled(0.0f)},
        // The state is taken over before the probability is looked for.
        Case{"no_output", {"output"}, false, "Failed to get output", filled(1.0f), filled(2.0f)},
        // A "cn" that cannot fill the state is refused, and "h" keeps its old value with it.
        Case{"unfit_cn_changes_nothing", {}, true, "cn has shape [1, 480]", filled(0.0f), filled(0.0f)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
