#pragma once

// The current list of capture sources, refreshed every 2 seconds on the thread
// "win-source-manager", with the entries that changed broadcast after each refresh.

#include <memory>
#include <mutex>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/capture/permission.hpp>
#include <quenda/rt/broadcast.hpp>

namespace quenda::capture {

// One kind of source enumeration (microphones, cameras, or displays and windows).
class SourceEnumerator {
public:
    virtual ~SourceEnumerator() = default;
    virtual base::Result<std::vector<SourceRef>> enumerate() = 0;
};

// The enumerations a refresh pass runs, in this order.
struct SourceBackends {
    std::shared_ptr<SourceEnumerator> microphones;
    std::shared_ptr<SourceEnumerator> cameras;
    std::shared_ptr<SourceEnumerator> screens;
};

using SourceList = std::vector<SourceEntry>;
inline constexpr std::size_t kSourceUpdateCapacity = 32;

struct SourceDiff {
    SourceList changes;
    SourceList current;
};

// Compares by id (the later of two equal ids wins). An entry whose status, permission and
// default flag are unchanged keeps its previous object and is not reported; changed and new
// entries are reported and kept; a vanished one is reported once as Disconnected and dropped.
// Order: the fresh list's, then the vanished entries in their previous order.
SourceDiff diff_sources(const SourceList& previous, const SourceList& fresh);

struct SharedSources {
    mutable std::mutex mutex;
    SourceList sources;
};

// One refresh pass: asks the permissions, enumerates, replaces the list and returns what
// changed. An enumeration error leaves the list as it was.
base::Result<SourceList> update_sources(SharedSources& shared, const SourceBackends& backends,
                                        const PermissionProvider& permissions);

class SourceManager {
public:
    // Builds the list once, then starts the refresh thread.
    static base::Result<SourceManager> create();

    SourceManager(SourceManager&&) noexcept;
    SourceManager& operator=(SourceManager&&) noexcept;
    // Stops the refresh thread after its current pass and waits for it.
    ~SourceManager();

    // A copy of the current list; each entry shares its source object.
    [[nodiscard]] base::Result<SourceList> sources() const;
    // Receives the change lists sent from now on.
    [[nodiscard]] rt::broadcast::Receiver<SourceList> subscribe() const;

private:
    struct Inner;
    explicit SourceManager(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

}  // namespace quenda::capture
