/*
 * Builds error events and posts them from one thread of its own, so a reporting caller never waits
 * for the network. capture() fills in an event from the options and the shared scope, passes it
 * through the hook, and queues the finished envelope as text; run_sender() takes the envelopes out
 * one at a time. One mutex guards the tags and breadcrumbs, another the queue count and the
 * shutdown state, and the two are never held together. close() must have joined the thread before
 * the members go, since the thread works on them through a plain pointer.
 */
#include "client.hpp"

#include <quenda/base/uuid.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/os_info.hpp>

namespace quenda::error_reporting {

namespace {

constexpr std::string_view kTarget = "quenda_error_reporting";
// Events beyond this many waiting are dropped rather than held in memory.
constexpr std::size_t kQueueCapacity = 64;
// Far longer than the shutdown timeout, so one slow request can outlast close()'s wait; that is
// why requests also carry the cancellation token.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::map<std::string, std::map<std::string, std::string>> system_contexts() {
    const auto os = platform::os_info();
    return {
        {"os", {{"name", std::string(platform::kOsName)}, {"version", platform::os_version(os.release)},
                {"kernel_version", os.release}}},
        {"device", {{"arch", platform::os_arch(os.machine)}}},
    };
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::start(ClientOptions options) {
    http::ClientOptions http_options;
    http_options.connect_timeout = std::chrono::seconds(10);
    http_options.total_timeout = kRequestTimeout;
    auto http = http::Client::create(http_options);
    if (!http) return std::unexpected(std::move(http.error()));
    // The constructor is private, which rules out make_shared here.
    std::shared_ptr<Client> client(new Client(std::move(options), std::move(*http)));
    auto [sender, receiver] = rt::mpsc::channel<std::string>(kQueueCapacity);
    client->sender_.emplace(std::move(sender));
    // The thread holds the client only weakly through this pointer: the client joins it.
    Client* self = client.get();
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "error-reporting"},
                                   [self, receiver = std::move(receiver)]() mutable { self->run_sender(std::move(receiver)); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    // Set only once the thread runs: if the spawn fails, thread_ stays empty and the destructor's
    // close() returns at once with nothing to join.
    client->thread_.emplace(std::move(*thread));
    return client;
}

// The header reads options_, not the parameter, which has been moved from by then. This relies on
// options_ being declared before auth_header_, as members are initialised in declaration order.
Client::Client(ClientOptions options, http::Client http)
    : options_(std::move(options)),
      http_(std::move(http)),
      contexts_(system_contexts()),
      auth_header_("Sentry sentry_version=7, sentry_client=quenda/" + options_.release +
                   ", sentry_key=" + options_.dsn.public_key) {}

Client::~Client() { close(kShutdownTimeout); }

void Client::set_tag(std::string key, std::string value) {
    std::lock_guard lock(scope_mutex_);
    tags_.insert_or_assign(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> Client::tags() const {
    std::lock_guard lock(scope_mutex_);
    return {tags_.begin(), tags_.end()};
}

void Client::add_breadcrumb(log::Breadcrumb breadcrumb) {
    // Adding and trimming share one lock, so capture() never copies a list over the limit: with a
    // limit of 100, the 101st breadcrumb pushes out the first.
    std::lock_guard lock(scope_mutex_);
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void Client::capture(Event event, std::map<std::string, std::string> extra) {
    // An id or timestamp already set by the caller is kept. A UUID has 36 characters, and without
    // its four dashes the 32 hexadecimal digits the event needs.
    if (event.event_id.empty()) {
        std::string id = base::new_uuid_v4();
        std::erase(id, '-');
        event.event_id = std::move(id);
    }
    if (event.timestamp == std::chrono::system_clock::time_point{}) event.timestamp = std::chrono::system_clock::now();
    event.release = options_.release;
    event.server_name = options_.server_name;
    event.environment = options_.environment;
    event.contexts = contexts_;
    event.extra = std::move(extra);
    {
        std::lock_guard lock(scope_mutex_);
        // emplace leaves an existing key alone, so a tag set on the event itself wins over the
        // scope's tag of the same name.
        for (const auto& [key, value] : tags_) event.tags.emplace(key, value);
        event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    // The hook runs with no lock held, so it may itself use the scope. It takes the event by
    // value; an empty result ends the report here.
    if (options_.before_send) {
        auto kept = options_.before_send(std::move(event));
        if (!kept) return;
        event = std::move(*kept);
    }
    std::string body = envelope(event);
    bool dropped = false;
    {
        std::lock_guard lock(queue_mutex_);
        // close() empties sender_ under this same mutex, so a report that arrives during or after
        // shutdown is dropped quietly.
        if (!sender_) return;
        if (sender_->try_send(std::move(body))) {
            // Counted under the lock that also covers try_send: the sender thread may receive the
            // body at once, but its decrement has to wait for this increment, so the unsigned
            // count cannot wrap below zero.
            ++in_queue_;
        } else {
            dropped = true;
        }
    }
    if (dropped) QLOG_DEBUG(kTarget, "Dropped an error report: the queue is full");
}

void Client::run_sender(rt::mpsc::Receiver<std::string> receiver) {
    while (auto body = receiver.blocking_recv()) {
        http::Request request{"POST", options_.dsn.envelope_url(),
                              {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_header_}},
                              std::move(*body)};
        // The body is moved into the request and a failure is only logged, so each report gets one
        // attempt.
        auto response = http_.send_blocking(std::move(request), {}, abandon_);
        // Only below the breadcrumb threshold: a failed delivery must not feed the next report.
        if (!response) {
            QLOG_DEBUG(kTarget, "Failed to send an error report: {}", response.error().message());
        } else if (response->status >= 300) {
            QLOG_DEBUG(kTarget, "The error-reporting service refused a report with status {}", response->status);
        }
        {
            std::lock_guard lock(queue_mutex_);
            // Lowered after the attempt, whether it worked or not: zero means nothing is waiting
            // or under way, not that everything was delivered.
            --in_queue_;
        }
        idle_.notify_all();
    }
    {
        std::lock_guard lock(queue_mutex_);
        sender_done_ = true;
    }
    idle_.notify_all();
}

// Returns nothing, so a caller cannot tell a timeout from an empty queue. Reports queued by other
// threads during the wait prolong it, up to the timeout.
void Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_mutex_);
    idle_.wait_for(lock, timeout, [&] { return in_queue_ == 0 || sender_done_; });
}

void Client::close(std::chrono::milliseconds timeout) {
    std::optional<rt::ThreadJoinHandle<void>> thread;
    {
        std::unique_lock lock(queue_mutex_);
        // The first call takes the handle, so a later one, such as the destructor's after an
        // explicit close, does nothing.
        if (!thread_) return;
        thread = std::move(thread_);
        // Moving from an optional leaves it engaged; without the reset the check above would let a
        // second call through.
        thread_.reset();
        sender_.reset();  // the sender drains what is queued, then ends
        // The wait releases the mutex, which the sender needs in order to count down and to set
        // sender_done_.
        idle_.wait_for(lock, timeout, [&] { return sender_done_; });
    }
    // Past the deadline: abandon the rest, which ends the sender at once.
    abandon_.cancel();
    thread->join();
}

}  // namespace quenda::error_reporting
