// The folder calls against calls held on their threads by the test's own gates (as a drive that
// stops answering holds them), on a current-thread runtime whose clock moves only when a test
// moves it: the bound runs out exactly where a test says so.

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/mounts.hpp>
#include <quenda/folder_calls/testing.hpp>

#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = quenda::rt;
namespace base = quenda::base;
namespace folder_calls = quenda::folder_calls;
namespace fs = std::filesystem;
using quenda::testing::eventually;
using quenda::folder_calls::testing::Gate;
using quenda::folder_calls::testing::Kept;
using quenda::folder_calls::testing::keep;
using quenda::folder_calls::testing::run_until_true;

rt::Runtime manual_runtime(const rt::ManualClock& clock) {
    rt::RuntimeOptions options;
    options.clock = clock;
    auto built = rt::Runtime::build(std::move(options));
    if (!built) base::fatal(built.error().message());
    return std::move(*built);
}

class FolderCalls : public ::testing::Test {
protected:
    ~FolderCalls() override {
        // Every held call goes, so that the next test finds every folder answering.
        for (auto& gate : gates) gate->release();
        EXPECT_TRUE(eventually([] { return folder_calls::unanswered_folders() == 0; })) << "a folder stayed unanswered";
    }

    bool run_until(std::function<bool()> holds) { return runtime.block_on(run_until_true(std::move(holds))); }

    std::shared_ptr<Gate> new_gate() { return gates.emplace_back(std::make_shared<Gate>()); }

    // A call about `folder` that answers `value` once it has passed `gate` (none: at once).
    std::shared_ptr<Kept<int>> ask(const fs::path& folder, std::shared_ptr<Gate> gate, int value = 7) {
        auto kept = std::make_shared<Kept<int>>();
        std::function<base::Result<int>()> work = [gate, value, this]() -> base::Result<int> {
            ++started;
            if (gate) gate->pass();
            return value;
        };
        (void)runtime.spawn(keep(folder_calls::call<int>(folder, std::move(work)), kept));
        return kept;
    }
    // The answer of a call asked now with no hold (the runtime runs until it comes).
    base::Result<int> answer_of(const fs::path& folder) {
        auto kept = ask(folder, nullptr);
        EXPECT_TRUE(run_until([&] { return kept->done.load(); })) << "the call about " << folder << " was never answered";
        return kept->answer.value_or(base::fail("no answer"));
    }
    // A call about `folder` held at its gate until past its bound: the folder is then unanswered.
    std::shared_ptr<Gate> hold_past_bound(const fs::path& folder) {
        auto gate = new_gate();
        auto kept = ask(folder, gate);
        EXPECT_TRUE(run_until([&] { return gate->held.load() == 1; })) << "the call about " << folder << " never ran";
        clock.advance(folder_calls::kAnswerBound);
        EXPECT_TRUE(run_until([&] { return kept->done.load(); })) << "the held call about " << folder << " was never answered";
        EXPECT_FALSE(*kept->answer);
        if (!*kept->answer) {
            EXPECT_EQ(kept->answer->error().message(), "The drive did not answer: " + folder.string());
        }
        return gate;
    }

    rt::ManualClock clock;
    rt::Runtime runtime = manual_runtime(clock);
    std::vector<std::shared_ptr<Gate>> gates;
    std::atomic<int> started = 0;
};

// Forty calls about a folder that does not answer, and about paths inside it, are refused at once
// naming it, and none starts a thread; calls about other folders, its container among them, are
// answered as if nothing were held.
TEST_F(FolderCalls, CallsAboutAnUnansweredFolderFailAtOnceAndOtherFoldersAnswer) {
    const fs::path held = "/mnt/share/Held.qdprojbundle";
    const auto gate = hold_past_bound(held);
    ASSERT_EQ(started.load(), 1);

    for (int i = 0; i < 40; ++i) {
        const fs::path about = i % 2 == 0 ? held : held / "medias" / (std::to_string(i) + ".mp4");
        const base::Result<int> refused = answer_of(about);
        ASSERT_FALSE(refused) << "call " << i << " about " << about << " was made";
        EXPECT_EQ(refused.error().message(), "The drive did not answer: " + held.string());
        EXPECT_TRUE(folder_calls::is_unanswered(refused.error()));
        EXPECT_TRUE(folder_calls::is_unanswered(refused.error().context("Failed to open project")));
    }
    EXPECT_EQ(started.load(), 1) << "a call about the unanswered folder ran";

    for (const fs::path& healthy : {fs::path("/home/me/Quenda Projects"), fs::path("/mnt/share"), fs::path("/mnt/share/Other.qdprojbundle"),
                                    fs::path("/mnt/share/Held.qdprojbundle2")}) {
        const base::Result<int> answered = answer_of(healthy);
        ASSERT_TRUE(answered) << healthy << ": " << answered.error().detailed();
        EXPECT_EQ(*answered, 7);
    }
    EXPECT_EQ(folder_calls::unanswered_folders(), 1u);
}

