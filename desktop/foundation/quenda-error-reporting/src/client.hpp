#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <quenda/error_reporting/dsn.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/error_reporting/event.hpp>
#include <quenda/http/client.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>

namespace quenda::error_reporting {

struct ClientOptions {
    Dsn dsn;
    std::string release;
    std::string server_name = "client";
    std::string environment;
    std::size_t max_breadcrumbs = kMaxBreadcrumbs;
    std::function<std::optional<Event>(Event)> before_send;
};

// The client: the process-wide scope, the event building, and one sender thread that posts
// envelopes from a bounded queue.
class Client final : public log::BreadcrumbClient {
public:
    static base::Result<std::shared_ptr<Client>> start(ClientOptions options);
    ~Client() override;

    void set_tag(std::string key, std::string value);
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> tags() const;
    void add_breadcrumb(log::Breadcrumb breadcrumb) override;

    // Applies the scope (tags, breadcrumbs, release, contexts) and `extra`, runs the
    // before-send hook and queues what it gives back. Never waits for the network.
    void capture(Event event, std::map<std::string, std::string> extra);
    // Waits until everything queued has been sent, at most `timeout`.
    void flush(std::chrono::milliseconds timeout);
    // Flushes, then stops the sender; what is not sent by the deadline is dropped.
    void close(std::chrono::milliseconds timeout);

private:
    explicit Client(ClientOptions options, http::Client http);
    void run_sender(rt::mpsc::Receiver<std::string> receiver);

    const ClientOptions options_;
    const http::Client http_;
    const std::map<std::string, std::map<std::string, std::string>> contexts_;
    const std::string auth_header_;

    mutable std::mutex scope_mutex_;
    std::map<std::string, std::string> tags_;
    std::deque<log::Breadcrumb> breadcrumbs_;

    std::mutex queue_mutex_;
    std::condition_variable idle_;
    std::optional<rt::mpsc::Sender<std::string>> sender_;
    std::size_t in_queue_ = 0;  // queued or being sent
    bool sender_done_ = false;
    rt::CancellationToken abandon_;  // cancels delivery once the deadline has passed
    std::optional<rt::ThreadJoinHandle<void>> thread_;
};

}  // namespace quenda::error_reporting
