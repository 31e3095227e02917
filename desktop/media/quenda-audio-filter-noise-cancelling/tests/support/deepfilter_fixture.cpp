/*
 * Builds deep-filtering model archives in memory, with random weights but consistent shapes.
 * GraphBuilder appends to one ONNX model, and its methods return value names that later calls take
 * as inputs, so nodes are written in the order in which they depend on each other. The encoder's
 * outputs feed the two decoders by name and shape, which is why all three networks and the config
 * text are derived from the same FixtureSizes. The serialized networks and the text files are then
 * packed into a tar archive.
 */
#include "deepfilter_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <stdexcept>

namespace quenda::deepfilter_fixture {

struct GraphBuilder::Impl {
    onnx::ModelProto model;
    std::mt19937 rng;
    int counter = 0;

    // One counter serves all stems, so generated names stay unique within the graph: "w_0" may be
    // followed by "c_1".
    std::string fresh(const std::string& stem) { return stem + "_" + std::to_string(counter++); }
};

GraphBuilder::GraphBuilder(std::uint32_t seed, int opset) : impl_(std::make_unique<Impl>()) {
    // The same seed and the same order of random calls give the same weights with a given standard
    // library. A new layer in the middle of a network changes the weights of the layers after it.
    impl_->rng.seed(seed);
    impl_->model.set_ir_version(8);
    auto* op = impl_->model.add_opset_import();
    op->set_domain("");
    op->set_version(opset);
    impl_->model.mutable_graph()->set_name("fixture");
}

GraphBuilder::~GraphBuilder() = default;

std::string GraphBuilder::input(const std::string& name, const std::vector<std::int64_t>& dims) {
    auto* in = impl_->model.mutable_graph()->add_input();
    in->set_name(name);
    auto* t = in->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    for (auto d : dims) {
        // A negative size becomes the symbolic dimension "S". Inputs that share this name are
        // declared to have the same number of frames.
        if (d < 0) {
            t->mutable_shape()->add_dim()->set_dim_param("S");
        } else {
            t->mutable_shape()->add_dim()->set_dim_value(d);
        }
    }
    return name;
}

// The number of values must equal the product of dims, since the tensor stores just a flat list
// beside its shape.
std::string GraphBuilder::floats(const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    auto* t = impl_->model.mutable_graph()->add_initializer();
    t->set_name(impl_->fresh("w"));
    t->set_data_type(onnx::TensorProto_DataType_FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (auto v : values) t->add_float_data(v);
    return t->name();
}

// Draws uniformly from -scale up to scale. The element count is the product of dims, so {8, 1, 3,
// 3} takes 72 draws from the shared generator.
std::string GraphBuilder::random(const std::vector<std::int64_t>& dims, float scale) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(n);
    for (auto& v : values) v = dist(impl_->rng);
    return floats(dims, values);
}

// Makes a one-dimensional constant. Reshape targets, Pad amounts and Squeeze axes are tensor
// inputs in the opset used here, not attributes, and so go through this method.
std::string GraphBuilder::int64s(const std::vector<std::int64_t>& values) {
    auto* t = impl_->model.mutable_graph()->add_initializer();
    t->set_name(impl_->fresh("c"));
    t->set_data_type(onnx::TensorProto_DataType_INT64);
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) t->add_int64_data(v);
    return t->name();
}

std::vector<std::string> GraphBuilder::node(const std::string& op, const std::vector<std::string>& inputs,
                                            const std::vector<Attr>& attrs, int outputs, const std::string& name) {
    auto* n = impl_->model.mutable_graph()->add_node();
    n->set_op_type(op);
    // A name given by the caller is used as it is and must not clash with another node. Otherwise
    // the operator is the stem: a node "Relu_4" gets the output "Relu_4_out_5".
    n->set_name(name.empty() ? impl_->fresh(op) : name);
    for (const auto& in : inputs) n->add_input(in);
    for (const auto& a : attrs) {
        auto* attr = n->add_attribute();
        attr->set_name(a.name);
        // The first match decides the type: a float, then a string, then a single int, and a list
        // for the rest. The scalar flag is needed because ONNX tells INT from INTS, so a
        // one-element list cannot stand for a plain int.
        if (a.f) {
            attr->set_type(onnx::AttributeProto_AttributeType_FLOAT);
            attr->set_f(*a.f);
        } else if (a.s) {
            attr->set_type(onnx::AttributeProto_AttributeType_STRING);
            attr->set_s(*a.s);
        } else if (a.scalar) {
            attr->set_type(onnx::AttributeProto_AttributeType_INT);
            attr->set_i(a.ints.front());
        } else {
            attr->set_type(onnx::AttributeProto_AttributeType_INTS);
            for (auto v : a.ints) attr->add_ints(v);
        }
    }
    std::vector<std::string> out;
    for (int k = 0; k < outputs; ++k) {
        out.push_back(impl_->fresh(n->name() + "_out"));
        n->add_output(out.back());
    }
    return out;
}

