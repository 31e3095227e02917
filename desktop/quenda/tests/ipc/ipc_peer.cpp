// A stand-in for a service process or a secondary instance in the IPC tests, driven line by
// line on its standard input:
//   register <id> | ready | payload <json>   send that envelope (waiting for room)
//   try-payload <json>                       send without waiting: "true", "false" or the error
//   stop-reading                             stop taking what the main process sends
//   exit                                     release the client and end the process
// It answers every command with one line ("ok", or "error " and the reason) and prints every
// envelope it receives as "recv " and the envelope's JSON.
//
// Options: --ipc <port text> (required), --send-only, --as-user <uid> (switch user first),
// --echo (send every Payload received back as a Payload of its own, as a service would
// answer, and print "echo" instead of "recv").

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <quenda/json/json.hpp>
#include <quenda/rt/future.hpp>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"

namespace ipc = quenda::ipc;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << '\n' << std::flush;
}

std::mutex reading_mutex;
std::condition_variable reading_cv;
bool reading = true;

// Set with --echo: the client that sends each Payload back.
ipc::IpcClient* echo_client = nullptr;

bool echo(const ipc::MainToServiceEnvelope& envelope) {
    const auto* payload = std::get_if<ipc::MainToServiceEnvelope::kPayload>(&envelope.value);
    if (echo_client == nullptr || payload == nullptr) return false;
    auto sent = quenda::rt::blocking_wait(echo_client->send(ipc::service_payload(*payload)));
    say(sent ? "echo" : "error " + sent.error().message());
    return true;
}

void print_incoming(quenda::rt::mpsc::Receiver<ipc::MainToServiceEnvelope> rx) {
    for (;;) {
        {
            std::unique_lock lock(reading_mutex);
            reading_cv.wait(lock, [] { return reading; });
        }
        auto envelope = rx.blocking_recv();
        if (!envelope) {
            say("closed");
            return;
        }
        if (echo(*envelope)) continue;
        std::string text;
        ipc::write_envelope(*envelope, text);
        say("recv " + text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_text;
    bool send_only = false;
    bool echoing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ipc" && i + 1 < argc) {
            port_text = argv[++i];
        } else if (arg == "--send-only") {
            send_only = true;
        } else if (arg == "--echo") {
            echoing = true;
        } else if (arg == "--as-user" && i + 1 < argc) {
            const auto uid = static_cast<uid_t>(std::stoul(argv[++i]));
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
                say("error cannot switch user");
                return 2;
            }
        }
    }
    auto port = ipc::IpcPort::parse(port_text);
    if (!port) {
        say("error " + port.error().message());
        return 2;
    }
    std::optional<ipc::IpcClient> client;
    std::optional<quenda::rt::mpsc::Receiver<ipc::MainToServiceEnvelope>> incoming;
    if (send_only) {
        auto made = ipc::IpcClient::connect_send_only(*port);
        if (!made) {
            say("error " + made.error().message());
            return 1;
        }
        client.emplace(std::move(*made));
    } else {
        auto made = ipc::IpcClient::connect(*port);
        if (!made) {
            say("error " + made.error().message());
            return 1;
        }
        client.emplace(std::move(made->first));
        incoming.emplace(std::move(made->second));
    }
    if (echoing) echo_client = &*client;
    say("connected");
    if (incoming) std::thread(print_incoming, std::move(*incoming)).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        std::optional<ipc::ServiceToMainEnvelope> envelope;
        if (command == "register") {
            envelope = ipc::register_envelope(static_cast<std::uint32_t>(std::stoul(rest)));
        } else if (command == "ready") {
            envelope = ipc::ready_envelope();
        } else if (command == "payload" || command == "try-payload") {
            auto value = quenda::json::parse(rest);
            if (!value) {
                say("error " + value.error().message());
                continue;
            }
            envelope = ipc::service_payload(std::move(*value));
        } else if (command == "stop-reading") {
            std::lock_guard lock(reading_mutex);
            reading = false;
            say("ok");
            continue;
        } else if (command == "exit") {
            say("bye");
            client.reset();
            std::fflush(nullptr);
            ::_exit(0);
        } else {
            say("error unknown command " + command);
            continue;
        }
        if (command == "try-payload") {
            auto taken = client->try_send(std::move(*envelope));
            say(taken ? (*taken ? "true" : "false") : "error " + taken.error().message());
            continue;
        }
        auto sent = quenda::rt::blocking_wait(client->send(std::move(*envelope)));
        say(sent ? "ok" : "error " + sent.error().message());
    }
    client.reset();
    std::fflush(nullptr);
    ::_exit(0);
}