// A mount table naming the drives of these tests, as /proc/self/mountinfo lists them: "/" and
// "/home" on disks, "/mnt/share" and "/mnt/s0" to "/mnt/s16" on shares, "/mnt/b0" to "/mnt/b19"
// bind mounts of one FUSE drive's folders (one device), and "/mnt/n0" to "/mnt/n19" twenty mounts
// of one network share, each with a device of its own.
std::string test_mount_table() {
    std::string table = "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                        "22 21 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
                        "23 21 0:50 / /mnt/share rw,nosuid shared:3 - fuse.sshfs me@host:/ rw\n";
    for (int i = 0; i <= 16; ++i)
        table += std::to_string(30 + i) + " 21 0:" + std::to_string(60 + i) + " / /mnt/s" + std::to_string(i) +
                 " rw,nosuid shared:9 - cifs //host/s" + std::to_string(i) + " rw\n";
    for (int i = 0; i < 20; ++i) {
        table += std::to_string(50 + i) + " 21 0:90 /folder" + std::to_string(i) + " /mnt/b" + std::to_string(i) +
                 " rw,nosuid shared:10 - fuse.bindfs /srv/drive rw\n";
        table += std::to_string(70 + i) + " 21 0:" + std::to_string(100 + i) + " / /mnt/n" + std::to_string(i) +
                 " rw shared:11 - nfs4 nas:/export rw\n";
    }
    return table;
}

// What a call meets once the folders are held.
enum class Met { Answer, TooManyDrives, DriveFull };

// Unanswered folders, counted by the drive they lie on: folders held past their bound, then one
// call. Many folders of one share spend one place, and so do folders of one drive seen through
// many mounts; a call about a folder of a drive already held spends none; only with the limit's
// drives held is a call about another refused, naming none, and only with the limit's folders of
// one drive held is a call about a further folder of it refused, naming the mount it lies on.
struct DriveCase {
    const char* what;
    std::vector<std::string> held;
    std::string asked;
    std::size_t drives;  // unanswered once the folders are held
    Met met;
};

void PrintTo(const DriveCase& c, std::ostream* out) { *out << c.what; }

std::vector<std::string> folders_of_one_share(int count) {
    std::vector<std::string> folders;
    for (int i = 0; i < count; ++i) folders.push_back("/mnt/share/Project " + std::to_string(i) + ".qdprojbundle");
    return folders;
}

std::vector<std::string> one_folder_on_each_mount(const std::string& mounts, std::size_t count) {
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) folders.push_back("/mnt/" + mounts + std::to_string(i) + "/Held.qdprojbundle");
    return folders;
}

std::vector<std::string> one_folder_on_each_share(std::size_t count) { return one_folder_on_each_mount("s", count); }

class FolderCallsDrives : public FolderCalls, public ::testing::WithParamInterface<DriveCase> {
protected:
    FolderCallsDrives() { folder_calls::set_mount_table_source(test_mount_table); }
    ~FolderCallsDrives() override { folder_calls::set_mount_table_source(nullptr); }
};

