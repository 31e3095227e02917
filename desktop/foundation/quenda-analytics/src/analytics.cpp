/*
 * Connects callers on any thread to one detached event thread through a bounded queue. init builds
 * the queue, gives the receiving end to the new thread, then publishes the sending end in a
 * process-wide atomic pointer. send_event reads that pointer, copies the event and offers it to
 * the queue, so it takes no lock of its own here. Until init has published, events are logged as
 * errors and dropped.
 */
#include <quenda/analytics/analytics.hpp>

#include <atomic>
#include <filesystem>

#include <quenda/analytics/detail/handle.hpp>
#include <quenda/analytics/event_loop.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/os_info.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/thread.hpp>

namespace quenda::analytics {

namespace {

constexpr std::string_view kTarget = "quenda_analytics";
constexpr std::string_view kEventPrefix = "desktop.";

// Held by pointer so that one atomic exchange can publish the sender whole.
struct AnalyticsHandle {
    rt::mpsc::Sender<AnalyticsEvent> event_sender;
};

// Set at most once and never cleared: the queue's sending end lives until the process ends.
std::atomic<AnalyticsHandle*> g_analytics{nullptr};

// The debug form of a text: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_text(std::string_view text) { return base::quoted_path(std::filesystem::path(text)); }

struct EventThreadArgs {
    DefaultProperties defaults;
    std::chrono::nanoseconds flush_interval;
    rt::mpsc::Receiver<AnalyticsEvent> event_receiver;
    bool log_only;
    Delivery delivery;
};

// Blocks the thread on the event loop, which returns when the queue closes. Without a runtime no
// event could be handled, so that failure is fatal.
void run_event_thread(EventThreadArgs args) {
    auto runtime = rt::Runtime::current_thread();
    if (!runtime) base::fatal("Failed to create runtime for analytics: " + runtime.error().message());
    runtime->block_on(run_event_loop(EventLoopArgs{std::move(args.defaults), args.flush_interval,
                                                   std::move(args.event_receiver), args.log_only,
                                                   std::move(args.delivery)}));
}

}  // namespace

namespace detail {

// The first caller wins the exchange from null. Its release order pairs with the acquire load in
// send_event, so a thread that sees the pointer also sees a fully built sender. A later caller's
// handle is deleted, and its sender with it.
bool publish_event_sender(rt::mpsc::Sender<AnalyticsEvent> sender) {
    auto* handle = new AnalyticsHandle{std::move(sender)};
    AnalyticsHandle* expected = nullptr;
    if (g_analytics.compare_exchange_strong(expected, handle, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
    }
    delete handle;
    return false;
}

}  // namespace detail

base::Status init(AnalyticsConfig config) {
    auto [sender, receiver] = rt::mpsc::channel<AnalyticsEvent>(EVENT_QUEUE_CAPACITY);
    const auto os = platform::os_info();
    DefaultProperties defaults{
        .distinct_id = base::new_uuid_v4(),
        .app_version = std::move(config.app_version),
        .os_name = std::string(platform::kOsName),
        .os_version = platform::os_version(os.release),
        .os_arch = platform::os_arch(os.machine),
        .timezone = platform::time_zone_name(),
    };
    // Without a place to send to, events are only logged.
    const bool nowhere = config.service_address.empty() || config.project_key.empty();
    // The emptiness test above must come before these moves, which take the strings out of config.
    EventThreadArgs args{std::move(defaults), config.flush_interval, std::move(receiver), config.log_only || nowhere,
                         Delivery{std::move(config.service_address), std::move(config.project_key), kRequestTimeout}};
    // The lambda is mutable because args, which owns the receiver, has to be moved out of it.
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "event-thread"},
                                   [args = std::move(args)]() mutable { run_event_thread(std::move(args)); });
    if (!thread) return base::fail("Failed to start event thread");
    // Dropping the join handle detaches the thread: nothing waits for it.
    { auto detached = std::move(*thread); }
    // Publishing comes last, so a failed thread start leaves the cell empty and a later init can
    // still succeed. If the cell is taken, the dropped sender closes this call's queue and its
    // thread's loop returns.
    if (!detail::publish_event_sender(std::move(sender))) return base::fail("Analytics already initialized");
    return {};
}

void send_event(std::string_view name, std::span<const Property> properties) {
    const AnalyticsHandle* handle = g_analytics.load(std::memory_order_acquire);
    if (handle == nullptr) {
        QLOG_ERROR(kTarget, "Trying to send event before analytics was initialized: {}", debug_text(name));
        return;
    }
    AnalyticsEvent event;
    event.name.reserve(kEventPrefix.size() + name.size());
    event.name.append(kEventPrefix).append(name);
    if (!properties.empty()) {
        event.properties.reserve(properties.size());
        // Copies the views into owned strings, since the event outlives the caller's buffers.
        for (const auto& [key, value] : properties) event.properties.emplace_back(key, value);
    }
    // A full queue loses this event: the caller gets no error, just a log line.
    auto sent = handle->event_sender.try_send(std::move(event));
    if (!sent) {
        QLOG_ERROR(kTarget, "Failed to forward event to daemon: {}",
                   sent.error().is_full() ? "\"Full(..)\"" : "\"Closed(..)\"");
    }
}

}  // namespace quenda::analytics
