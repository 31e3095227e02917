// Reads and writes a generated document of ~1 MB of records (a map of timeline segments
// keyed by id, in the model's shape) and reports MB/s. The reference parsers run on the
// same bytes in the same run.

#include <quenda/base/id_map.hpp>
#include <quenda/json/json.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace bench {

struct Status {
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Recovering {
        double progress = 0;
        bool operator==(const Recovering&) const = default;
    };
    // Ready comes first, so a default-constructed Status is Ready; document() relies on this and
    // assigns only the Recovering case.
    std::variant<Ready, Recovering> value;
    bool operator==(const Status&) const = default;
};

struct Segment {
    std::string id;
    std::string scene_id;
    std::string take_id;
    double start = 0;
    double end = 0;
    std::int32_t order = 0;
    bool edited = false;
    std::optional<std::string> group;
    std::optional<double> volume;
    Status status;
    std::vector<std::string> tags;
    bool operator==(const Segment&) const = default;
};

struct Timeline {
    std::string scene_id;
    std::uint32_t version = 0;
    // The key repeats the id held in the segment itself, so each id appears twice in memory.
    quenda::base::IdMap<std::string, Segment> segments;
    bool operator==(const Timeline&) const = default;
};

}  // namespace bench

template <>
struct quenda::json::Describe<bench::Status::Recovering> {
    using R = bench::Status::Recovering;
    // The two names are those of the enumeration and of its struct_variant entry below; a rename
    // has to change both places.
    static constexpr auto desc = variant_record<R>("Status", "Recovering", field<&R::progress>("progress"));
};
template <>
struct quenda::json::Describe<bench::Status> {
    // The cases stand in the order of the variant's alternatives: Ready, which carries no data,
    // then Recovering with its fields.
    static constexpr auto desc =
        enumeration<&bench::Status::value>("Status", tagged("kind"), unit("Ready"), struct_variant("Recovering"));
};
template <>
struct quenda::json::Describe<bench::Segment> {
    using S = bench::Segment;
    static constexpr auto desc = record<S>(
        "Segment", field<&S::id>("id"), field<&S::scene_id>("scene_id"), field<&S::take_id>("take_id"),
        field<&S::start>("start"), field<&S::end>("end"), field<&S::order>("order"), field<&S::edited>("edited"),
        field<&S::group>("group"), field<&S::volume>("volume"), field<&S::status>("status"), field<&S::tags>("tags"));
};
template <>
struct quenda::json::Describe<bench::Timeline> {
    using T = bench::Timeline;
    static constexpr auto desc = record<T>("Timeline", field<&T::scene_id>("scene_id"), field<&T::version>("version"),
                                           field<&T::segments>("segments"));
};

namespace {

// Lays out 32 random hex digits in groups of 8-4-4-4-12, like a UUID but with no version or
// variant bits set. Each digit uses the low four bits of a draw of its own, so one id advances the
// generator 32 times.
std::string make_id(std::mt19937_64& rng) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(36, '-');
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = kHex[rng() & 15];
    return s;
}

// Built on the first call and kept, so all benchmarks of a run share the same bytes. They call it
// ahead of their timed loops, which keeps the generation out of the figures. The seed is fixed,
// but the standard leaves the algorithm of uniform_real_distribution open, so the text may differ
// between standard libraries.
const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> time(0, 3600);
        bench::Timeline t;
        t.scene_id = make_id(rng);
        t.version = 7;
        const std::string scene = t.scene_id;
        while (true) {
            bench::Segment s;
            s.id = make_id(rng);
            s.scene_id = scene;
            s.take_id = make_id(rng);
            s.start = time(rng);
            s.end = s.start + time(rng) / 10;
            s.order = static_cast<std::int32_t>(rng() % 1000);
            s.edited = (rng() & 1) != 0;
            // The quotes inside the name make writers escape and readers unescape; without them no
            // string here would need it.
            if (rng() % 3 == 0) s.group = "group \"" + std::to_string(rng() % 10) + "\"";
            if (rng() % 2 == 0) s.volume = static_cast<double>(rng() % 100) / 100;
            if (rng() % 4 == 0) s.status.value = bench::Status::Recovering{static_cast<double>(rng() % 1000) / 1000};
            // Zero to two tags; the count is drawn once, in the initializer. The same tag can come
            // up twice.
            for (int k = static_cast<int>(rng() % 3); k > 0; --k) s.tags.push_back("tag" + std::to_string(rng() % 50));
            // The key is copied out first because the segment, its id included, is moved from in
            // the same call.
            const std::string id = s.id;
            t.segments.insert(id, std::move(s));
            // Measuring means serializing the whole timeline, so it is done only at every 64th
            // segment. The text therefore passes 1,000,000 bytes by at most about 64 segments.
            if (t.segments.size() % 64 == 0 && quenda::json::to_text(t).size() > 1000000) break;
        }
        return quenda::json::to_text(t);
    }();
    return text;
}

void set_bytes(benchmark::State& state) {
    // Rates count the bytes of the generated text, even where no text is read (ReadTypedFromValue)
    // or another library writes its own (NlohmannDump), so the figures share one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void ParseToValue(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = quenda::json::parse(text);
        // Keeps the optimizer from dropping the unused result. The value is destroyed inside the
        // loop, so freeing it is timed too.
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state);
}

void ReadTypedFromText(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto t = quenda::json::from_text<bench::Timeline>(text);
        if (!t) state.SkipWithError(t.error().message().c_str());
        benchmark::DoNotOptimize(t);
    }
    set_bytes(state);
}

void ReadTypedFromValue(benchmark::State& state) {
    const std::string& text = document();
    const quenda::json::Value parsed = *quenda::json::parse(text);
    for (auto _ : state) {
        // from_value is handed an rvalue, so each pass needs its own copy of the tree; the pause
        // keeps the copying out of the time.
        state.PauseTiming();
        quenda::json::Value copy = parsed;
        state.ResumeTiming();
        auto t = quenda::json::from_value<bench::Timeline>(std::move(copy));
        benchmark::DoNotOptimize(t);
    }
    set_bytes(state);
}

void WriteText(benchmark::State& state) {
    const auto t = *quenda::json::from_text<bench::Timeline>(document());
    std::string out;
    for (auto _ : state) {
        // Clearing leaves the capacity in place, so after the first pass the string hardly has to
        // grow. WriteValueText and NlohmannDump make a new string each pass and pay for its
        // allocation.
        out.clear();
        quenda::json::write_text(t, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

void WriteValueText(benchmark::State& state) {
    const auto v = *quenda::json::parse(document());
    for (auto _ : state) {
        auto out = quenda::json::to_text(v);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

void SimdjsonDomParse(benchmark::State& state) {
    // simdjson reads past the end of its input and needs the padding; that copy is made once,
    // untimed. The parser is reused as well, so later passes find its buffers already allocated.
    const simdjson::padded_string padded(document());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("simdjson failed");
        benchmark::DoNotOptimize(doc);
    }
    set_bytes(state);
}

void NlohmannParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // Throws on malformed input by default, hence no error check as in the simdjson loop.
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    set_bytes(state);
}

void NlohmannDump(benchmark::State& state) {
    const auto j = nlohmann::json::parse(document());
    for (auto _ : state) {
        auto out = j.dump();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

}  // namespace

// Microseconds suit the size: one pass over 1 MB at 1 GB/s takes about 1000 of them.
BENCHMARK(ParseToValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadTypedFromText)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadTypedFromValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteText)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteValueText)->Unit(benchmark::kMicrosecond);
BENCHMARK(SimdjsonDomParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMicrosecond);
