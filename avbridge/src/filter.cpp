/*
 * Finds libavfilter filters, builds a graph of them and moves frames through its ends. A Graph
 * owns the AVFilterGraph and FFmpeg frees the filter contexts with it, so a FilterContext is of
 * use just while its graph lives. The calls go in this order: add the source and sink, name them
 * to a GraphParser, parse a description that links them, validate, then push frames into the
 * source and pull them from the sink.
 */
#include <quenda/avbridge/filter.hpp>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <string>

#include <quenda/base/fatal.hpp>

namespace quenda::avbridge::filter {

std::string Filter::name() const { return filter_->name; }

// A string_view need not end in a null byte, which FFmpeg's C strings require, so the name is
// copied first.
std::optional<Filter> find(std::string_view name) {
    const std::string n(name);
    const AVFilter* f = avfilter_get_by_name(n.c_str());
    if (!f) return std::nullopt;
    return Filter(f);
}

// FilterContext

std::string FilterContext::name() const { return context_->name ? context_->name : ""; }

// On success FFmpeg takes over the references of a reference-counted frame and leaves it blank. On
// an error the frame stays as it was.
Status FilterContext::add_frame(Frame& frame) {
    const int rc = av_buffersrc_add_frame(context_, frame.raw());
    if (rc != 0) return fail(Error::from_code(rc));
    return {};
}

// A null frame marks the end of the stream; what the filters still hold then comes out through
// get_frame.
Status FilterContext::flush() {
    const int rc = av_buffersrc_add_frame(context_, nullptr);
    if (rc != 0) return fail(Error::from_code(rc));
    return {};
}

// EAGAIN (more input is needed) and the end of the stream also arrive here as errors, so callers
// must tell them from real failures.
Status FilterContext::get_frame(Frame& frame) {
    const int rc = av_buffersink_get_frame(context_, frame.raw());
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

// Acts on the sink's input link, so the sink must be linked before this is called.
void FilterContext::set_frame_size(std::uint32_t samples) { av_buffersink_set_frame_size(context_, samples); }

// Writes a list of one int. The search flag lets the option be found among the filter's private
// ones.
void FilterContext::set_sample_format(SampleFormat format) {
    const int value = format.to_ffmpeg();
    (void)av_opt_set_bin(context_, "sample_fmts", reinterpret_cast<const std::uint8_t*>(&value), sizeof value,
                         AV_OPT_SEARCH_CHILDREN);
}

void FilterContext::set_sample_rate(std::uint32_t rate) {
    // The sink's list holds ints; a 64-bit value written as 8 bytes is read as two entries,
    // the rate and 0, so the option takes the int form.
    const int value = static_cast<int>(rate);
    (void)av_opt_set_bin(context_, "sample_rates", reinterpret_cast<const std::uint8_t*>(&value), sizeof value,
                         AV_OPT_SEARCH_CHILDREN);
}

void FilterContext::set_channel_layout(const ChannelLayout& layout) {
    // FFmpeg 5.1's sink takes its layouts as text ("ch_layouts"); the binary form of the
    // option is not read there.
    auto text = layout.describe();
    if (!text) return;
    (void)av_opt_set(context_, "ch_layouts", text->c_str(), AV_OPT_SEARCH_CHILDREN);
}

// Graph

Graph::Graph() : graph_(avfilter_graph_alloc()) {
    if (!graph_) base::fatal("out of memory");
}

Graph::~Graph() {
    if (graph_) avfilter_graph_free(&graph_);
}

Graph& Graph::operator=(Graph&& other) noexcept {
    if (this != &other) {
        if (graph_) avfilter_graph_free(&graph_);
        graph_ = std::exchange(other.graph_, nullptr);
    }
    return *this;
}

Result<FilterContext> Graph::add(const Filter& filter, std::string_view name, std::string_view args) {
    const std::string n(name);
    const std::string a(args);
    AVFilterContext* ctx = nullptr;
    const int rc = avfilter_graph_create_filter(&ctx, filter.raw(), n.c_str(), a.c_str(), nullptr, graph_);
    if (rc < 0) return fail(Error::from_code(rc));
    return FilterContext(ctx);
}

std::optional<FilterContext> Graph::get(std::string_view name) const {
    const std::string n(name);
    AVFilterContext* ctx = avfilter_graph_get_filter(graph_, n.c_str());
    if (!ctx) return std::nullopt;
    return FilterContext(ctx);
}

// The parser keeps hold of this graph, which must outlive it.
Result<GraphParser> Graph::output(std::string_view name, int pad) {
    GraphParser parser(*this);
    if (auto st = parser.output(name, pad); !st) return fail(st.error());
    return parser;
}

// Checks the links and settles formats between filters, so it comes after parsing and before the
// first frame.
Status Graph::validate() {
    const int rc = avfilter_graph_config(graph_, nullptr);
    if (rc != 0) return fail(Error::from_code(rc));
    return {};
}

// GraphParser

GraphParser::~GraphParser() {
    avfilter_inout_free(&inputs_);
    avfilter_inout_free(&outputs_);
}

Status GraphParser::append(AVFilterInOut** list, std::string_view name, int pad) {
    const std::string n(name);
    AVFilterContext* ctx = avfilter_graph_get_filter(graph_->raw(), n.c_str());
    if (!ctx) return fail(ErrorKind::InvalidData);
    AVFilterInOut* entry = avfilter_inout_alloc();
    if (!entry) base::fatal("out of memory");
    // The list's free function releases the name with FFmpeg's allocator, so the copy must come
    // from there too.
    entry->name = av_strdup(n.c_str());
    if (!entry->name) base::fatal("out of memory");
    entry->filter_ctx = ctx;
    entry->pad_idx = pad;
    entry->next = nullptr;
    // Walking pointers to links lets an empty list and a filled one share the same append, and
    // keeps the entries in call order.
    AVFilterInOut** tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    return {};
}

Status GraphParser::input(std::string_view name, int pad) { return append(&inputs_, name, pad); }
// Outputs are open ends that feed the description, such as a source; inputs receive its result,
// such as a sink.
Status GraphParser::output(std::string_view name, int pad) { return append(&outputs_, name, pad); }

Status GraphParser::parse(std::string_view description) && {
    const std::string d(description);
    const int rc = avfilter_graph_parse_ptr(graph_->raw(), d.c_str(), &inputs_, &outputs_, nullptr);
    // FFmpeg leaves unmatched ends in the lists. Freeing sets both to null, so the destructor's
    // own free then does nothing.
    avfilter_inout_free(&inputs_);
    avfilter_inout_free(&outputs_);
    if (rc < 0) return fail(Error::from_code(rc));
    return {};
}

}  // namespace quenda::avbridge::filter
