#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace quenda::testing {

class LogCapture::CaptureSink : public quenda::log::Sink {
public:
    void write(const quenda::log::Record& r) override {
        std::lock_guard lock(mutex);
        entries.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedLog> entries;
};

void PrintTo(const CapturedLog& e, std::ostream* os) {
    *os << "(" << quenda::log::level_name(e.level) << ", " << e.target << ", \"" << e.text << "\")";
}

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()), previous_level_(quenda::log::max_level()) {
    quenda::log::set_max_level(quenda::log::Level::Trace);
    quenda::log::add_sink(sink_);
}

LogCapture::~LogCapture() {
    quenda::log::remove_sink(sink_.get());
    quenda::log::set_max_level(previous_level_);
}

std::vector<CapturedLog> LogCapture::entries() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->entries;
}

bool LogCapture::contains(quenda::log::Level level, std::string_view target, std::string_view text) const {
    std::lock_guard lock(sink_->mutex);
    return std::ranges::any_of(sink_->entries, [&](const CapturedLog& e) {
        return e.level == level && e.target == target && e.text == text;
    });
}

std::vector<CapturedLog> LogCapture::matching(std::string_view fragment) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<CapturedLog> out;
    for (const auto& e : sink_->entries)
        if (e.text.find(fragment) != std::string::npos) out.push_back(e);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->entries.clear();
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenda-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

void TempDir::let_everyone_in() const {
    if (::chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + path_.string());
}

TempDir::~TempDir() {
    // What a test ran may still be removing files of its own in here as the folder goes (a
    // database's journal as its connection closes, a socket as its server ends), and the
    // library's remove_all gives up at the first entry that is gone by the time it reaches it,
    // or that something added before it could remove the folder, leaving the rest behind: go
    // over what is left again for up to a second, then say what could not be removed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::error_code ec;
    for (;;) {
        ec.clear();
        std::filesystem::remove_all(path_, ec);
        if (!ec) return;
        const bool changed_meanwhile =
            ec == std::errc::no_such_file_or_directory || ec == std::errc::directory_not_empty;
        if (!changed_meanwhile || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "could not remove the test folder %s: %s\n", path_.c_str(), ec.message().c_str());
}

}  // namespace quenda::testing
