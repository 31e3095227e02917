#pragma once

// A recording stream of 32-bit float frames from one source of the server, made corked and
// read by polling: each ready fragment is handed over with the stream's latency at its read
// and what the stream held then.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/pulse/pulse_connection.hpp>

namespace quenda::pulse {

struct RecordSpec {
    std::string source;  // the source's name
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::uint32_t buffer_bytes = 0;
    std::uint32_t fragment_bytes = 0;
};

// One fragment as read: `data` is empty for a hole in the stream of `size` bytes. `held` is
// what the stream held from the fragment's start on, the fragment included. The latency is how
// long ago the first frame the stream holds was captured, reckoned from the server's last timing
// answer (what its queue and the source held then, and the time since); none while the stream
// has no timing, when the answer's indexes are out of date, and when it comes out negative or
// beyond any live stream's.
struct RecordFragment {
    std::span<const std::uint8_t> data;
    std::size_t size = 0;
    std::optional<std::uint64_t> latency_ns;
    std::size_t held = 0;
};

// Appends a fragment's 32-bit float values to `out`; a hole becomes silence of its length.
void append_floats(std::vector<float>& out, const RecordFragment& fragment);

class RecordStream {
public:
    // Connects a corked stream that stays on its source: when the source goes, the stream
    // fails instead of moving to another. A missing source is "Device invalidated".
    static base::Result<std::unique_ptr<RecordStream>> open(std::shared_ptr<PulseConnection> connection,
                                                            const RecordSpec& spec);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    base::Status start();
    base::Status stop();
    // Hands every fragment ready now to `each`, in order, and drops it once handed over; the
    // first failure of `each` ends the drain. A stream whose source went is "Device
    // invalidated".
    base::Status drain(const std::function<base::Status(const RecordFragment&)>& each);

private:
    struct State;
    explicit RecordStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenda::pulse
