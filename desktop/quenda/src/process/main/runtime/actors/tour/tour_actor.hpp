#pragma once

// The tour engine: twice a second it derives the tour variables from the projects, lets its
// rules add advices (at most one global one, and one per project, per tick; never twice for
// the same key) and close the advices their rules say are done, all through "advice.create"
// and "advice.close" commands. The program defines no rules yet, so the engine only warns
// about advices that no rule owns.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/types.hpp>

#include <chrono>
#include <compare>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenda::process::main::runtime::actors::tour {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::tour";
inline constexpr rt::Duration kTourPeriod = std::chrono::milliseconds(500);

struct ProjectTourVariables {
    std::optional<double> seconds_since_last_script_update;
    rt::Instant first_seen_at{};
    bool has_used_record_tool = false;
    bool has_used_edit_tool = false;
    bool had_no_scripts_at_first_sight = false;
    bool has_had_script = false;
    bool had_no_takes_at_first_sight = false;
    bool has_had_take = false;
    bool has_had_takes_in_every_scene = false;
    friend bool operator==(const ProjectTourVariables&, const ProjectTourVariables&) = default;
};

struct TourVariables {
    std::unordered_map<std::string, ProjectTourVariables, base::FxHash, std::equal_to<>> projects;
    rt::Instant started_at{};
};

// A shown advice, or a fired rule: global without a project id.
struct AdviceKey {
    std::optional<std::string> project_id;
    std::string advice_id;
    friend auto operator<=>(const AdviceKey&, const AdviceKey&) = default;
};

struct AdviceGlobalRuleContext {
    const TourVariables& variables;
};
struct AdviceProjectRuleContext {
    const std::string& project_id;
    const ProjectTourVariables& project_variables;
    const TourVariables& variables;
};

template <class Context>
struct AdviceRule {
    std::string id;
    std::function<std::optional<store::Advice>(const Context&)> evaluate;
    std::function<bool(const Context&)> should_close;
};
using AdviceGlobalRule = AdviceRule<AdviceGlobalRuleContext>;
using AdviceProjectRule = AdviceRule<AdviceProjectRuleContext>;

struct TourRules {
    std::vector<AdviceGlobalRule> global;
    std::vector<AdviceProjectRule> project;
};

// The program's rules: none yet.
[[nodiscard]] const TourRules& program_rules();

// The variables of `root` after `previous` (none at the first computation). `wall_seconds`
// is the wall clock in seconds since the Unix epoch, none when it reads before the epoch.
[[nodiscard]] TourVariables compute_tour_variables(const store::Root& root, const TourVariables* previous,
                                                   rt::Instant now, std::optional<double> wall_seconds);

// The engine's state between ticks; the actor's loop drives it.
class TourEngine {
public:
    TourEngine(TourRules rules, store::StoreManager store_manager, actors::CommandSender commands,
               rt::Clock clock = rt::Clock::real());

    // The first variables, before the first tick.
    [[nodiscard]] rt::Task<void> start();
    // One tick; fails only when the command queue is closed.
    [[nodiscard]] rt::Task<base::Status> tick();

    [[nodiscard]] const TourVariables& variables() const { return variables_; }

private:
    struct Snapshot {
        TourVariables variables;
        std::set<AdviceKey> keys;
    };
    [[nodiscard]] rt::Task<Snapshot> snapshot();
    [[nodiscard]] rt::Task<base::Status> send(store::GenericCommand command);

    TourRules rules_;
    store::StoreManager store_manager_;
    actors::CommandSender commands_;
    rt::Clock clock_;
    TourVariables variables_;
    bool started_ = false;
    std::set<AdviceKey> created_;
};

// Starts the loop on the current runtime with the program's rules. Once `quitting` is cancelled
// its end by a closed queue is not said.
void init_tour_actor(store::StoreManager store_manager, actors::CommandSender commands, rt::CancellationToken quitting);
// The same with other rules and clock.
void init_tour_actor(store::StoreManager store_manager, actors::CommandSender commands, TourRules rules,
                     rt::Clock clock, rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::tour
