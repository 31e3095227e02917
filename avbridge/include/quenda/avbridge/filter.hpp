#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/frame.hpp>

struct AVFilter;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFilterInOut;

namespace quenda::avbridge::filter {

// A filter that FFmpeg provides, found by name.
class Filter {
public:
    explicit Filter(const AVFilter* filter) : filter_(filter) {}
    [[nodiscard]] std::string name() const;
    [[nodiscard]] const AVFilter* raw() const { return filter_; }

private:
    const AVFilter* filter_;
};

std::optional<Filter> find(std::string_view name);

// One filter instance inside a graph; owns nothing and is valid while its graph lives.
class FilterContext {
public:
    explicit FilterContext(AVFilterContext* context) : context_(context) {}

    [[nodiscard]] std::string name() const;

    // Buffer source: push one frame / signal the end of input.
    Status add_frame(Frame& frame);
    Status flush();
    // Buffer sink: pull one frame; Again and Eof are the flow results.
    Status get_frame(Frame& frame);
    // Buffer sink: hand out frames of exactly this many samples.
    void set_frame_size(std::uint32_t samples);

    // Output constraints of an audio buffer sink. Failures are silent (they show when the
    // graph is validated or the first frame passes).
    void set_sample_format(SampleFormat format);
    void set_sample_rate(std::uint32_t rate);
    // Records the layout as the sink's only accepted layout.
    void set_channel_layout(const ChannelLayout& layout);

    [[nodiscard]] AVFilterContext* raw() { return context_; }
    [[nodiscard]] const AVFilterContext* raw() const { return context_; }

private:
    AVFilterContext* context_;
};

class GraphParser;

// Owner of one FFmpeg filter graph and, through it, of its filter instances.
class Graph {
public:
    Graph();
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    Graph(Graph&& other) noexcept : graph_(std::exchange(other.graph_, nullptr)) {}
    Graph& operator=(Graph&& other) noexcept;

    Result<FilterContext> add(const Filter& filter, std::string_view name, std::string_view args);
    [[nodiscard]] std::optional<FilterContext> get(std::string_view name) const;
    // A parser whose `outputs` list starts with the named instance's pad.
    Result<GraphParser> output(std::string_view name, int pad);
    // Checks and links the whole graph (avfilter_graph_config).
    Status validate();

    [[nodiscard]] AVFilterGraph* raw() { return graph_; }
    [[nodiscard]] const AVFilterGraph* raw() const { return graph_; }

private:
    AVFilterGraph* graph_;
};

// Links the open ends of a textual description to named instances of a graph. `outputs`
// names the instances whose output pads feed the description's inputs (the source);
// `inputs` names those whose input pads take the description's outputs (the sink).
class GraphParser {
public:
    explicit GraphParser(Graph& graph) : graph_(&graph) {}
    ~GraphParser();
    GraphParser(const GraphParser&) = delete;
    GraphParser& operator=(const GraphParser&) = delete;
    GraphParser(GraphParser&& other) noexcept
        : graph_(other.graph_),
          inputs_(std::exchange(other.inputs_, nullptr)),
          outputs_(std::exchange(other.outputs_, nullptr)) {}
    GraphParser& operator=(GraphParser&&) = delete;

    // InvalidData when no instance has the name (nothing is added then).
    Status input(std::string_view name, int pad);
    Status output(std::string_view name, int pad);
    // Parses the description into the graph; both lists are freed whatever the result.
    Status parse(std::string_view description) &&;

private:
    Status append(AVFilterInOut** list, std::string_view name, int pad);
    Graph* graph_;
    AVFilterInOut* inputs_ = nullptr;
    AVFilterInOut* outputs_ = nullptr;
};

}  // namespace quenda::avbridge::filter
