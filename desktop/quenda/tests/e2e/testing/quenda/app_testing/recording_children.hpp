#pragma once

// Children that stand in for the "playback" and "player" services where a test looks at what
// the actors send, not at what the services make of it. They speak the real protocol (the
// services' arguments and messages over the real channel) and log one line for each message
// they take, "<Kind> child <pid> got <message>", so that a test reads back, child by child
// and in order, what reached it.
//
// A test selects them through the environment of the children it starts:
// QUENDA_TEST_PLAYBACK_CHILD "record" (log every message) or "fail" (end with an error at
// once after Ready: exit status 1); QUENDA_TEST_PLAYER_CHILD "record".
//
// A recording playback child also obeys SetParameter keys of its own: "exit" ends the process
// at once with the value as its status; "report" sends UpdatePlayback {status, time,
// duration} read from the value ("End 3.5 10"); "bad_packet" sends a video packet that cannot
// be read.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recording_children {

inline constexpr const char* kPlaybackMode = "QUENDA_TEST_PLAYBACK_CHILD";
inline constexpr const char* kPlayerMode = "QUENDA_TEST_PLAYER_CHILD";

// When argv is a service child's and its service is selected above, runs it and returns its
// exit status; otherwise -1.
int run_child(int argc, char** argv);

// Each child's pid and its lines, in the order the children started.
using Children = std::vector<std::pair<pid_t, std::vector<std::string>>>;

// What each child of `kind` ("Playback" or "Player") logged under `log_root`: its lines after
// "<kind> child <pid> " in order, the children in the order they started (not by pid, which
// wraps around).
Children lines(const std::filesystem::path& log_root, std::string_view kind);

}  // namespace recording_children