// Inner values have generated names, so an Identity node gives the result the fixed name a reader
// looks up. The inner value can still feed other nodes, as e0 does in the encoder. The element
// type is declared but no shape.
void GraphBuilder::output(const std::string& value, const std::string& name) {
    auto* n = impl_->model.mutable_graph()->add_node();
    n->set_op_type("Identity");
    n->set_name(name + "_identity");
    n->add_input(value);
    n->add_output(name);
    auto* out = impl_->model.mutable_graph()->add_output();
    out->set_name(name);
    out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto_DataType_FLOAT);
}

Bytes GraphBuilder::bytes() const {
    // The buffer must have its full size first, because SerializeToArray writes into existing
    // memory and does not grow it.
    Bytes out(impl_->model.ByteSizeLong());
    impl_->model.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

std::string GraphBuilder::causal_pad(const std::string& x, std::int64_t frames) {
    // Pad lists the four leading amounts and then the four trailing ones, so the third entry is
    // the start of T. Zeros go in front of the first frame and none after the last, so a later
    // convolution sees no future frames.
    return op("Pad", {x, int64s({0, 0, frames, 0, 0, 0, 0, 0})}, {s("mode", "constant")});
}

// Pads frequency but not time, so a kernel of kt frames shortens T by kt - 1 unless causal_pad
// came first. With kf = 3 a stride of 1 keeps the width, and a stride of 2 halves it rounding up:
// 8 becomes 4 and 5 becomes 3.
std::string GraphBuilder::conv(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t kt,
                               std::int64_t kf, std::int64_t stride_f) {
    // Dividing by the root of the fan-in keeps the outputs of random layers in a moderate range
    // whatever the channel count.
    const float scale = 1.0F / std::sqrt(static_cast<float>(in * kt * kf));
    return op("Conv", {x, random({out, in, kt, kf}, scale), random({out}, 0.1F)},
              {ints("kernel_shape", {kt, kf}), ints("pads", {0, kf / 2, 0, kf / 2}), ints("strides", {1, stride_f})});
}

// Output width is (F - 1) * 2 - 2 + 3 + 1 = 2F, so 2 becomes 4. Without the output padding of 1 it
// would be 3 and no longer match the encoder output it is added to.
std::string GraphBuilder::conv_transpose(const std::string& x, std::int64_t ch) {
    const float scale = 1.0F / std::sqrt(static_cast<float>(ch * 3));
    return op("ConvTranspose", {x, random({ch, ch, 1, 3}, scale), random({ch}, 0.1F)},
              {ints("kernel_shape", {1, 3}), ints("pads", {0, 1, 0, 1}), ints("strides", {1, 2}),
               ints("output_padding", {0, 1})});
}

// Each group of features has its own small matrix. Both in and out must divide by groups: 16 to 16
// in 4 groups uses four 4 by 4 matrices. A 0 in a Reshape target keeps that dimension, so batch
// and time pass unchanged.
std::string GraphBuilder::grouped_linear(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t groups) {
    const std::int64_t ig = in / groups;
    const std::int64_t og = out / groups;
    const auto split = op("Reshape", {x, int64s({0, 0, groups, ig})});
    // Gives [B, T, groups, 1, ig], so that MatMul treats the features as a row vector and pairs
    // group k with matrix k by broadcasting.
    const auto lifted = op("Unsqueeze", {split, int64s({3})});
    const auto mapped = op("MatMul", {lifted, random({groups, ig, og}, 1.0F / std::sqrt(static_cast<float>(ig)))});
    return op("Reshape", {mapped, int64s({0, 0, out})});
}

std::string GraphBuilder::gru(const std::string& x, std::int64_t in, std::int64_t hidden, const std::string& direction,
                              const std::string& op_type) {
    // ONNX stacks the weights of all gates in one tensor, three sets for GRU, four for LSTM and
    // one for a plain RNN. The bias holds an input and a recurrent part, hence the factor 2: a GRU
    // with 16 hidden units has 48 weight rows and 96 bias values.
    const std::int64_t gates = op_type == "GRU" ? 3 : op_type == "LSTM" ? 4 : 1;
    const std::int64_t dirs = direction == "bidirectional" ? 2 : 1;
    const float scale = 1.0F / std::sqrt(static_cast<float>(hidden));
    // ONNX recurrent operators expect time first by default, while the rest of the graph is batch
    // first. The last Transpose swaps the axes back.
    const auto seq = op("Transpose", {x}, {ints("perm", {1, 0, 2})});
    const auto y = node(op_type,
                        {seq, random({dirs, gates * hidden, in}, scale), random({dirs, gates * hidden, hidden}, scale),
                         random({dirs, 2 * gates * hidden}, 0.1F)},
                        {i("hidden_size", hidden), s("direction", direction)})
                       .front();
    // The operator's first output is [T, directions, B, hidden]; this removes the direction axis.
    const auto squeezed = op("Squeeze", {y, int64s({1})});
    return op("Transpose", {squeezed}, {ints("perm", {1, 0, 2})});
}

// The values must suit the group counts in the networks. The embedding is 8 * 8 / 4 = 16 and
// hidden is 16, both divisible by 4 and 8, and the coefficients number 16 * 3 * 2 = 96, divisible
// by 8. Fields not set here keep their defaults.
FixtureSizes small_sizes() {
    FixtureSizes s;
    s.nb_erb = 8;
    s.nb_df = 16;
    s.df_order = 3;
    s.conv_ch = 8;
    s.hidden = 16;
    s.conv_lookahead = 1;
    s.df_lookahead = 1;
    return s;
}

namespace {
std::int64_t dim(std::uint64_t v) { return static_cast<std::int64_t>(v); }
}  // namespace

Bytes encoder_onnx(const FixtureSizes& z) {
    GraphBuilder g(11);
    const auto erb = dim(z.nb_erb);
    const auto df = dim(z.nb_df);
    const auto ch = dim(z.conv_ch);
    // Two halvings of the bands leave erb / 4 columns of ch channels: 8 bands and 8 channels give
    // 2 * 8 = 16 features. Both decoders compute the same size for their emb input.
    const auto emb = erb * ch / 4;
    const auto feat_erb = g.input("feat_erb", {1, 1, -1, erb});
    const auto feat_spec = g.input("feat_spec", {1, 2, -1, df});
    // Two padded frames with a kernel of three keep T unchanged, so frame t depends on frames t -
    // 2 to t.
    const auto e0 = g.op("Relu", {g.conv(g.causal_pad(feat_erb, 2), 1, ch, 3, 3, 1)});
    const auto e1 = g.op("Relu", {g.conv(e0, ch, ch, 1, 3, 2)});
    const auto e2 = g.op("Relu", {g.conv(e1, ch, ch, 1, 3, 2)});
    const auto e3 = g.op("Relu", {g.conv(e2, ch, ch, 1, 3, 1)});
    const auto c0 = g.op("Relu", {g.conv(g.causal_pad(feat_spec, 2), 2, ch, 3, 3, 1)});
    const auto c1 = g.op("Relu", {g.conv(c0, ch, ch, 1, 3, 2)});
    // Time has to move before the channels first; flattening [1, ch, T, F] directly would mix
    // frames with features.
    const auto c_flat = g.op("Reshape", {g.op("Transpose", {c1}, {GraphBuilder::ints("perm", {0, 2, 1, 3})}),
                                         g.int64s({0, 0, ch * (df / 2)})});
    const auto c_emb = g.op("Relu", {g.grouped_linear(c_flat, ch * (df / 2), emb, 4)});
    // The strided layers round up; a band count that is not a multiple of 4 leaves e3 wider
    // than the embedding expects, and a linear layer takes it to the embedding's size.
    const auto e3_width = ((erb + 1) / 2 + 1) / 2;
    const auto e_flat = g.grouped_linear(
        g.op("Reshape", {g.op("Transpose", {e3}, {GraphBuilder::ints("perm", {0, 2, 1, 3})}), g.int64s({0, 0, ch * e3_width})}),
        ch * e3_width, emb, 4);
    const auto joined = g.op("Add", {e_flat, c_emb});
    const auto recurrent = g.gru(g.grouped_linear(joined, emb, emb, 4), emb, dim(z.hidden));
    const auto embedding = g.op("Relu", {g.grouped_linear(recurrent, dim(z.hidden), emb, 4)});
    auto lsnr = g.op("Sigmoid", {g.op("Add", {g.op("MatMul", {embedding, g.random({emb, 1}, 0.05F)}),
                                              g.random({1}, 0.1F)})});
    // The sigmoid is scaled to between -15 and 35, the same limits that config_ini writes. For a
    // constant lsnr the factor is 0 and the offset is the constant. The graph keeps its nodes and
    // its random draws, so the other outputs are the same in both cases.
    lsnr = g.op("Add", {g.op("Mul", {lsnr, g.floats({1}, {z.lsnr ? 0.0F : 50.0F})}),
                        g.floats({1}, {z.lsnr ? *z.lsnr : -15.0F})});
    // The decoders declare inputs under these names, so a rename here has to be made there too.
    g.output(e0, "e0");
    g.output(e1, "e1");
    g.output(e2, "e2");
    g.output(e3, "e3");
    g.output(embedding, "emb");
    g.output(c0, "c0");
    g.output(lsnr, "lsnr");
    return g.bytes();
}

Bytes erb_decoder_onnx(const FixtureSizes& z) {
    GraphBuilder g(12);
    const auto erb = dim(z.nb_erb);
    const auto ch = dim(z.conv_ch);
    const auto emb_size = erb * ch / 4;
    const auto emb = g.input("emb", {1, -1, emb_size});
    const auto e3 = g.input("e3", {1, ch, -1, erb / 4});
    const auto e2 = g.input("e2", {1, ch, -1, erb / 4});
    const auto e1 = g.input("e1", {1, ch, -1, erb / 2});
    const auto e0 = g.input("e0", {1, ch, -1, erb});
    const auto recurrent = g.gru(emb, emb_size, dim(z.hidden));
    const auto expanded = g.grouped_linear(recurrent, dim(z.hidden), emb_size, 8);
    // Turns the flat embedding back into an image, first [1, T, ch, erb / 4] and then channels
    // before time, as the convolutions need.
    auto x = g.op("Transpose", {g.op("Reshape", {expanded, g.int64s({0, 0, ch, erb / 4})})},
                  {GraphBuilder::ints("perm", {0, 2, 1, 3})});
    x = g.op("Relu", {g.conv(g.op("Add", {x, g.conv(e3, ch, ch, 1, 1, 1)}), ch, ch, 1, 3, 1)});
    // Each step adds the encoder output of equal width before widening. With 8 bands, e3 and e2
    // join at width 2, e1 at 4 and e0 at 8.
    x = g.op("Relu", {g.conv_transpose(g.op("Add", {x, g.conv(e2, ch, ch, 1, 1, 1)}), ch)});
    x = g.op("Relu", {g.conv_transpose(g.op("Add", {x, g.conv(e1, ch, ch, 1, 1, 1)}), ch)});
    // One output channel through a sigmoid gives a gain between 0 and 1 for each frame and band.
    x = g.op("Sigmoid", {g.conv(g.op("Add", {x, g.conv(e0, ch, ch, 1, 1, 1)}), ch, 1, 1, 3, 1)});
    // The output name comes from the sizes, so a fixture can carry a different one.
    g.output(x, z.mask_name);
    return g.bytes();
}

Bytes df_decoder_onnx(const FixtureSizes& z) {
    GraphBuilder g(13);
    const auto erb = dim(z.nb_erb);
    const auto df = dim(z.nb_df);
    const auto ch = dim(z.conv_ch);
    const auto order = dim(z.df_order);
    const auto emb_size = erb * ch / 4;
    const auto emb = g.input("emb", {1, -1, emb_size});
    const auto c0 = g.input("c0", {1, ch, -1, df});
    const auto recurrent = g.gru(emb, emb_size, dim(z.hidden));
    // Two numbers for each of the df_order taps of each low frequency bin.
    const auto coefs = g.grouped_linear(recurrent, dim(z.hidden), df * order * 2, 8);
    const auto from_emb = g.op("Reshape", {coefs, g.int64s({0, 0, df, order * 2})});
    // A kernel of five frames needs four frames of padding to keep T equal to that of the
    // embedding path; the Add below needs matching shapes.
    const auto pathway = g.conv(g.causal_pad(c0, 4), ch, order * 2, 5, 1, 1);
    const auto from_c0 = g.op("Transpose", {pathway}, {GraphBuilder::ints("perm", {0, 2, 3, 1})});
    const auto sum = g.op("Tanh", {g.op("Add", {from_emb, from_c0})});
    // Splits the last axis into taps and pairs, giving [1, T, df, order, 2] with values between -1
    // and 1 from the Tanh.
    g.output(g.op("Reshape", {sum, g.int64s({0, 0, df, order, 2})}), "coefs");
    return g.bytes();
}

std::string config_ini(const FixtureSizes& z) {
    std::string out;
    out += "[deepfilternet]\n";
    out += "conv_lookahead = " + std::to_string(z.conv_lookahead) + "\n";
    out += "conv_ch = " + std::to_string(z.conv_ch) + "\n";
    out += "emb_hidden_dim = " + std::to_string(z.hidden) + "\n\n";
    out += "[df]\n";
    out += "sr = " + std::to_string(z.sr) + "\n";
    out += "fft_size = " + std::to_string(z.fft_size) + "\n";
    out += "hop_size = " + std::to_string(z.hop_size) + "\n";
    out += "nb_erb = " + std::to_string(z.nb_erb) + "\n";
    out += "nb_df = " + std::to_string(z.nb_df) + "\n";
    // Copied as text, not formatted from a number, so the exact spelling in the file is up to the
    // caller.
    out += "norm_tau = " + z.norm_tau + "\n";
    out += "lsnr_max = 35\nlsnr_min = -15\n";
    out += "min_nb_erb_freqs = " + std::to_string(z.min_nb_erb_freqs) + "\n";
    out += "df_order = " + std::to_string(z.df_order) + "\n";
    out += "df_lookahead = " + std::to_string(z.df_lookahead) + "\n\n";
    out += "[train]\nmodel = " + z.model + "\n";
    return out;
}

std::string as_string(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

Bytes tar_archive(const std::vector<ArchiveEntry>& entries, bool gzip, TarFormat format) {
    Bytes out;
    archive* a = archive_write_new();
    if (gzip) archive_write_add_filter_gzip(a);
    if (format == TarFormat::Pax) {
        archive_write_set_format_pax_restricted(a);
    } else {
        archive_write_set_format_gnutar(a);
    }
    // Leaves the last output block unpadded, so the archive ends where its data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    // A lambda without captures converts to the C callback pointer, so the target vector travels
    // through the client pointer. Returning the full length reports that all bytes were taken.
    const auto write = [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
        auto* bytes = static_cast<Bytes*>(client);
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        bytes->insert(bytes->end(), p, p + length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) throw std::runtime_error("archive open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, e.directory ? 0755 : 0644);
        // Tar stores the size in the header, ahead of the data, so it has to be known before
        // archive_write_header. Directories get size 0 and their content is ignored.
        archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.content.size()));
        archive_write_header(a, entry);
        if (!e.directory && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the end of the archive through the callback, so
    // out is complete only after this call and must stay in place until then.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// One set of sizes for all entries keeps the network shapes and config.ini in agreement. Tests can
// change or drop entries before packing them with tar_archive.
std::vector<ArchiveEntry> model_entries(const FixtureSizes& sizes) {
    return {
        {"enc.onnx", as_string(encoder_onnx(sizes))},
        {"erb_dec.onnx", as_string(erb_decoder_onnx(sizes))},
        {"df_dec.onnx", as_string(df_decoder_onnx(sizes))},
        {"config.ini", config_ini(sizes)},
        {"version.txt", "fixture-model\n"},
    };
}

Bytes model_archive(const FixtureSizes& sizes) { return tar_archive(model_entries(sizes)); }

}  // namespace quenda::deepfilter_fixture
