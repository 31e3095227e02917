/*
 * Runs a proxy on a Unix socket between audio clients and a daemon, so that a client does not see
 * the daemon hang up until it next writes. One background thread owns the connections and copies
 * bytes both ways in a poll loop. The test's thread reaches it in two ways: the upstream path,
 * guarded by a mutex, and an event descriptor that ends the loop. The restart helper swaps the
 * daemon behind the proxy while the proxy's own address stays the same.
 */
#include <quenda/testing/held_hang_ups.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/files.hpp>

namespace quenda::testing {
namespace {

// The address starts zeroed and the copy stops one byte short of the array, so the path always
// ends in a NUL; on Linux that leaves 107 characters for it.
sockaddr_un proxy_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// The path of a daemon's "unix:" server address.
std::string daemon_socket(const PulseDaemon& daemon) { return daemon.server().substr(std::strlen("unix:")); }

// Reads what `from` has and hands all of it to `to`; false when either side has closed.
bool pass_on(int from, int to) {
    char buffer[16384];
    const auto got = ::read(from, buffer, sizeof(buffer));
    if (got <= 0) return false;
    // A stream socket may take only part of the data: if 10000 of 16384 bytes go out, the next
    // turn sends the other 6384 from buffer + 10000.
    for (ssize_t sent = 0; sent < got;) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the whole test program.
        const auto n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

struct Link {
    int client = -1;
    int server = -1;  // -1 once the server's side has closed
};

}  // namespace

HeldHangUps::HeldHangUps(const std::filesystem::path& folder, const PulseDaemon& upstream)
    : path_(folder / "server"), upstream_(daemon_socket(upstream)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    // pass_on() carries plain bytes only, so a descriptor passed alongside them, as memfd sharing
    // needs, would be lost; clients are told to send their audio through the socket.
    write_file(folder / "client.conf", "enable-shm = no\nenable-memfd = no\n");
    client_config_.emplace("PULSE_CLIENTCONFIG", (folder / "client.conf").c_str());
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = proxy_address(path_.string());
    if (wake_ < 0 || listening_ < 0 ||
        ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listening_, 8) != 0) {
        ADD_FAILURE() << "the proxy cannot listen on " << path_ << ": " << std::strerror(errno);
        return;
    }
    // Started last, because run() uses listening_ and wake_ without a lock. After a failure above
    // there is no thread, and the destructor only closes descriptors.
    thread_ = std::thread([this] { run(); });
}

HeldHangUps::~HeldHangUps() {
    const std::uint64_t one = 1;
    // The write makes wake_ readable, which ends the loop in run(). The join has to come before
    // the closes below, since the thread polls both descriptors until then.
    if (thread_.joinable() && ::write(wake_, &one, sizeof(one)) == sizeof(one)) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    if (listening_ >= 0) ::close(listening_);
}

// Affects connections accepted from now on; links that already exist keep the socket they have.
void HeldHangUps::retarget(const PulseDaemon& upstream) {
    const std::lock_guard lock(mutex_);
    upstream_ = daemon_socket(upstream);
}

int HeldHangUps::connect_upstream() {
    std::string upstream;
    {
        // The path is copied out so that the mutex is not held while connecting.
        const std::lock_guard lock(mutex_);
        upstream = upstream_;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = proxy_address(upstream);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

void HeldHangUps::run() {
    std::vector<Link> links;
    for (;;) {
        // Slots 0 and 1 are fixed, then each link takes two: link i has its client at 2 + 2i and
        // its server at 3 + 2i, so link 1 uses slots 4 and 5.
        std::vector<pollfd> polled{{listening_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (const Link& link : links) {
            polled.push_back({link.client, POLLIN, 0});
            polled.push_back({link.server, POLLIN, 0});  // a negative descriptor is skipped
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "the proxy's poll failed: " << std::strerror(errno);
            break;
        }
        if (polled[1].revents != 0) break;
        for (std::size_t i = 0; i < links.size(); ++i) {
            Link& link = links[i];
            // Any event counts, not just POLLIN, because poll also reports hang-ups and errors,
            // which pass_on() then turns into false.
            if (polled[3 + 2 * i].revents != 0 && !pass_on(link.server, link.client)) {
                ::close(link.server);
                link.server = -1;  // held back until the client writes
            }
            // With the server gone, whatever the client sends is dropped and its connection
            // closed: this is the moment the held hang-up reaches it.
            if (polled[2 + 2 * i].revents != 0 && (link.server < 0 || !pass_on(link.client, link.server))) {
                ::close(link.client);
                link.client = -1;
            }
        }
        // Erasing waits until the loop above is done, since removing a link earlier would shift
        // the others away from their slots in polled.
        std::erase_if(links, [](const Link& link) {
            if (link.client >= 0) return false;
            if (link.server >= 0) ::close(link.server);
            return true;
        });
        // New links are added last, after the slots of this round have been used. One client is
        // accepted per round; poll reports the others again.
        if (polled[0].revents != 0) {
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = connect_upstream();
            if (server < 0) {
                ::close(client);
                continue;
            }
            links.push_back({client, server});
        }
    }
    for (const Link& link : links) {
        ::close(link.client);
        if (link.server >= 0) ::close(link.server);
    }
}

RestartedPulse::RestartedPulse() : daemon_(std::in_place) {
    proxy_.emplace(dir_.path(), *daemon_);
    server_env_.emplace("PULSE_SERVER", proxy_->server().c_str());
}

// The proxy outlives the daemon it forwards to, so clients of the old daemon stay connected to the
// proxy and new ones reach the new daemon once retarget() has run.
void RestartedPulse::restart() {
    // Each variable's earlier value comes back, in the reverse of the order they were set.
    server_env_.reset();
    daemon_.reset();
    daemon_.emplace();
    proxy_->retarget(*daemon_);
    server_env_.emplace("PULSE_SERVER", proxy_->server().c_str());
}

}  // namespace quenda::testing