TEST_P(FolderCallsDrives, CountsUnansweredFoldersByTheirDrive) {
    const DriveCase& c = GetParam();
    for (const std::string& folder : c.held) {
        (void)hold_past_bound(folder);
        ASSERT_FALSE(HasFailure()) << "the call about " << folder << " was not held past its bound";
    }
    ASSERT_EQ(folder_calls::unanswered_folders(), c.held.size());
    EXPECT_EQ(folder_calls::unanswered_drives(), c.drives);

    // What the query tells without a call: the folder or mount a call would name, nothing where
    // the call is made or refused naming none (a drive that answers, past the limit).
    const std::optional<fs::path> named = folder_calls::unanswered_at(c.asked);
    if (c.met == Met::DriveFull) {
        EXPECT_EQ(named, folder_calls::drive_of(c.asked).mount);
    } else {
        EXPECT_EQ(named, std::nullopt) << *named;
    }
    EXPECT_EQ(folder_calls::unanswered_at(c.held[3] + "/medias/take.mp4"), fs::path(c.held[3]));

    const int started_before = started.load();
    const base::Result<int> answer = answer_of(c.asked);
    if (c.met == Met::Answer) {
        ASSERT_TRUE(answer) << c.asked << ": " << answer.error().detailed();
        EXPECT_EQ(*answer, 7);
        return;
    }
    ASSERT_FALSE(answer) << "a call about " << c.asked << " was made";
    EXPECT_EQ(started.load(), started_before) << "the refused call ran";
    if (c.met == Met::TooManyDrives) {
        EXPECT_EQ(answer.error().message(), "Too many drives do not answer");
        EXPECT_TRUE(folder_calls::is_refused_for_unanswered(answer.error()));
        EXPECT_FALSE(folder_calls::is_unanswered(answer.error()));
    } else {
        EXPECT_EQ(answer.error().message(), "The drive did not answer: " + folder_calls::drive_of(c.asked).mount.string());
        EXPECT_TRUE(folder_calls::is_unanswered(answer.error()));
    }
    const base::Result<int> about_held = answer_of(c.held[3] + "/medias");
    ASSERT_FALSE(about_held);
    EXPECT_EQ(about_held.error().message(), "The drive did not answer: " + c.held[3]);

    // Once one folder answers, the call is made again.
    gates[5]->release();
    ASSERT_TRUE(eventually([&] { return folder_calls::unanswered_folders() == c.held.size() - 1; }))
        << "the call that returned late kept its folder unanswered";
    const base::Result<int> answered = answer_of(c.asked);
    ASSERT_TRUE(answered) << answered.error().detailed();
    EXPECT_EQ(folder_calls::unanswered_at(c.asked), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderCallsDrives,
    ::testing::Values(DriveCase{"a few folders of one share, then a call about a disk", folders_of_one_share(6), "/home/me/Quenda Projects", 1,
                                Met::Answer},
                      DriveCase{"the limit's folders of one share, then a call about another share",
                                folders_of_one_share(folder_calls::kUnansweredFoldersPerDrive), "/mnt/s4/Other.qdprojbundle", 1, Met::Answer},
                      DriveCase{"the limit's folders of one share, then a call about a further folder of it",
                                folders_of_one_share(folder_calls::kUnansweredFoldersPerDrive), "/mnt/share/Further.qdprojbundle", 1,
                                Met::DriveFull},
                      DriveCase{"the limit's shares, then a call about another folder of one of them",
                                one_folder_on_each_share(folder_calls::kUnansweredFolderLimit), "/mnt/s2/Other.qdprojbundle",
                                folder_calls::kUnansweredFolderLimit, Met::Answer},
                      DriveCase{"the limit's shares, then a call about a disk", one_folder_on_each_share(folder_calls::kUnansweredFolderLimit),
                                "/home/me/Quenda Projects", folder_calls::kUnansweredFolderLimit, Met::TooManyDrives},
                      DriveCase{"the limit's shares, then a call about one more share",
                                one_folder_on_each_share(folder_calls::kUnansweredFolderLimit), "/mnt/s16/Project.qdprojbundle",
                                folder_calls::kUnansweredFolderLimit, Met::TooManyDrives},
                      DriveCase{"a folder on each of many bind mounts of one drive, then a call about a disk",
                                one_folder_on_each_mount("b", folder_calls::kUnansweredFoldersPerDrive), "/home/me/Quenda Projects", 1,
                                Met::Answer},
                      DriveCase{"a folder on each of many bind mounts of one drive, then one on a further bind mount",
                                one_folder_on_each_mount("b", folder_calls::kUnansweredFoldersPerDrive), "/mnt/b19/Other.qdprojbundle", 1,
                                Met::DriveFull},
                      DriveCase{"a folder on each of many mounts of one network share, then a call about a disk",
                                one_folder_on_each_mount("n", folder_calls::kUnansweredFoldersPerDrive), "/home/me/Quenda Projects", 1,
                                Met::Answer}),
    [](const ::testing::TestParamInfo<DriveCase>& info) { return std::to_string(info.index); });

// With the limit's drives unanswered, a call about a folder of another drive is refused at once,
// even while an earlier call about that folder, made before the limit was reached, is under way:
// its refusal never waits for that call's end.
TEST_F(FolderCallsDrives, ARefusalPastTheDriveLimitWaitsForNoEarlierCall) {
    const auto shares = one_folder_on_each_share(folder_calls::kUnansweredFolderLimit);
    for (std::size_t i = 0; i + 1 < shares.size(); ++i) (void)hold_past_bound(shares[i]);
    auto last = new_gate();
    auto held_last = ask(shares.back(), last);
    ASSERT_TRUE(run_until([&] { return last->held.load() == 1; }));
    clock.advance(std::chrono::seconds(1));
    const auto slow = new_gate();
    const auto earlier = ask("/home/me/Quenda Projects", slow);
    ASSERT_TRUE(run_until([&] { return slow->held.load() == 1; }));
    clock.advance(folder_calls::kAnswerBound - std::chrono::seconds(1));
    ASSERT_TRUE(run_until([&] { return held_last->done.load(); }));
    ASSERT_EQ(folder_calls::unanswered_drives(), folder_calls::kUnansweredFolderLimit);

    const auto later = ask("/home/me/Quenda Projects", nullptr);
    ASSERT_TRUE(run_until([&] { return later->done.load(); })) << "the refusal waited for the earlier call";
    ASSERT_FALSE(*later->answer);
    EXPECT_EQ(later->answer->error().message(), "Too many drives do not answer");
    EXPECT_FALSE(earlier->done.load());
    slow->release();
    last->release();
}

// Four hundred calls asked at once about as many folders of one share that holds every call:
// only kCallsPerDrive of them take a thread, and once those have run past their bound the others
// are refused at once, naming the share, without ever running; a call about another drive is
// answered meanwhile.
TEST_F(FolderCallsDrives, AHeldDriveKeepsNoMoreThreadsThanItsShareHoweverManyFoldersAreAsked) {
    const auto gate = new_gate();
    std::vector<std::shared_ptr<Kept<int>>> asked;
    for (int i = 0; i < 400; ++i) asked.push_back(ask("/mnt/share/Project " + std::to_string(i) + ".qdprojbundle", gate));
    ASSERT_TRUE(run_until([&] { return gate->held.load() == static_cast<int>(folder_calls::kCallsPerDrive); }));
    const base::Result<int> elsewhere = answer_of("/home/me/Quenda Projects");
    ASSERT_TRUE(elsewhere) << elsewhere.error().detailed();
    EXPECT_EQ(started.load(), static_cast<int>(folder_calls::kCallsPerDrive) + 1) << "more calls about the held share ran";

    clock.advance(folder_calls::kAnswerBound);
    ASSERT_TRUE(run_until([&] { return std::all_of(asked.begin(), asked.end(), [](const auto& kept) { return kept->done.load(); }); }))
        << "a call about the held share was never answered";
    EXPECT_EQ(started.load(), static_cast<int>(folder_calls::kCallsPerDrive) + 1) << "a waiting call ran once the share was full";
    std::size_t named_the_share = 0;
    for (const auto& kept : asked) {
        ASSERT_FALSE(*kept->answer);
        named_the_share += kept->answer->error().message() == "The drive did not answer: /mnt/share" ? 1 : 0;
    }
    EXPECT_EQ(named_the_share, asked.size() - folder_calls::kCallsPerDrive);
    EXPECT_EQ(folder_calls::unanswered_folders(), folder_calls::kUnansweredFoldersPerDrive);
    EXPECT_EQ(folder_calls::unanswered_drives(), 1u);
}

// A place among a drive's calls given back wakes a call that waits for one: with kCallsPerDrive
// calls about as many folders of one share held within their bound, a call about a further folder
// of it waits without a thread; once one held call answers, the waiting call is made and answered
// at once, the clock never moved, rather than failing when its turn's bound runs out.
TEST_F(FolderCallsDrives, APlaceGivenBackWakesTheCallWaitingForItsDrive) {
    std::vector<std::shared_ptr<Gate>> held;
    std::vector<std::shared_ptr<Kept<int>>> asked;
    for (std::size_t i = 0; i < folder_calls::kCallsPerDrive; ++i) {
        held.push_back(new_gate());
        asked.push_back(ask("/mnt/share/Project " + std::to_string(i) + ".qdprojbundle", held.back(), static_cast<int>(i)));
    }
    ASSERT_TRUE(run_until([&] { return std::all_of(held.begin(), held.end(), [](const auto& gate) { return gate->held.load() == 1; }); }))
        << "a call about the share never ran";
    const auto waiting = ask("/mnt/share/Further.qdprojbundle", nullptr, 100);
    ASSERT_TRUE(run_until([] { return folder_calls::answers_awaited() == folder_calls::kCallsPerDrive + 1; }));
    EXPECT_EQ(started.load(), static_cast<int>(folder_calls::kCallsPerDrive)) << "a call past the share's places ran";

    held[3]->release();
    ASSERT_TRUE(run_until([&] { return waiting->done.load(); })) << "the call waiting for a place was never woken";
    ASSERT_TRUE(*waiting->answer) << waiting->answer->error().detailed();
    EXPECT_EQ(**waiting->answer, 100);
    ASSERT_TRUE(asked[3]->done.load() && *asked[3]->answer);
    EXPECT_EQ(**asked[3]->answer, 3);
    EXPECT_EQ(clock.now(), rt::Instant{}) << "the clock moved while the call waited";
    EXPECT_EQ(folder_calls::unanswered_folders(), 0u);
}

// A call that returns after its bound gives its folder back: the next call about it is made and
// answered, and the late answer goes to the call's `unclaimed` (a folder it made is taken away).
TEST_F(FolderCalls, ACallThatReturnsLateFreesItsFolderAndHandsItsAnswerToUnclaimed) {
    const fs::path folder = "/mnt/slow";
    auto gate = new_gate();
    auto late = std::make_shared<std::atomic<int>>(0);
    std::function<base::Result<int>()> work = [gate]() -> base::Result<int> {
        gate->pass();
        return 41;
    };
    std::function<void(base::Result<int>)> unclaimed = [late](base::Result<int> answer) {
        if (answer) *late = *answer;
    };
    auto kept = std::make_shared<Kept<int>>();
    (void)runtime.spawn(keep(folder_calls::call<int>(folder, std::move(work), std::move(unclaimed)), kept));
    ASSERT_TRUE(run_until([&] { return gate->held.load() == 1; }));
    clock.advance(folder_calls::kAnswerBound);
    ASSERT_TRUE(run_until([&] { return kept->done.load(); }));
    ASSERT_FALSE(*kept->answer);
    EXPECT_FALSE(answer_of(folder / "inside")) << "a call about the unanswered folder was made";

    gate->release();
    ASSERT_TRUE(eventually([&] { return late->load() == 41; })) << "the late answer never reached unclaimed";
    ASSERT_TRUE(eventually([] { return folder_calls::unanswered_folders() == 0; })) << "the folder stayed unanswered";
    const base::Result<int> again = answer_of(folder);
    ASSERT_TRUE(again) << again.error().detailed();
    EXPECT_EQ(*again, 7);
}

// A call about a folder whose earlier call is under way, within its bound, starts no thread: it
// waits for that call and is then made. Past the earlier call's bound, it is refused with it.
TEST_F(FolderCalls, ACallWaitsForTheEarlierCallAboutItsFolderWithoutAThreadOfItsOwn) {
    const fs::path folder = "/mnt/busy";
    auto gate = new_gate();
    auto first = ask(folder, gate, 1);
    ASSERT_TRUE(run_until([&] { return gate->held.load() == 1; }));
    auto second = ask(folder / "medias", nullptr, 2);
    ASSERT_TRUE(run_until([] { return folder_calls::answers_awaited() == 2; }));
    EXPECT_EQ(started.load(), 1) << "the second call ran beside the first";
    gate->release();
    ASSERT_TRUE(run_until([&] { return first->done.load() && second->done.load(); }));
    ASSERT_TRUE(*first->answer && *second->answer);
    EXPECT_EQ(**first->answer, 1);
    EXPECT_EQ(**second->answer, 2);

    auto hung = new_gate();
    auto third = ask(folder, hung, 3);
    ASSERT_TRUE(run_until([&] { return hung->held.load() == 1; }));
    auto fourth = ask(folder, nullptr, 4);
    ASSERT_TRUE(run_until([] { return folder_calls::answers_awaited() == 2; }));
    clock.advance(folder_calls::kAnswerBound);
    ASSERT_TRUE(run_until([&] { return third->done.load() && fourth->done.load(); }));
    ASSERT_FALSE(*fourth->answer);
    EXPECT_EQ(fourth->answer->error().message(), "The drive did not answer: /mnt/busy");
    EXPECT_EQ(started.load(), 3) << "the call behind the unanswered one ran";
}

// A drive that answers every call, slowly: calls asked at once about one folder are made one
// after the other, in the order asked, each bounded from the start of its own work, so each is
// answered late. Only a call whose turn has not come by the turn bound fails, naming its folder,
// and it marks nothing: the next call about the folder is made. The drive's time is the test's
// clock, moved while each call is held at its gate.
struct SlowDriveCase {
    const char* what;
    std::chrono::milliseconds per_call;
    int calls;
    int answered;  // the first ones
};

void PrintTo(const SlowDriveCase& c, std::ostream* out) { *out << c.what; }

class FolderCallsSlowDrive : public FolderCalls, public ::testing::WithParamInterface<SlowDriveCase> {};

TEST_P(FolderCallsSlowDrive, AnswersEachCallInTheOrderAskedAndMarksNothing) {
    const SlowDriveCase& c = GetParam();
    const fs::path folder = "/mnt/slow/Project.qdprojbundle";
    std::vector<std::shared_ptr<Gate>> held;
    std::vector<std::shared_ptr<Kept<int>>> asked;
    for (int i = 0; i < c.calls; ++i) {
        held.push_back(new_gate());
        asked.push_back(ask(folder, held.back(), i));
    }
    ASSERT_TRUE(run_until([&] { return folder_calls::answers_awaited() == static_cast<std::size_t>(c.calls); }));
    std::shared_ptr<Kept<int>> later;
    for (int i = 0; i < c.calls; ++i) {
        ASSERT_TRUE(run_until([&] { return held[i]->held.load() == 1 || asked[i]->done.load(); })) << "call " << i << " never ran";
        if (asked[i]->done.load()) continue;
        EXPECT_EQ(started.load(), i + 1) << "call " << i << " ran beside another";
        clock.advance(c.per_call);
        if (i == c.answered - 1) {
            // The calls whose turn did not come have failed by now; the one at work is within its
            // bound, so a call asked now waits for its turn as well.
            ASSERT_TRUE(run_until([&] {
                return std::all_of(asked.begin() + c.answered, asked.end(), [](const auto& a) { return a->done.load(); });
            })) << "a call whose turn did not come never failed";
            EXPECT_EQ(folder_calls::unanswered_folders(), 0u) << "a slow drive was marked as not answering";
            later = ask(folder, nullptr, 100);
        }
        held[i]->release();
        ASSERT_TRUE(run_until([&] { return asked[i]->done.load(); })) << "call " << i << " was never answered";
    }
    ASSERT_TRUE(later);
    ASSERT_TRUE(run_until([&] { return later->done.load(); })) << "the call asked last was never answered";
    ASSERT_TRUE(*later->answer) << "the call asked last: " << later->answer->error().detailed();
    for (int i = 0; i < c.calls; ++i) {
        ASSERT_TRUE(asked[i]->done.load());
        if (i < c.answered) {
            ASSERT_TRUE(*asked[i]->answer) << "call " << i << ": " << asked[i]->answer->error().detailed();
            EXPECT_EQ(**asked[i]->answer, i) << "call " << i << " was given another's answer";
        } else {
            ASSERT_FALSE(*asked[i]->answer) << "call " << i << " was answered past the turn bound";
            EXPECT_EQ(asked[i]->answer->error().message(), "The drive did not answer: " + folder.string());
            EXPECT_EQ(held[i]->passed.load(), 0) << "call " << i << " ran";
        }
    }
    EXPECT_EQ(started.load(), c.answered + 1);
    const base::Result<int> next = answer_of(folder / "medias");
    ASSERT_TRUE(next) << next.error().detailed();
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderCallsSlowDrive,
                         ::testing::Values(SlowDriveCase{"twelve calls of 1.2 s", std::chrono::milliseconds(1200), 12, 12},
                                           SlowDriveCase{"eight calls of 4.9 s", std::chrono::milliseconds(4900), 8, 7}),
                         [](const ::testing::TestParamInfo<SlowDriveCase>& info) { return std::to_string(info.index); });

// A call asked while others about its folder wait their turn comes after them, even when it is
// the first to look once the folder is free (its task ran before theirs were woken).
TEST_F(FolderCalls, ACallAskedLaterNeverOvertakesTheCallsWaitingBeforeIt) {
    const fs::path folder = "/mnt/busy";
    std::mutex mutex;
    std::vector<int> order;
    const auto asked_in_order = [&](std::shared_ptr<Gate> gate, int value) {
        auto kept = std::make_shared<Kept<int>>();
        std::function<base::Result<int>()> work = [gate, value, &mutex, &order]() -> base::Result<int> {
            {
                const std::lock_guard lock(mutex);
                order.push_back(value);
            }
            if (gate) gate->pass();
            return value;
        };
        (void)runtime.spawn(keep(folder_calls::call<int>(folder, std::move(work)), kept));
        return kept;
    };
    auto gate = new_gate();
    std::vector<std::shared_ptr<Kept<int>>> kept{asked_in_order(gate, 1)};
    ASSERT_TRUE(run_until([&] { return gate->held.load() == 1; }));
    kept.push_back(asked_in_order(nullptr, 2));
    kept.push_back(asked_in_order(nullptr, 3));
    ASSERT_TRUE(run_until([] { return folder_calls::answers_awaited() == 3; }));
    // Asked, not yet looked: it looks before the waiting ones are woken by the first call's end.
    kept.push_back(asked_in_order(nullptr, 4));
    gate->release();
    ASSERT_TRUE(eventually([] { return folder_calls::calls_under_way() == 0; })) << "the first call never ended";
    ASSERT_TRUE(run_until([&] { return std::all_of(kept.begin(), kept.end(), [](const auto& k) { return k->done.load(); }); }));
    for (const auto& k : kept) ASSERT_TRUE(*k->answer) << k->answer->error().detailed();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A call whose folder is free never waits for a thread busy with another call: with one idle
// thread, a call held in its drive there and one about another folder asked at once, the second
// is answered on a thread of its own. A suite of its own, so a process of its own: the first
// call's thread is the only one.
class FolderCallsOneIdleThread : public FolderCalls {};

TEST_F(FolderCallsOneIdleThread, ACallNeverQueuesBehindABusyThread) {
    ASSERT_TRUE(answer_of("/mnt/first"));
    ASSERT_TRUE(eventually([] { return folder_calls::idle_threads() == 1; })) << "the first call's thread never went idle";
    auto gate = new_gate();
    auto held = ask("/mnt/held", gate, 1);
    auto other = ask("/mnt/other", nullptr, 2);
    ASSERT_TRUE(run_until([&] { return other->done.load(); })) << "the call about another folder waited for the held one's thread";
    ASSERT_TRUE(*other->answer) << other->answer->error().detailed();
    EXPECT_EQ(**other->answer, 2);
    EXPECT_FALSE(held->done.load());
    gate->release();
    ASSERT_TRUE(run_until([&] { return held->done.load(); }));
}

rt::Task<base::Result<int>> gated_call(fs::path folder, std::shared_ptr<Gate> gate, int value) {
    std::function<base::Result<int>()> work = [gate, value]() -> base::Result<int> {
        if (gate) gate->pass();
        return value;
    };
    auto calling = folder_calls::call<int>(std::move(folder), std::move(work));
    co_return co_await std::move(calling);
}

// On a test runtime that moves its manual clock by itself whenever every task waits: a call
// behind an earlier one about its folder (whose request has gone, its thread still at work) waits
// for that thread as for outside work, so that the clock does not run out its bound meanwhile.
TEST(FolderCallsAutoAdvance, ACallBehindAnotherWaitsForItsThreadRatherThanMovingTheClock) {
    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto built = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(built) << built.error().message();
    rt::Runtime runtime = std::move(*built);
    const fs::path folder = "/mnt/slow";
    auto gate = std::make_shared<Gate>();
    const quenda::folder_calls::testing::GateOpener opener{gate};

    auto first = runtime.spawn(gated_call(folder, gate, 1));
    ASSERT_TRUE(runtime.block_on(run_until_true([&] { return gate->held.load() == 1; }))) << "the first call never ran";
    first.abort();
    ASSERT_TRUE(runtime.block_on(run_until_true([&] { return first.is_finished(); }))) << "the first request never went";

    ASSERT_EQ(clock.armed_timers(), 0u) << "the first request's bound stayed armed";
    // Opens the gate once the second call's bound is armed, that is once it waits behind the first
    // (or once it has been answered, its bound run out).
    std::atomic<bool> answered = false;
    std::thread opening([clock, gate, &answered] {
        EXPECT_TRUE(eventually([&] { return clock.armed_timers() > 0 || answered.load(); })) << "the second call never waited";
        gate->release();
    });
    const base::Result<int> second = runtime.block_on(gated_call(folder, nullptr, 2));
    answered = true;
    opening.join();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(clock.now(), rt::Instant{}) << "the clock moved while the call waited";
}

// On such a runtime, a call at work on its thread holds the clock until its answer has been
// taken: the runtime does not run out its bound while the thread works and every task waits.
TEST(FolderCallsAutoAdvance, ACallAtWorkHoldsTheClockUntilItsAnswerIsTaken) {
    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto built = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(built) << built.error().message();
    rt::Runtime runtime = std::move(*built);
    auto gate = std::make_shared<Gate>();
    const quenda::folder_calls::testing::GateOpener opener{gate};
    std::thread opening([gate] {
        EXPECT_TRUE(eventually([&] { return gate->held.load() == 1; })) << "the call never ran";
        gate->release();
    });
    const base::Result<int> answered = runtime.block_on(gated_call("/mnt/slow", gate, 3));
    opening.join();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(*answered, 3);
    EXPECT_EQ(clock.now(), rt::Instant{}) << "the clock moved while the call was at work";
}

rt::Task<base::Result<int>> throwing_call() {
    std::function<base::Result<int>()> work = []() -> base::Result<int> { throw std::runtime_error("no memory left"); };
    auto calling = folder_calls::call<int>("/nowhere", std::move(work));
    co_return co_await std::move(calling);
}

// A call that throws gives its place back: more of them than the limit leave the next call its
// answer, not a refusal as if every drive had stopped.
TEST_F(FolderCalls, ACallThatThrowsGivesItsPlaceBack) {
    for (std::size_t i = 0; i <= folder_calls::kUnansweredFolderLimit; ++i) {
        auto kept = std::make_shared<Kept<int>>();
        (void)runtime.spawn(keep(throwing_call(), kept));
        ASSERT_TRUE(run_until([&] { return kept->done.load(); })) << "call " << i << " was never answered";
        ASSERT_FALSE(*kept->answer);
        ASSERT_EQ(kept->answer->error().message(), "background task failed") << "call " << i;
    }
    const base::Result<int> answered = answer_of("/nowhere");
    ASSERT_TRUE(answered) << answered.error().detailed();
}

rt::Task<base::Result<int>> waited(rt::oneshot::Receiver<int> rx) {
    auto receiving = std::move(rx);
    auto got = co_await receiving;
    co_return got.value_or(0);
}

// Work that waits on something that never comes: past the bound its folder is unanswered, so a
// call about it fails at once, until the work ends.
TEST_F(FolderCalls, BoundedWorkPastItsBoundHoldsItsFolderUntilItEnds) {
    auto channel = rt::oneshot::channel<int>();
    auto kept = std::make_shared<Kept<int>>();
    (void)runtime.spawn(keep(folder_calls::within_bound<int>("/mnt/db", waited(std::move(channel.second))), kept));
    ASSERT_TRUE(run_until([] { return folder_calls::answers_awaited() == 1; }));
    clock.advance(folder_calls::kAnswerBound);
    ASSERT_TRUE(run_until([&] { return kept->done.load(); }));
    ASSERT_FALSE(*kept->answer);
    EXPECT_TRUE(folder_calls::is_unanswered(kept->answer->error()));
    const base::Result<int> refused = answer_of("/mnt/db/project.qdproj");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The drive did not answer: /mnt/db");
    EXPECT_EQ(started.load(), 0);

    (void)std::move(channel.first).send(5);
    ASSERT_TRUE(run_until([] { return folder_calls::unanswered_folders() == 0; })) << "the ended work kept its folder";
    const base::Result<int> answered = answer_of("/mnt/db/project.qdproj");
    ASSERT_TRUE(answered) << answered.error().detailed();
}

rt::Task<void> call_held_at(std::shared_ptr<Gate> gate) {
    std::function<base::Result<int>()> work = [gate]() -> base::Result<int> {
        gate->pass();
        return 0;
    };
    auto calling = folder_calls::call<int>("/mnt/gone", std::move(work));
    (void)co_await std::move(calling);
}

// A runtime's release does not wait for a call that never returns: the call holds its own thread,
// not one the runtime joins.
TEST(FolderCallThreads, ARuntimesReleaseDoesNotWaitForAHeldCall) {
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> released = false;
    std::optional<std::thread> releasing;
    {
        auto built = rt::Runtime::multi_thread(2, "held-call-worker");
        ASSERT_TRUE(built) << built.error().detailed();
        auto runtime = std::make_shared<rt::Runtime>(std::move(*built));
        (void)runtime->spawn(call_held_at(gate));
        ASSERT_TRUE(eventually([&] { return gate->held.load() == 1; })) << "the call never ran";
        releasing.emplace([runtime = std::move(runtime), &released]() mutable {
            runtime.reset();
            released = true;
        });
    }
    const bool ended = eventually([&] { return released.load(); }, std::chrono::seconds(30));
    gate->release();
    releasing->join();
    EXPECT_TRUE(ended) << "the runtime's release waited for the held call";
    ASSERT_TRUE(eventually([&] { return gate->passed.load() == 1; }));
}

}  // namespace
