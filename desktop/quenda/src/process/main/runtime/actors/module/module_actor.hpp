#pragma once

// The module actor: large files fetched on first demand into the modules folder (the speech
// models, the wallpapers' full-size pictures), checked by size and SHA-256, and handed out as
// local paths. One actor answers the requests; each module is fetched by a task of its own
// that reports back through the actor's queue.

#include <quenda/base/error.hpp>
#include <quenda/http/client.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::module {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::module";
inline constexpr std::size_t kModuleRequestCapacity = 1024;
inline constexpr std::size_t kModuleCount = 181;
// A module's body is written here first and takes the final name only once verified.
inline constexpr std::string_view kPartialSuffix = ".part";
// A row without a built-in digest reads it from the module server beside the module.
inline constexpr std::string_view kDigestSuffix = ".sha256";

// The downloadable modules, by their fixed values: the two speech models, then the wallpapers
// by set and index (set 004 has no index 27).
enum class ModuleId : std::uint8_t {
    WhisperModelGgmlTinyQ5 = 0,
    WhisperModelGgmlSmallQ5 = 1,
    WallpaperTevnWp00101 = 2,
    WallpaperTevnWp00102 = 3,
    WallpaperTevnWp00103 = 4,
    WallpaperTevnWp00104 = 5,
    WallpaperTevnWp00105 = 6,
    WallpaperTevnWp00106 = 7,
    WallpaperTevnWp00107 = 8,
    WallpaperTevnWp00108 = 9,
    WallpaperTevnWp00109 = 10,
    WallpaperTevnWp00110 = 11,
    WallpaperTevnWp00111 = 12,
    WallpaperTevnWp00112 = 13,
    WallpaperTevnWp00113 = 14,
    WallpaperTevnWp00114 = 15,
    WallpaperTevnWp00115 = 16,
    WallpaperTevnWp00116 = 17,
    WallpaperTevnWp00117 = 18,
    WallpaperTevnWp00118 = 19,
    WallpaperTevnWp00119 = 20,
    WallpaperTevnWp00120 = 21,
    WallpaperTevnWp00121 = 22,
    WallpaperTevnWp00122 = 23,
    WallpaperTevnWp00123 = 24,
    WallpaperTevnWp00124 = 25,
    WallpaperTevnWp00125 = 26,
    WallpaperTevnWp00126 = 27,
    WallpaperTevnWp00127 = 28,
    WallpaperTevnWp00128 = 29,
    WallpaperTevnWp00129 = 30,
    WallpaperTevnWp00130 = 31,
    WallpaperTevnWp00201 = 32,
    WallpaperTevnWp00202 = 33,
    WallpaperTevnWp00203 = 34,
    WallpaperTevnWp00204 = 35,
    WallpaperTevnWp00205 = 36,
    WallpaperTevnWp00206 = 37,
    WallpaperTevnWp00207 = 38,
    WallpaperTevnWp00208 = 39,
    WallpaperTevnWp00209 = 40,
    WallpaperTevnWp00210 = 41,
    WallpaperTevnWp00211 = 42,
    WallpaperTevnWp00212 = 43,
    WallpaperTevnWp00213 = 44,
    WallpaperTevnWp00214 = 45,
    WallpaperTevnWp00215 = 46,
    WallpaperTevnWp00216 = 47,
    WallpaperTevnWp00217 = 48,
    WallpaperTevnWp00218 = 49,
    WallpaperTevnWp00219 = 50,
    WallpaperTevnWp00220 = 51,
    WallpaperTevnWp00221 = 52,
    WallpaperTevnWp00222 = 53,
    WallpaperTevnWp00223 = 54,
    WallpaperTevnWp00224 = 55,
    WallpaperTevnWp00225 = 56,
    WallpaperTevnWp00226 = 57,
    WallpaperTevnWp00227 = 58,
    WallpaperTevnWp00228 = 59,
    WallpaperTevnWp00229 = 60,
    WallpaperTevnWp00230 = 61,
    WallpaperTevnWp00301 = 62,
    WallpaperTevnWp00302 = 63,
    WallpaperTevnWp00303 = 64,
    WallpaperTevnWp00304 = 65,
    WallpaperTevnWp00305 = 66,
    WallpaperTevnWp00306 = 67,
    WallpaperTevnWp00307 = 68,
    WallpaperTevnWp00308 = 69,
    WallpaperTevnWp00309 = 70,
    WallpaperTevnWp00310 = 71,
    WallpaperTevnWp00311 = 72,
    WallpaperTevnWp00312 = 73,
    WallpaperTevnWp00313 = 74,
    WallpaperTevnWp00314 = 75,
    WallpaperTevnWp00315 = 76,
    WallpaperTevnWp00316 = 77,
    WallpaperTevnWp00317 = 78,
    WallpaperTevnWp00318 = 79,
    WallpaperTevnWp00319 = 80,
    WallpaperTevnWp00320 = 81,
    WallpaperTevnWp00321 = 82,
    WallpaperTevnWp00322 = 83,
    WallpaperTevnWp00323 = 84,
    WallpaperTevnWp00324 = 85,
    WallpaperTevnWp00325 = 86,
    WallpaperTevnWp00326 = 87,
    WallpaperTevnWp00327 = 88,
    WallpaperTevnWp00328 = 89,
    WallpaperTevnWp00329 = 90,
    WallpaperTevnWp00330 = 91,
    WallpaperTevnWp00401 = 92,
    WallpaperTevnWp00402 = 93,
    WallpaperTevnWp00403 = 94,
    WallpaperTevnWp00404 = 95,
    WallpaperTevnWp00405 = 96,
    WallpaperTevnWp00406 = 97,
    WallpaperTevnWp00407 = 98,
    WallpaperTevnWp00408 = 99,
    WallpaperTevnWp00409 = 100,
    WallpaperTevnWp00410 = 101,
    WallpaperTevnWp00411 = 102,
    WallpaperTevnWp00412 = 103,
    WallpaperTevnWp00413 = 104,
    WallpaperTevnWp00414 = 105,
    WallpaperTevnWp00415 = 106,
    WallpaperTevnWp00416 = 107,
    WallpaperTevnWp00417 = 108,
    WallpaperTevnWp00418 = 109,
    WallpaperTevnWp00419 = 110,
    WallpaperTevnWp00420 = 111,
    WallpaperTevnWp00421 = 112,
    WallpaperTevnWp00422 = 113,
    WallpaperTevnWp00423 = 114,
    WallpaperTevnWp00424 = 115,
    WallpaperTevnWp00425 = 116,
    WallpaperTevnWp00426 = 117,
    WallpaperTevnWp00428 = 118,
    WallpaperTevnWp00429 = 119,
    WallpaperTevnWp00430 = 120,
    WallpaperTevnWp00501 = 121,
    WallpaperTevnWp00502 = 122,
    WallpaperTevnWp00503 = 123,
    WallpaperTevnWp00504 = 124,
    WallpaperTevnWp00505 = 125,
    WallpaperTevnWp00506 = 126,
    WallpaperTevnWp00507 = 127,
    WallpaperTevnWp00508 = 128,
    WallpaperTevnWp00509 = 129,
    WallpaperTevnWp00510 = 130,
    WallpaperTevnWp00511 = 131,
    WallpaperTevnWp00512 = 132,
    WallpaperTevnWp00513 = 133,
    WallpaperTevnWp00514 = 134,
    WallpaperTevnWp00515 = 135,
    WallpaperTevnWp00516 = 136,
    WallpaperTevnWp00517 = 137,
    WallpaperTevnWp00518 = 138,
    WallpaperTevnWp00519 = 139,
    WallpaperTevnWp00520 = 140,
    WallpaperTevnWp00521 = 141,
    WallpaperTevnWp00522 = 142,
    WallpaperTevnWp00523 = 143,
    WallpaperTevnWp00524 = 144,
    WallpaperTevnWp00525 = 145,
    WallpaperTevnWp00526 = 146,
    WallpaperTevnWp00527 = 147,
    WallpaperTevnWp00528 = 148,
    WallpaperTevnWp00529 = 149,
    WallpaperTevnWp00530 = 150,
    WallpaperTevnWp00601 = 151,
    WallpaperTevnWp00602 = 152,
    WallpaperTevnWp00603 = 153,
    WallpaperTevnWp00604 = 154,
    WallpaperTevnWp00605 = 155,
    WallpaperTevnWp00606 = 156,
    WallpaperTevnWp00607 = 157,
    WallpaperTevnWp00608 = 158,
    WallpaperTevnWp00609 = 159,
    WallpaperTevnWp00610 = 160,
    WallpaperTevnWp00611 = 161,
    WallpaperTevnWp00612 = 162,
    WallpaperTevnWp00613 = 163,
    WallpaperTevnWp00614 = 164,
    WallpaperTevnWp00615 = 165,
    WallpaperTevnWp00616 = 166,
    WallpaperTevnWp00617 = 167,
    WallpaperTevnWp00618 = 168,
    WallpaperTevnWp00619 = 169,
    WallpaperTevnWp00620 = 170,
    WallpaperTevnWp00621 = 171,
    WallpaperTevnWp00622 = 172,
    WallpaperTevnWp00623 = 173,
    WallpaperTevnWp00624 = 174,
    WallpaperTevnWp00625 = 175,
    WallpaperTevnWp00626 = 176,
    WallpaperTevnWp00627 = 177,
    WallpaperTevnWp00628 = 178,
    WallpaperTevnWp00629 = 179,
    WallpaperTevnWp00630 = 180,
};

