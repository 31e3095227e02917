// One long line of a process file read by the session reader, reported in bytes per second of
// the file:
//
//   SessionReaderLongRecord   a session of one file: its header and one record line just
//                             under the reader's line limit, read to the end
//   PlainRead                 the same file read with read() in 64 KiB pieces (the reference)
//   SessionReaderPastTheLimit a file whose last line is a 3 GB hole: the reader gives up on
//                             the line at the limit, so its time is that of the limit's bytes
//
// and the memory a file of long records takes when read by a slow reader (one that takes
// 50 ms over each record, as a terminal may), as the counter rss_growth_mb (how far the
// process's peak resident memory rose above its resident memory before the run):
//
//   SessionReaderOneLongRecord     one record of 15 MiB (the reference)
//   SessionReaderTwentyLongRecords twenty such records: the file's read-ahead is bounded in
//                                  bytes, so the growth stays within a few records' worth,
//                                  under kMostGrowthMb (reported as an error past it), where
//                                  twenty records waiting at once take some 290 MB
//
// The files are written once and stay in the page cache for every run.

#include <quenda/log_reader/session_reader.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <quenda/rt/rt.hpp>

#include "memory_watch.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
using quenda::log_reader::SessionReader;

constexpr std::uintmax_t kHole = 3'000'000'000ull;
constexpr std::size_t kLongArgs = 15 * 1024 * 1024;
// `quenda log` rests at about 100 MB; with this it reads such a file in under 300 MB.
constexpr double kMostGrowthMb = 200;

// A session folder holding "1-0.log": a header, then `line` and `hole` bytes never written.
fs::path make_session(const quenda::bench::ScratchDir& dir, const std::string& name, const std::string& line,
                      std::uintmax_t hole) {
    const fs::path session = dir / name;
    fs::create_directories(session);
    const std::string header = "{\"name\":\"main\",\"pid\":1}\n";
    {
        std::ofstream out(session / "1-0.log", std::ios::binary);
        out << header << line;
        if (!out) throw std::runtime_error("cannot write the benchmark's input");
    }
    if (hole > 0) fs::resize_file(session / "1-0.log", header.size() + line.size() + hole);
    return session;
}

const quenda::bench::ScratchDir& scratch() {
    static const quenda::bench::ScratchDir dir("quenda-bench-log-reader-");
    return dir;
}

const fs::path& long_record_session() {
    static const fs::path path = [] {
        const std::string prefix = "{\"time\":1,\"level\":3,\"args\":\"";
        const std::string suffix = "\"}\n";
        const std::size_t args = quenda::log_reader::kMaxLogLineLength - prefix.size() - suffix.size();
        return make_session(scratch(), "1", prefix + std::string(args, 'x') + suffix, 0);
    }();
    return path;
}

const fs::path& past_the_limit_session() {
    static const fs::path path = make_session(scratch(), "2", "{\"time\":1,\"level\":3,\"args\":\"a\"}\n", kHole);
    return path;
}

// A session of one file holding `count` records of kLongArgs bytes of text each.
fs::path long_records_session(const std::string& name, std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines += "{\"time\":" + std::to_string(i) + ",\"level\":3,\"args\":\"" + std::string(kLongArgs, 'x') + "\"}\n";
    }
    return make_session(scratch(), name, lines, 0);
}

// Reads the session to its end, pausing `per_record` after each record as a slow reader does
// (a terminal that takes its time to show a long record): the reading tasks then read ahead
// as far as they may.
rt::Task<std::size_t> read_to_end(fs::path session, std::chrono::milliseconds per_record) {
    quenda::log::LogSession named{session.filename().string(), session, 0};
    auto opening = SessionReader::open(std::move(named));
    auto opened = co_await std::move(opening);
    if (!opened) co_return 0;
    std::shared_ptr<SessionReader> reader = std::move(*opened);
    std::size_t records = 0;
    for (;;) {
        auto next = co_await reader->next_record();
        if (std::holds_alternative<quenda::log_reader::End>(next)) co_return records;
        if (std::holds_alternative<quenda::log_reader::LogEntry>(next)) {
            ++records;
            if (per_record.count() > 0) co_await rt::sleep(per_record);
        } else {
            co_await rt::sleep(std::chrono::milliseconds(1));
        }
    }
}

void read_session(benchmark::State& state, const fs::path& session, std::int64_t bytes, std::size_t expected = 1,
                  std::chrono::milliseconds per_record = std::chrono::milliseconds(0)) {
    auto runtime = rt::Runtime::build(rt::RuntimeOptions{});
    if (!runtime) {
        state.SkipWithError("no runtime");
        return;
    }
    for (auto _ : state) {
        const std::size_t records = runtime->block_on(read_to_end(session, per_record));
        if (records != expected) state.SkipWithError("the records were not all read");
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void SessionReaderLongRecord(benchmark::State& state) {
    const fs::path& session = long_record_session();
    read_session(state, session, static_cast<std::int64_t>(fs::file_size(session / "1-0.log")));
}

void PlainRead(benchmark::State& state) {
    const fs::path file = long_record_session() / "1-0.log";
    std::vector<char> buffer(64 * 1024);
    std::int64_t total = 0;
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the input");
            break;
        }
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += n;
        ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(total);
}

// Bytes of the limit: what the reader reads of the file before it gives up on the line.
void SessionReaderPastTheLimit(benchmark::State& state) {
    read_session(state, past_the_limit_session(), static_cast<std::int64_t>(quenda::log_reader::kMaxLogLineLength));
}

// Reads a session of `count` long records slowly, then reports how far the peak resident memory
// grew.
void read_long_records(benchmark::State& state, const fs::path& session, std::size_t count, double most_mb) {
    const auto bytes = static_cast<std::int64_t>(fs::file_size(session / "1-0.log"));
    // Freed memory still resident (the cases before, the file's making) would otherwise hide
    // the growth.
    ::malloc_trim(0);
    const long before = quenda::bench::start_memory_watch();
    read_session(state, session, bytes, count, std::chrono::milliseconds(50));
    quenda::bench::hold_memory_target(state, "rss_growth_mb", "peak resident memory grew by",
                                      quenda::bench::rss_growth_mb(before), most_mb);
}

void SessionReaderOneLongRecord(benchmark::State& state) {
    static const fs::path session = long_records_session("3", 1);
    read_long_records(state, session, 1, kMostGrowthMb);
}

void SessionReaderTwentyLongRecords(benchmark::State& state) {
    static const fs::path session = long_records_session("4", 20);
    read_long_records(state, session, 20, kMostGrowthMb);
}

}  // namespace

BENCHMARK(SessionReaderLongRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(SessionReaderPastTheLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(SessionReaderOneLongRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SessionReaderTwentyLongRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
