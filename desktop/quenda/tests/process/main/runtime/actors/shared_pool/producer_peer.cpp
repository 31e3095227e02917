// A stand-in for a service that lends frames to the main process, driven line by line on its
// standard input:
//   register <id>     send Register with that channel id
//   lend <seed>       copy the seeded NV12 frame into a pool buffer and send its Shared packet
//                     as a Payload, then drop the frame as a service does once it is sent
//   hold-lock <json>  take the consumer lock of the buffer reference given as JSON, and keep it
//   exit              drop the pool and the client and end the process
// It answers every command with one line: "ok", the answer asked for, or "error " and why.
//
// Options: --ipc <port text>, --scope <pool scope>, --reuse-delay-ms <ms>.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <quenda/json/json.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/shared_pool/producer.hpp>

#include "frames.hpp"
#include "ipc/client.hpp"
#include "ipc/envelope.hpp"

namespace ipc = quenda::ipc;
namespace sp = quenda::shared_pool;

int main(int argc, char** argv) {
    std::string port_text;
    sp::ProducerPoolConfig config;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--ipc") port_text = argv[i + 1];
        if (arg == "--scope") config.scope = argv[i + 1];
        if (arg == "--reuse-delay-ms") config.reuse_delay_ms = std::stoull(argv[i + 1]);
    }
    const auto say = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
    auto port = ipc::IpcPort::parse(port_text);
    if (!port) {
        say("error " + port.error().message());
        return 2;
    }
    auto connected = ipc::IpcClient::connect(*port);
    if (!connected) {
        say("error " + connected.error().message());
        return 1;
    }
    std::optional<ipc::IpcClient> client(std::move(connected->first));
    auto incoming = std::move(connected->second);  // nothing is sent this way; kept open
    auto pool = sp::SharedMemoryProducerPool::create(config);
    std::vector<quenda::named_lock::NamedLockGuard> held;
    say("connected");

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "register" || command == "lend") {
            ipc::ServiceToMainEnvelope envelope;
            if (command == "register") {
                envelope = ipc::register_envelope(static_cast<std::uint32_t>(std::stoul(rest)));
            } else {
                const auto seed = static_cast<std::uint32_t>(std::stoul(rest));
                auto shared = quenda::sample::into_shared_video_sample(
                    sp::testing::seeded_frame(seed), *pool);
                if (!shared) {
                    say("error " + shared.error().message());
                    continue;
                }
                envelope = ipc::service_payload(quenda::json::to_value(quenda::sample::from_sample(**shared)));
            }
            auto sent = quenda::rt::blocking_wait(client->send(std::move(envelope)));
            say(sent ? "ok" : "error " + sent.error().message());
        } else if (command == "hold-lock") {
            auto ref = quenda::json::from_text<sp::SharedBufferRef>(rest);
            if (!ref) {
                say("error " + ref.error().message());
                continue;
            }
            auto lock = sp::create_consumer_lock(*ref, true);
            auto guard = lock ? quenda::named_lock::NamedLock::try_lock(*lock)
                              : std::unexpected(quenda::named_lock::NamedLockError::Kind::LockFailed);
            if (!guard) {
                say("error " + guard.error().message());
                continue;
            }
            held.push_back(std::move(*guard));
            say("ok");
        } else if (command == "exit") {
            held.clear();
            pool.reset();
            client.reset();
            say("bye");
            std::fflush(nullptr);
            ::_exit(0);
        } else {
            say("error unknown command " + command);
        }
    }
    held.clear();
    pool.reset();
    client.reset();
    std::fflush(nullptr);
    ::_exit(0);
}