// "whisper-model-ggml-small-q5_1.bin", "wallpaper-tevn-wp001-01.jpg": the module's file.
[[nodiscard]] std::string_view module_file_name(ModuleId module);
// The variant's name, as log lines print a module.
[[nodiscard]] std::string_view module_name(ModuleId module);
// The module server's base address, "/" and the file name; empty while no server is set.
[[nodiscard]] std::string module_url(ModuleId module);
[[nodiscard]] std::uint64_t module_size(ModuleId module);
// 64 lower-case hexadecimal digits; none for the speech models, whose digest the module
// server gives beside the file.
[[nodiscard]] std::optional<std::string_view> module_checksum(ModuleId module);
// The module of a value, if it is one.
[[nodiscard]] std::optional<ModuleId> module_from_value(std::size_t value);

// What the actor knows of one module.
struct ModuleRow {
    std::string file_name;
    // Empty: no module server is configured.
    std::string url;
    std::uint64_t size = 0;
    // None: read from `url` + ".sha256".
    std::optional<std::string> checksum;
};
// One row per module, by value.
using ModuleTable = std::vector<ModuleRow>;
// The program's table: the lookups above.
[[nodiscard]] ModuleTable program_module_table();

// The module's path, or why it cannot be had (a failed download, for one).
using ModulePathReply = rt::oneshot::Sender<base::Result<std::filesystem::path>>;

