#pragma once

// A folder's listing in parts, each part a call about the folder (call() of folder_calls.hpp): a
// part reads entries until it holds kListingPart of them or has read for kListingPartReading by
// the runtime's clock, one entry at least, so that the bound is on the listing's progress and not
// on the folder's size. A large folder on a drive that gives each of its reads within the bound
// is listed whole, however long the whole takes; one that gives nothing for the bound fails the
// listing, naming the folder.

#include <quenda/base/error.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenda::folder_calls {

inline constexpr std::size_t kListingPart = 4096;
inline constexpr std::chrono::seconds kListingPartReading{2};

// An entry as the listing gives it: its name and its kind (DT_REG, DT_DIR, DT_LNK, ...; DT_UNKNOWN
// where the file system does not tell, for a look to find out).
struct ListedEntry {
    std::string name;
    unsigned char type = 0;
    friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

// What the folder's own listing gave: its entries but "." and "..", in the folder's order, or the
// system's error (ENOENT for a folder that is not there; a link at its name is followed).
using Listed = std::expected<std::vector<ListedEntry>, std::error_code>;

// The listing of `folder` in parts. The error is the calls' (the drive did not answer, or too many
// drives do not); the folder's own failure is in the answer.
rt::Task<base::Result<Listed>> list_in_parts(std::filesystem::path folder);

// The unfinished files of `folder` whose names `is_theirs` tells, each that no live run holds
// removed in a call about the folder of its own (base::remove_unfinished_file), the folder listed
// in parts: the paths removed. A folder that is not there has none.
rt::Task<base::Result<std::vector<std::filesystem::path>>> remove_unfinished_in_steps(
    std::filesystem::path folder, std::function<bool(std::string_view name)> is_theirs);
// The same, with the files of the kind left because something holds them.
rt::Task<base::Result<base::SweptFiles>> sweep_unfinished_in_steps(
    std::filesystem::path folder, std::function<bool(std::string_view name)> is_theirs);

}  // namespace quenda::folder_calls
