#pragma once

// The way to an entry as another user could change it: the one walk for every folder the
// program takes as the user's own (its data folder, the folders it opens, the log sessions).

#include <sys/stat.h>

#include <filesystem>

namespace quenda::base {

// A path followed from "/" one name at a time, links and ".." included, as the system follows
// it, with every folder a name (".." too) is looked up in and every link met checked as on the
// data folder's way: what another user could change stops the walk. Below a folder of root's or
// the user's that no one else may search (others_may_search of write_access.hpp: a desktop's
// /media/<user>), nothing is another user's to change, so nothing there stops it.
struct Way {
    // What on the way another user could change.
    enum class Hazard {
        None,
        OthersFolder,  // a folder of another user's
        OpenFolder,    // a folder others may write to, without the sticky bit
        OthersLink,    // a link of another user's
    };
    std::filesystem::path real;       // its real path (no link, no ".."), when followed to the end
    struct stat st {};                // the metadata of what is there
    bool out_of_reach = false;        // it lies below a folder no one else may search
    Hazard hazard = Hazard::None;
    std::filesystem::path hazard_at;  // the folder or link that stopped the walk
    int error = 0;                    // the errno when the path could not be followed
};
Way follow_way(const std::filesystem::path& absolute);

// Whether the entry open as `fd` (its metadata `st`) lies below a folder no one else may
// search: its real path as the system names it, followed by follow_way to this same entry
// with nothing on the way that another user could change. No when any of that cannot be told.
bool out_of_others_reach(int fd, const struct stat& st);

}  // namespace quenda::base
