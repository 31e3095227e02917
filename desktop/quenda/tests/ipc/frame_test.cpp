/*
 * Feeds raw bytes through socket pairs to the two ways of reading IPC frames, a function that
 * reads one frame and a reader object that reads frame after frame, and compares their outcomes. A
 * stream is turned into a list of strings, the debug text of each envelope and then the error that
 * ended the reading, so a whole run can be checked with one comparison. The template flag Client
 * picks the direction: true reads what the main process sends, false what a client sends. Later
 * tests vary how the bytes are cut into writes, and the last one damages valid streams at random
 * from fixed seeds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <type_traits>
#include <string>
#include <vector>

#include <quenda/rt/rt.hpp>

#include "ipc/frame.hpp"
#include "support.hpp"

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace pl = quenda::pipelink;
using ipc::testing::frame;
using ipc::testing::header;

namespace {

// A connected socket pair: the test writes raw bytes into `raw`; the readers adopt `end`.
struct Pair {
    // A value of -1 means that the descriptor is closed or has been handed on, and the destructor
    // then leaves it alone. Whoever takes one must leave -1 behind: a second close could hit an
    // unrelated descriptor that has since been given the same number.
    int raw = -1;
    int end = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        raw = fds[0];
        end = fds[1];
    }
    ~Pair() {
        if (raw >= 0) ::close(raw);
        if (end >= 0) ::close(end);
    }
    // Writes the bytes and ends the stream (they must fit in the socket's buffer).
    void feed(std::string_view bytes) {
        // Nobody reads yet while this writes, so bytes beyond the socket's buffer would block the
        // test for good. Larger streams go through read_written, which writes from a thread.
        EXPECT_TRUE(ipc::testing::write_all(raw, bytes));
        ::close(raw);
        raw = -1;
    }
    // Passes ownership on to the stream that adopts the descriptor.
    int take_end() { return std::exchange(end, -1); }
};

// Every outcome of reading frames with the frame-after-frame reader until its first failure.
template <bool Client>
rt::Task<std::vector<std::string>> read_batched_until_failure(int fd) {
    std::vector<std::string> out;
    auto stream = pl::Stream::adopt(fd);
    if (!stream) co_return std::vector<std::string>{"adopt: " + stream.error().message()};
    // One reader serves the whole stream and must outlive the loop's single steps: bytes of the
    // next frame that it has already taken in would be lost with it.
    std::conditional_t<Client, ipc::ClientFrameReader, ipc::ServiceFrameReader> reader(stream->recv_half());
    for (;;) {
        auto reading = reader.next();
        auto got = co_await reading;
        // The end of the stream is reported as an error too, so the loop ends once the writing
        // side is closed.
        if (!got) {
            out.push_back("error: " + got.error().message());
            co_return out;
        }
        out.push_back(ipc::debug_text(*got));
    }
}

// Every outcome of reading frames until the first failure: debug texts, then the error.
template <bool Client>
rt::Task<std::vector<std::string>> read_until_failure(int fd) {
    std::vector<std::string> out;
    auto stream = pl::Stream::adopt(fd);
    if (!stream) co_return std::vector<std::string>{"adopt: " + stream.error().message()};
    auto rx = stream->recv_half();
    for (;;) {
        // The two directions carry different envelope types, so the branch is chosen at compile
        // time.
        if constexpr (Client) {
            auto reading = ipc::read_ipc_client_frame(rx);
            auto got = co_await std::move(reading);
            if (!got) {
                out.push_back("error: " + got.error().message());
                co_return out;
            }
            out.push_back(ipc::debug_text(*got));
        } else {
            auto reading = ipc::read_ipc_frame(rx);
            auto got = co_await std::move(reading);
            if (!got) {
                out.push_back("error: " + got.error().message());
                co_return out;
            }
            out.push_back(ipc::debug_text(*got));
        }
    }
}

// What the single-frame reader gives; the frame-after-frame reader must give the same.
template <bool Client>
std::vector<std::string> read_bytes(std::string_view bytes) {
    // Reading uses the bytes up, so each reader gets a pair of its own filled with the same
    // stream. Every test that calls this also checks that both readers agree, down to the error
    // text.
    Pair pair;
    pair.feed(bytes);
    auto single = rt::block_on(read_until_failure<Client>(pair.take_end()));
    Pair again;
    again.feed(bytes);
    EXPECT_EQ(rt::block_on(read_batched_until_failure<Client>(again.take_end())), single);
    return single;
}

using Outcomes = std::vector<std::string>;

TEST(IpcFrame, SizesOutsideTheLimitsAreRefusedByBothReaders) {
    struct Case {
        std::uint32_t size;
        const char* main;
        const char* client;
    };
    // The cases sit on the edges of the accepted range, 1 to 536870911. From 536870912 to
    // 2147483647 a size is too large; zero and sizes with the top bit set are invalid instead, and
    // are still printed as unsigned numbers.
    const Case cases[] = {
        {0x20000000, "Read IPC Message size too large: 536870912", "Read IPC Message size too large (client): 536870912"},
        {0x7FFFFFFF, "Read IPC Message size too large: 2147483647", "Read IPC Message size too large (client): 2147483647"},
        {0, "Invalid read IPC message size: 0", "Invalid read IPC message size (client): 0"},
        {0x80000000, "Invalid read IPC message size: 2147483648", "Invalid read IPC message size (client): 2147483648"},
        {0xFFFFFFFF, "Invalid read IPC message size: 4294967295", "Invalid read IPC message size (client): 4294967295"},
        // The largest size is accepted: the stream then ends inside the body.
        {0x1FFFFFFF, "unexpected end of stream", "unexpected end of stream"},
    };
    for (const auto& c : cases) {
        // Nothing after a refused header is read: the valid frame behind it never shows.
        const std::string bytes = header(c.size) + frame(R"("Ready")");
        EXPECT_EQ(read_bytes<false>(bytes), Outcomes{std::string("error: ") + c.main}) << c.size;
        EXPECT_EQ(read_bytes<true>(header(c.size) + frame(R"("Exit")")), Outcomes{std::string("error: ") + c.client})
            << c.size;
    }
}

TEST(IpcFrame, TheStreamEndingInsideAHeaderIsAnEndOfStreamError) {
    // Two bytes of a header are there and the rest is missing. The frame before it must still be
    // delivered.
    EXPECT_EQ(read_bytes<false>(frame(R"("Ready")") + header(7).substr(0, 2)),
              (Outcomes{"Ready", "error: unexpected end of stream"}));
    // A stream that ends between frames gives the same error as one cut inside a header, which is
    // why the lists of outcomes in these tests end with it.
    EXPECT_EQ(read_bytes<false>(""), Outcomes{"error: unexpected end of stream"});
}

TEST(IpcFrame, OnlyWhitespaceMayFollowTheEnvelopeInsideTheLength) {
    EXPECT_EQ(read_bytes<false>(frame("{\"Payload\":{}}\n") + frame(" \"Ready\" \r\t")),
              (Outcomes{"Payload(Object {})", "Ready", "error: unexpected end of stream"}));
    // The vertical tab is in the list because JSON allows only space, tab, line feed and carriage
    // return as whitespace.
    for (const char* trailing : {"x", "}", "0", "\"", "\v"}) {
        auto got = read_bytes<false>(frame(std::string("{\"Payload\":{}}") + trailing) + frame(R"("Ready")"));
        ASSERT_EQ(got.size(), 1u) << trailing;
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(got[0].rfind("error: trailing characters", 0), 0u) << trailing << ": " << got[0];
    }
}

rt::Task<void> trickle(int fd, std::string bytes) {
    // Yielding after each byte gives the reader a turn with a header or body only partly there.
    // The result of the write is ignored, which works because the two small frames sent this way
    // fit in the socket's buffer.
    for (char c : bytes) {
        (void)::write(fd, &c, 1);
        co_await rt::yield_now();
    }
    ::close(fd);
}

template <bool Batched>
rt::Task<std::vector<std::string>> read_while_trickling(int raw, int end, std::string bytes) {
    // The writer has to be a task of its own: the reader waits for bytes, and awaiting the two one
    // after the other would not interleave them.
    auto writing = rt::spawn(trickle(raw, std::move(bytes)));
    // Only the chosen branch creates its task, so the descriptor is adopted once.
    auto reading = Batched ? read_batched_until_failure<false>(end) : read_until_failure<false>(end);
    auto got = co_await std::move(reading);
    (void)co_await writing;
    co_return got;
}

TEST(IpcFrame, AFrameArrivingByteByByteIsReadWhole) {
    for (bool batched : {false, true}) {
        Pair pair;
        // The writer runs as a task on the runtime, where a blocking write would hold up the
        // reader as well.
        ASSERT_EQ(::fcntl(pair.raw, F_SETFL, O_NONBLOCK), 0);
        // The writing task closes this end itself, so the pair must give it up.
        const int raw = std::exchange(pair.raw, -1);
        const std::string bytes = frame(R"({"Register":3})") + frame(R"("Ready")");
        auto got = batched ? rt::block_on(read_while_trickling<true>(raw, pair.take_end(), bytes))
                           : rt::block_on(read_while_trickling<false>(raw, pair.take_end(), bytes));
        EXPECT_EQ(got, (Outcomes{"Register(3)", "Ready", "error: unexpected end of stream"})) << batched;
    }
}

rt::Task<std::string> write_then_read(int writer, int reader, ipc::ServiceToMainEnvelope envelope) {
    auto out = pl::Stream::adopt(writer);
    auto in = pl::Stream::adopt(reader);
    if (!out || !in) co_return "adopt failed";
    // Write and read follow each other in one task, so the frame has to fit in the socket's
    // buffer. Errors come back as text and show up in the failed comparison.
    auto writing = ipc::write_ipc_client_frame(out->send_half(), std::move(envelope));
    auto written = co_await std::move(writing);
    if (!written) co_return written.error().message();
    auto reading = ipc::read_ipc_frame(in->recv_half());
    auto got = co_await std::move(reading);
    co_return got ? ipc::debug_text(*got) : got.error().message();
}

TEST(IpcFrame, WhatTheClientWritesTheMainProcessReads) {
    Pair pair;
    // The payload has a character outside ASCII and a quote, so it passes only if escaping and
    // UTF-8 survive the way through both sides.
    const int writer = std::exchange(pair.raw, -1);
    EXPECT_EQ(rt::block_on(write_then_read(writer, pair.take_end(), ipc::service_payload("é\"x"))),
              R"(Payload(String("é\"x")))");
}

// ------------------------------------------------------------------ frame-after-frame reader

// Frames of several sizes, one of them larger than a read's usual room.
std::vector<std::string> mixed_bodies() {
    // The large body has 307200 letters and stands between small ones, so that frames on both
    // sides of it are checked too.
    return {R"({"Register":7})", R"("Ready")", R"({"Payload":")" + std::string(1000, 'a') + R"("})",
            R"({"Payload":[1,2.5,-3]})", R"({"Payload":")" + std::string(300 * 1024, 'b') + R"("})",
            R"("Ready")", R"({"Payload":{"k":"v"}})"};
}

std::vector<std::string> expected_outcomes(const std::vector<std::string>& bodies) {
    std::vector<std::string> out;
    // The expected texts come from parsing the bodies directly, without any framing, so a
    // difference points at the frame reader and not at the parser.
    for (const auto& b : bodies) out.push_back(ipc::debug_text(ipc::read_service_envelope(b).value()));
    out.push_back("error: unexpected end of stream");
    return out;
}

// Writes the stream from a plain thread (it may not fit in the socket's buffer), then ends it.
std::vector<std::string> read_written(const std::string& bytes) {
    Pair pair;
    const int raw = std::exchange(pair.raw, -1);
    // The thread borrows the bytes by reference, which holds because it is joined before this
    // function returns. It writes while the reader drains the socket, so the size of the stream
    // does not matter.
    std::thread writer([raw, &bytes] {
        EXPECT_TRUE(ipc::testing::write_all(raw, bytes));
        ::close(raw);
    });
    auto got = rt::block_on(read_batched_until_failure<false>(pair.take_end()));
    writer.join();
    return got;
}

TEST(IpcFrameReader, ManyFramesInOneWriteArriveWholeAndInOrder) {
    const auto bodies = mixed_bodies();
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (const auto& b : bodies) bytes += frame(b);
    }
    auto expected = expected_outcomes(bodies);
    // The end-of-stream error is taken off before the list is repeated and added once at the end:
    // 3 rounds of 7 envelopes and one error make 22 outcomes.
    expected.pop_back();
    auto thrice = expected;
    thrice.insert(thrice.end(), expected.begin(), expected.end());
    thrice.insert(thrice.end(), expected.begin(), expected.end());
    thrice.push_back("error: unexpected end of stream");
    EXPECT_EQ(read_written(bytes), thrice);
}

rt::Task<void> write_in_two(int fd, std::string bytes, std::size_t split) {
    (void)ipc::testing::write_all(fd, std::string_view(bytes).substr(0, split));
    // The yields let the reader take the first part and wait for more before the second part is
    // written.
    co_await rt::yield_now();
    co_await rt::yield_now();
    (void)ipc::testing::write_all(fd, std::string_view(bytes).substr(split));
    ::close(fd);
}

rt::Task<std::vector<std::string>> read_while_writing_in_two(int raw, int end, std::string bytes, std::size_t split) {
    auto writing = rt::spawn(write_in_two(raw, std::move(bytes), split));
    auto reading = read_batched_until_failure<false>(end);
    auto got = co_await std::move(reading);
    (void)co_await writing;
    co_return got;
}

TEST(IpcFrameReader, AStreamSplitAtEveryByteGivesTheSameFrames) {
    const std::vector<std::string> bodies = {R"({"Register":3})", R"("Ready")", R"({"Payload":[1,"x"]})"};
    std::string bytes;
    for (const auto& b : bodies) bytes += frame(b);
    const auto expected = expected_outcomes(bodies);
    // Both ends are included: a split at 0 or at the full length leaves one part empty, and the
    // whole stream arrives in a single write.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        Pair pair;
        const int raw = std::exchange(pair.raw, -1);
        EXPECT_EQ(rt::block_on(read_while_writing_in_two(raw, pair.take_end(), bytes, split)), expected)
            << "split at " << split;
    }
}

TEST(IpcFrameReader, FramesAroundALargeOneAreKeptWhereverTheReadsEnd) {
    // The large frame makes the buffer grow and shrink again; the small frames before and
    // after it straddle those moves.
    const auto bodies = mixed_bodies();
    std::string bytes;
    for (const auto& b : bodies) bytes += frame(b);
    EXPECT_EQ(read_written(bytes), expected_outcomes(bodies));
}

// ------------------------------------------------------------------ random mutations

std::string random_payload(std::mt19937& rng) {
    // Each branch builds a valid JSON value, strings of length 0 among them, so errors in the
    // mutation test come from the mutation alone. The generator's sequence is fixed by the
    // standard but the distributions are not, so a seed may give another stream with another
    // standard library.
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<int> len(0, 40);
    switch (kind(rng)) {
        case 0: return std::to_string(rng());
        case 1: return "\"" + std::string(static_cast<std::size_t>(len(rng)), 'k') + "\"";
        case 2: return "[1,{\"a\":null},\"" + std::string(static_cast<std::size_t>(len(rng)), 'z') + "\"]";
        default: return "{\"x\":-2.5e3,\"y\":[true,false]}";
    }
}

// Valid frames for one reader: their bodies, in order.
std::vector<std::string> random_bodies(std::mt19937& rng, bool client) {
    std::vector<std::string> bodies;
    // At least one body, so the stream is not empty when mutate picks a place in it; at most 12
    // short ones, so it fits in the single write that feed makes.
    std::uniform_int_distribution<int> count(1, 12);
    std::uniform_int_distribution<int> kind(0, 2);
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        switch (kind(rng)) {
            case 0: bodies.push_back(client ? R"({"Args":)" + random_payload(rng) + "}"
                                            : R"({"Register":)" + std::to_string(rng()) + "}");
                    break;
            case 1: bodies.push_back(client ? R"("Exit")" : R"("Ready")"); break;
            default: bodies.push_back(R"({"Payload":)" + random_payload(rng) + "}"); break;
        }
    }
    return bodies;
}

// Flips, cuts or resizes one place of the stream; returns the offset of the first byte that
// may differ from the valid stream.
std::size_t mutate(std::string& bytes, std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    const std::size_t where = at(rng);
    switch (rng() % 4) {
        // The mask lies between 1 and 255 and is never 0, so the byte is sure to change.
        case 0: bytes[where] = static_cast<char>(bytes[where] ^ static_cast<char>(1 + rng() % 255)); break;
        // A cut at 0 leaves an empty stream, which both readers must report as an end of stream.
        case 1: bytes.resize(where); break;
        case 2: {
            // A random size over four bytes.
            const std::string h = header(static_cast<std::uint32_t>(rng()));
            // Near the end fewer than four bytes are replaced, and the stream grows by the
            // difference: with two bytes left, two are replaced by four.
            bytes.replace(where, std::min<std::size_t>(4, bytes.size() - where), h);
            break;
        }
        default: {
            // A few bytes more or fewer inside a body.
            if (rng() % 2 == 0) {
                bytes.insert(where, std::string(1 + rng() % 3, ' '));
            } else {
                // The place may also fall in a header. Later frames then start at other offsets
                // than their lengths say. Erasing past the end stops at the end.
                bytes.erase(where, 1 + rng() % 3);
            }
            break;
        }
    }
    return where;
}

template <bool Client>
void check_mutations(unsigned seed) {
    std::mt19937 rng(seed);
    const auto bodies = random_bodies(rng, Client);
    std::string bytes;
    std::vector<std::size_t> ends;
    for (const auto& b : bodies) {
        bytes += frame(b);
        // Holds the offset just past each frame, to be compared with the place of the change.
        ends.push_back(bytes.size());
    }
    const std::size_t first_change = mutate(bytes, rng);
    // What follows the change may still parse by chance, so its content is not predicted; this
    // call only requires that both readers agree on it.
    const auto got = read_bytes<Client>(bytes);
    ASSERT_FALSE(got.empty());
    // The reader always stops with an error (at the latest, the end of the stream).
    EXPECT_EQ(got.back().rfind("error: ", 0), 0u) << "seed " << seed;
    // Frames that lie wholly before the change are read as written.
    std::size_t intact = 0;
    while (intact < ends.size() && ends[intact] <= first_change) ++intact;
    // A frame is intact if it ends at or before the change: with ends 10, 20 and 30 and a change
    // at 20, the first two are. The second condition leaves out the last outcome, which is the
    // error.
    for (std::size_t i = 0; i < intact && i + 1 < got.size(); ++i) {
        std::string expected;
        if constexpr (Client) {
            expected = ipc::debug_text(ipc::read_main_envelope(bodies[i]).value());
        } else {
            expected = ipc::debug_text(ipc::read_service_envelope(bodies[i]).value());
        }
        EXPECT_EQ(got[i], expected) << "seed " << seed << " frame " << i;
    }
    // Catches a reader that stops too early, which the loop above would pass over: two intact
    // frames need at least three outcomes, the error included.
    EXPECT_GE(got.size(), intact + 1) << "seed " << seed << ": an intact frame was not read";
}

TEST(IpcFrame, MutatedStreamsGiveEnvelopesOrErrorsOnly) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        check_mutations<false>(seed);
        // The factor gives the client runs seeds of their own. A failure prints the multiplied
        // value, so a reported 15838 belongs to loop seed 2.
        check_mutations<true>(seed * 7919);
    }
}

}  // namespace
