/*
 * Answers questions about the connected monitors by asking the X server afresh each time over one
 * shared connection. A handle holds just a monitor's name, so its position and size are looked up
 * when wanted and a monitor may have vanished by then. Without a server the lists are empty and
 * the rectangles zero.
 */
#include <quenda/window_system/monitor.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <quenda/log/log.hpp>
#include <quenda/x11/x_connection.hpp>

namespace quenda::window_system {

namespace {

constexpr const char* kMonitorTarget = "quenda_window_system::platform_impl::platform::monitor";

// One connection for the process's monitor questions, opened again when the server went away.
std::shared_ptr<x11::XConnection> connection() {
    static std::mutex mutex;
    static std::shared_ptr<x11::XConnection> shared;
    std::lock_guard lock(mutex);
    // The lock covers the check and the reopening, so two threads do not both connect. A failed
    // attempt leaves null, and the next call tries again.
    if (!shared || shared->failed()) {
        auto opened = x11::XConnection::open();
        shared = opened ? *opened : nullptr;
    }
    return shared;
}

std::vector<x11::Monitor> monitors() {
    auto x = connection();
    if (!x) return {};
    auto list = x11::list_monitors(*x);
    return list ? std::move(*list) : std::vector<x11::Monitor>{};
}

// Right and bottom lie just past the last pixel: x 1920 with width 1920 gives right 3840.
MonitorRect rect_of(const x11::Monitor& m) {
    return {m.x, m.y, m.x + static_cast<std::int32_t>(m.width), m.y + static_cast<std::int32_t>(m.height)};
}

MonitorRect intersect(const MonitorRect& a, const MonitorRect& b) {
    MonitorRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                  std::min(a.bottom, b.bottom)};
    // Rectangles that merely touch count as disjoint and give the all-zero rectangle.
    if (r.right <= r.left || r.bottom <= r.top) return {};
    return r;
}

std::optional<MonitorRect> root_work_area() {
    auto x = connection();
    if (!x) return std::nullopt;
    auto atom = x->atom("_NET_WORKAREA", true);
    if (!atom || *atom == XCB_NONE) return std::nullopt;
    auto bytes = x->property(x->root(), *atom, XCB_ATOM_CARDINAL, 16);
    if (!bytes || bytes->size() < 16) return std::nullopt;
    // The property starts with x, y, width and height, and the last two are added to the origin to
    // give the far edges.
    std::uint32_t v[4];
    std::memcpy(v, bytes->data(), sizeof v);
    return MonitorRect{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                       static_cast<std::int32_t>(v[0] + v[2]), static_cast<std::int32_t>(v[1] + v[3])};
}

// Measures the gap between the edges, zero on an axis where they overlap. A right edge at 1920 and
// a left edge at 2000 on the same row give 80 * 80 = 6400.
std::int64_t distance_squared(const MonitorRect& a, const MonitorRect& b) {
    const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t(b.left) - a.right, std::int64_t(a.left) - b.right});
    const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t(b.top) - a.bottom, std::int64_t(a.top) - b.bottom});
    return dx * dx + dy * dy;
}

}  // namespace

std::vector<MonitorHandle> available_monitors() {
    std::vector<MonitorHandle> out;
    for (auto& m : monitors()) out.emplace_back(m.name);
    return out;
}

MonitorHandle primary_monitor() {
    auto all = monitors();
    for (auto& m : all)
        if (m.primary) return MonitorHandle(m.name);
    return all.empty() ? MonitorHandle() : MonitorHandle(all.front().name);
}

std::optional<MonitorInfo> get_monitor_info(const MonitorHandle& monitor) {
    for (auto& m : monitors()) {
        if (m.name != monitor.id()) continue;
        MonitorInfo info{rect_of(m), rect_of(m), m.primary, m.name};
        if (auto work = root_work_area()) {
            // The work area spans the whole desktop, so it is cut down to this monitor. If nothing
            // is left, the full monitor rectangle stays.
            const MonitorRect inside = intersect(*work, info.monitor);
            if (inside != MonitorRect{}) info.work = inside;
        }
        return info;
    }
    return std::nullopt;
}

MonitorRect monitor_rect(const MonitorHandle& monitor) {
    auto info = get_monitor_info(monitor);
    return info ? info->monitor : MonitorRect{};
}

MonitorHandle monitor_from_rect(const MonitorRect& rect) {
    auto all = monitors();
    const x11::Monitor* best = nullptr;
    std::int64_t best_area = 0;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (auto& m : all) {
        const MonitorRect r = rect_of(m);
        const MonitorRect overlap = intersect(r, rect);
        const std::int64_t area = std::int64_t(overlap.right - overlap.left) * (overlap.bottom - overlap.top);
        const std::int64_t distance = distance_squared(r, rect);
        // The largest overlap wins, and distance matters only while no monitor overlaps. On a tie
        // the earlier monitor stays.
        if (area > best_area || (best_area == 0 && area == 0 && distance < best_distance)) {
            best = &m;
            best_area = area;
            best_distance = distance;
        }
    }
    // Nothing is chosen only when the list was empty.
    return best ? MonitorHandle(best->name) : primary_monitor();
}

PhysicalPosition MonitorHandle::position() const {
    auto info = get_monitor_info(*this);
    if (!info) {
        // A vanished monitor is logged and reported at the origin, not treated as an error.
        QLOG_WARN(kMonitorTarget, "Monitor {} is no longer connected", name_);
        return {};
    }
    return {info->monitor.left, info->monitor.top};
}

PhysicalSize MonitorHandle::size() const {
    auto info = get_monitor_info(*this);
    if (!info) {
        QLOG_WARN(kMonitorTarget, "Monitor {} is no longer connected", name_);
        return {};
    }
    return {static_cast<std::uint32_t>(info->monitor.right - info->monitor.left),
            static_cast<std::uint32_t>(info->monitor.bottom - info->monitor.top)};
}

}  // namespace quenda::window_system
