// upload_feedback_archive_once of a 200 MB file to a server on 127.0.0.1 that reads and
// discards the body, beside a plain libcurl PUT of the same file in the same run. Each run
// reports its rate (bytes per second) and, as the counter rss_growth_mb, how far the
// process's peak resident memory rose above its resident memory before the upload.

#include "process/main/runtime/actors/account/feedback.hpp"
#include "loopback_server.hpp"
#include "memory_watch.hpp"
#include "scratch_dir.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace feedback = quenda::process::main::runtime::actors::account::feedback;

// A whole number of the fixture's 1 MiB chunks, so the file comes out at exactly 209,715,200
// bytes, the length that the plain PUT announces.
constexpr std::size_t kFileSize = 200u * 1024u * 1024u;

// Reads each request's headers and announced body, throws the body away and answers 200.
class DiscardingServer {
public:
    [[nodiscard]] std::string url() const { return server_.origin() + "/upload?signature=x"; }

private:
    // Serves one request per connection. A read that returns 0 or an error ends it without a
    // reply, so the client sees a failed transfer and not a 200.
    static void answer(int fd) {
        std::array<char, 256 * 1024> buffer{};
        std::string head;
        std::size_t body_seen = 0;
        for (;;) {
            const auto n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            head.append(buffer.data(), static_cast<std::size_t>(n));
            const auto end = head.find("\r\n\r\n");
            // The blank line may be split between two reads, so the search covers everything
            // gathered so far and not just the newest bytes.
            if (end == std::string::npos) continue;
            // The read that completes the headers may already hold body bytes. With 1000 bytes
            // gathered and the blank line at 196, 800 of them are body. This has to be counted
            // before the resize drops them.
            body_seen = head.size() - end - 4;
            head.resize(end);
            break;
        }
        std::size_t length = 0;
        // Header names are case-insensitive; lowering them lets one search match any spelling.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // 15 is the length of "content-length:", and strtoull skips the space after it. Without
        // that header the length stays 0 and the reply goes out at once.
        if (auto at = head.find("content-length:"); at != std::string::npos) length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        // Counts up to the announced length and does not wait for end of file, since a client may
        // hold the connection open until it has its reply.
        while (body_seen < length) {
            const auto n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            body_seen += static_cast<std::size_t>(n);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto written = ::write(fd, reply.data(), reply.size());
    }

    quenda::bench::LoopbackServer server_{&DiscardingServer::answer};
};

struct Fixture {
    Fixture() {
        quenda::log::set_max_level(quenda::log::LevelFilter::Off);
        std::ofstream out(file, std::ios::binary);
        std::string chunk(1024 * 1024, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
        for (std::size_t written = 0; written < kFileSize; written += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // Declaration order matters: `file` is built from `dir`, and the constructor's body writes to
    // `file`. Destruction runs in reverse, so the server goes before the folder.
    quenda::bench::ScratchDir dir{"quenda-bench-upload-"};
    std::filesystem::path file = dir.path() / "feedback.zip";
    DiscardingServer server;
};

// Built on the first call and shared by both benchmarks, which therefore send the same file to the
// same server.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, long rss_before) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    state.counters["rss_growth_mb"] = quenda::bench::rss_growth_mb(rss_before);
}

void BM_UploadFeedbackArchiveOnce(benchmark::State& state) {
    auto& f = fixture();
    // Comes after fixture(), so that writing the file on first use is not part of the watched
    // span.
    const long before = quenda::bench::start_memory_watch();
    for (auto _ : state) {
        auto uploaded = quenda::rt::block_on(feedback::upload_feedback_archive_once(f.file, f.server.url()));
        if (!uploaded) state.SkipWithError(uploaded.error().message().c_str());
    }
    report(state, before);
}

// At the end of the file fread returns 0, which libcurl takes as the end of the upload.
std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* file) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}

void BM_PlainCurlPut(benchmark::State& state) {
    auto& f = fixture();
    const long before = quenda::bench::start_memory_watch();
    for (auto _ : state) {
        std::FILE* file = std::fopen(f.file.c_str(), "rb");
        CURL* easy = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/zip");
        // An empty value removes the "Expect: 100-continue" that libcurl may add to a large
        // upload. The server sends no interim reply, so libcurl would otherwise pause before
        // sending the body.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, f.server.url().c_str());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // Makes libcurl send a Content-Length, which the server relies on to know how much body to
        // read.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_file);
        curl_easy_setopt(easy, CURLOPT_READDATA, file);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        const CURLcode code = curl_easy_perform(easy);
        // libcurl does not copy the header list, so it has to live until the transfer is over.
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        std::fclose(file);
        if (code != CURLE_OK) state.SkipWithError(curl_easy_strerror(code));
    }
    report(state, before);
}

// Wall-clock time, because the transfer also waits on the server's side, which this thread's
// processor time would leave out.
BENCHMARK(BM_UploadFeedbackArchiveOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainCurlPut)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