// Make the module ready and, with a reply sender, answer with its path.
struct Get {
    ModuleId module = ModuleId::WhisperModelGgmlSmallQ5;
    std::optional<ModulePathReply> reply;
};
// From a module's task: its file passed its check.
struct Ready {
    ModuleId module = ModuleId::WhisperModelGgmlSmallQ5;
    std::filesystem::path path;
};
// From a module's task: the module could not be made ready; its waiters get the error.
struct Failed {
    ModuleId module = ModuleId::WhisperModelGgmlSmallQ5;
    base::Error error;
};
using ModuleRequest = std::variant<Get, Ready, Failed>;

// Cloneable.
struct ModuleActorHandle {
    rt::mpsc::Sender<ModuleRequest> requests;

    // Sends Get with a reply (waiting for room in the queue) and waits, with no time limit,
    // for the answer. Fails when the actor is gone or drops the reply, and with the actor's
    // own error.
    [[nodiscard]] rt::Task<base::Result<std::filesystem::path>> get_module_path(ModuleId module) const;
    // Sends Get without a reply, waiting only for room in the queue; fails when the queue is
    // closed.
    [[nodiscard]] rt::Task<base::Status> preload_module(ModuleId module) const;
};

using ModulesDirectory = std::function<base::Result<std::filesystem::path>()>;

struct ModuleActorOptions {
    // The program's table when empty.
    ModuleTable table{};
    // The program's modules folder (created when missing) when empty.
    ModulesDirectory modules_directory{};
    // A body that moves less than a byte a second for a minute has stalled.
    http::ClientOptions client{.connect_timeout = std::nullopt,
                               .total_timeout = std::nullopt,
                               .low_speed = http::LowSpeedLimit{1, std::chrono::seconds(60)}};
    // What the progress lines' one-second spacing is measured on; the runtime's when unset.
    std::optional<rt::Clock> clock{};
};

// Starts the actor on the current runtime; returns at once.
ModuleActorHandle init_module_actor(ModuleActorOptions options = {});

}  // namespace quenda::process::main::runtime::actors::module
