/*
 * Takes a snapshot of the store at each tick, turns it into tour variables and a set of shown
 * advice keys, and from these decides which create and close commands to send. Facts read from a
 * project's scenes hold only for the moment; merging them with the previous tick's variables is
 * what gives the engine its memory. The engine must be started before its first tick, since that
 * sets the variables later ticks build on. A failed send is the one error a tick returns, and it
 * ends the loop.
 */
#include "process/main/runtime/actors/tour/tour_actor.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>

#include <algorithm>
#include <utility>

namespace quenda::process::main::runtime::actors::tour {
namespace {

namespace K = store::variants::CommandKind;

// What one project's scenes show right now, with no memory of earlier ticks.
struct SceneFacts {
    bool any_script = false;
    bool any_take = false;
    bool every_scene_has_take = false;
    std::optional<double> last_script_update;
};

SceneFacts scene_facts(const store::Project& project) {
    SceneFacts facts;
    // Starts true only if there are scenes, and the loop can only clear it, so a project without
    // scenes does not count as having takes in all of them.
    facts.every_scene_has_take = !project.scenes.empty();
    for (const auto& [id, scene] : project.scenes) {
        if (scene.script) facts.any_script = true;
        if (scene.takes.empty()) {
            facts.every_scene_has_take = false;
        } else {
            facts.any_take = true;
        }
        // The latest update wins, and scenes without one are passed over: with 100, none and 250
        // the value goes 100, 100, 250. The first value found is compared with itself.
        if (scene.last_script_update)
            facts.last_script_update = std::max(facts.last_script_update.value_or(*scene.last_script_update),
                                                *scene.last_script_update);
    }
    return facts;
}

store::GenericCommand advice_command(store::CommandKind kind, const std::optional<std::string>& project_id) {
    store::GenericCommand command{.kind = std::move(kind)};
    if (project_id) command.scope = store::Scope(store::ProjectScope{*project_id});
    return command;
}

// The first rule with the id wins, and null means there is none. The pointer leads into the
// vector, so it lasts only while the vector is left unchanged.
template <class Rule>
const Rule* rule_of(const std::vector<Rule>& rules, const std::string& id) {
    const auto found = std::find_if(rules.begin(), rules.end(), [&id](const Rule& rule) { return rule.id == id; });
    return found == rules.end() ? nullptr : &*found;
}

// Engine and clock are taken by value so that they live as long as the coroutine. Cancelling
// `quitting` does not stop the loop; it only silences the message when a send fails.
rt::Task<void> run_tour_actor(TourEngine engine, rt::Clock clock, rt::CancellationToken quitting) {
    rt::Interval ticks(kTourPeriod, rt::MissedTickBehavior::Delay, std::move(clock));
    auto starting = engine.start();
    co_await std::move(starting);
    for (;;) {
        auto tick = ticks.tick();
        co_await std::move(tick);
        auto ticking = engine.tick();
        auto done = co_await std::move(ticking);
        if (!done) {
            // Once the quit has begun, the queue closed under the actor is the quit's doing.
            if (!quitting.is_cancelled())
                QLOG_ERROR(kLogTarget, "Failed to initialize tour actor: {}", done.error().message());
            co_return;
        }
    }
}

}  // namespace

const TourRules& program_rules() {
    static const TourRules rules;
    return rules;
}

// The result is built afresh from `root`, so a project that has left the store is forgotten, and
// counts as newly seen if its id comes back.
TourVariables compute_tour_variables(const store::Root& root, const TourVariables* previous, rt::Instant now,
                                     std::optional<double> wall_seconds) {
    TourVariables variables;
    variables.started_at = previous != nullptr ? previous->started_at : now;
    variables.projects.reserve(root.projects.size());
    for (const auto& [id, project] : root.projects) {
        const SceneFacts facts = scene_facts(project);
        ProjectTourVariables next;
        // Only a positive age is kept: wall 1000 and update 990 give 10, while an update at 1000
        // or 1005 leaves the field unset. It is worked out anew each time, never carried over.
        if (facts.last_script_update && wall_seconds && *wall_seconds - *facts.last_script_update > 0)
            next.seconds_since_last_script_update = *wall_seconds - *facts.last_script_update;
        const bool record = project.active_tool == store::ActiveProjectTool::Record;
        const bool edit = project.active_tool == store::ActiveProjectTool::Edit;
        const ProjectTourVariables* seen = nullptr;
        if (previous != nullptr) {
            const auto found = previous->projects.find(id);
            if (found != previous->projects.end()) seen = &found->second;
        }
        if (seen == nullptr) {
            next.first_seen_at = now;
            next.had_no_scripts_at_first_sight = !facts.any_script;
            next.had_no_takes_at_first_sight = !facts.any_take;
            next.has_had_take = false;
            next.has_used_record_tool = record;
            next.has_used_edit_tool = edit;
            next.has_had_script = facts.any_script;
            next.has_had_takes_in_every_scene = facts.every_scene_has_take;
        } else {
            // First-sight values are copied and never recomputed. The flags below are only ever
            // switched on: once a project has had a script, deleting it leaves true || false,
            // which stays true.
            next.first_seen_at = seen->first_seen_at;
            next.had_no_scripts_at_first_sight = seen->had_no_scripts_at_first_sight;
            next.had_no_takes_at_first_sight = seen->had_no_takes_at_first_sight;
            next.has_had_take = seen->has_had_take || facts.any_take;
            next.has_used_record_tool = seen->has_used_record_tool || record;
            next.has_used_edit_tool = seen->has_used_edit_tool || edit;
            next.has_had_script = seen->has_had_script || facts.any_script;
            next.has_had_takes_in_every_scene = seen->has_had_takes_in_every_scene || facts.every_scene_has_take;
        }
        variables.projects.emplace(id, next);
    }
    return variables;
}

TourEngine::TourEngine(TourRules rules, store::StoreManager store_manager, actors::CommandSender commands,
                       rt::Clock clock)
    : rules_(std::move(rules)),
      store_manager_(std::move(store_manager)),
      commands_(std::move(commands)),
      clock_(std::move(clock)) {}

rt::Task<TourEngine::Snapshot> TourEngine::snapshot() {
    // Before the epoch the script's age cannot be formed: it is left out.
    std::optional<double> wall;
    if (auto seconds = store_manager_.environment().clock(); seconds) wall = *seconds;
    Snapshot snapshot;
    auto store = store_manager_.store();
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Root& root = state->root;
    // Until the engine has started there is no previous state to pass, so `started_at` becomes the
    // current time and all projects are taken as newly seen.
    snapshot.variables = compute_tour_variables(root, started_ ? &variables_ : nullptr, clock_.now(), wall);
    for (const auto& [id, advice] : root.app.advices) snapshot.keys.insert(AdviceKey{std::nullopt, id});
    for (const auto& [project_id, project] : root.projects)
        for (const auto& [id, advice] : project.advices) snapshot.keys.insert(AdviceKey{project_id, id});
    co_return snapshot;
}

// `started_` is set only after the first snapshot has been stored, because it tells later
// snapshots that `variables_` can be built on.
rt::Task<void> TourEngine::start() {
    auto taking = snapshot();
    Snapshot first = co_await std::move(taking);
    variables_ = std::move(first.variables);
    started_ = true;
}

rt::Task<base::Status> TourEngine::send(store::GenericCommand command) {
    auto sending = commands_.send(std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status();
}

// All decisions rest on one snapshot, so an advice created in this tick is not among the keys and
// can be closed in a later tick at the earliest.
rt::Task<base::Status> TourEngine::tick() {
    auto taking = snapshot();
    Snapshot now = co_await std::move(taking);
    const TourVariables& variables = now.variables;
    const bool global_shown =
        std::any_of(now.keys.begin(), now.keys.end(), [](const AdviceKey& key) { return !key.project_id; });
    // One advice shown in any project holds back new ones for all projects: while A shows one, B
    // gets none.
    const bool project_shown =
        std::any_of(now.keys.begin(), now.keys.end(), [](const AdviceKey& key) { return key.project_id.has_value(); });

    if (!global_shown) {
        const AdviceGlobalRuleContext context{variables};
        for (const AdviceGlobalRule& rule : rules_.global) {
            if (created_.contains(AdviceKey{std::nullopt, rule.id})) continue;
            std::optional<store::Advice> advice = rule.evaluate(context);
            if (!advice) continue;
            // The id is read before the advice is moved into the command. A rule's advice has to
            // carry the rule's own id, since the check above looks up `rule.id` and closing finds
            // the rule by the advice's id.
            created_.insert(AdviceKey{std::nullopt, advice->id});
            auto sending = send(advice_command(K::AdviceCreate{std::move(*advice)}, std::nullopt));
            if (auto sent = co_await std::move(sending); !sent) co_return sent;
            // Earlier rules take precedence. Later ones are not evaluated in this tick.
            break;
        }
    }
    if (!project_shown) {
        for (const auto& [project_id, project_variables] : variables.projects) {
            const AdviceProjectRuleContext context{project_id, project_variables, variables};
            for (const AdviceProjectRule& rule : rules_.project) {
                if (created_.contains(AdviceKey{project_id, rule.id})) continue;
                std::optional<store::Advice> advice = rule.evaluate(context);
                if (!advice) continue;
                created_.insert(AdviceKey{project_id, advice->id});
                auto sending = send(advice_command(K::AdviceCreate{std::move(*advice)}, project_id));
                if (auto sent = co_await std::move(sending); !sent) co_return sent;
                // Leaves only the rule loop, so the next project can still get its own advice in
                // the same tick.
                break;
            }
        }
    }
    for (const AdviceKey& key : now.keys) {
        bool close = false;
        if (!key.project_id) {
            const AdviceGlobalRule* rule = rule_of(rules_.global, key.advice_id);
            if (rule == nullptr) {
                QLOG_WARN(kLogTarget, "Could not find advice global rule for {}", key.advice_id);
                // The advice stays in the store, so the warning returns at each tick until it is
                // gone.
                continue;
            }
            close = rule->should_close(AdviceGlobalRuleContext{variables});
        } else {
            const AdviceProjectRule* rule = rule_of(rules_.project, key.advice_id);
            const auto project = variables.projects.find(*key.project_id);
            if (rule == nullptr || project == variables.projects.end()) {
                QLOG_WARN(kLogTarget, "Could not find advice project rule for {}", key.advice_id);
                continue;
            }
            close = rule->should_close(AdviceProjectRuleContext{*key.project_id, project->second, variables});
        }
        if (!close) continue;
        // Sent closes are not recorded: if the advice is still in the store at the next tick and
        // its rule still agrees, the command is sent again.
        auto sending = send(advice_command(K::AdviceClose{key.advice_id}, key.project_id));
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    // Must come last, as `variables` and the rule contexts refer into `now`. A failed send returns
    // earlier and leaves the previous variables in place.
    variables_ = std::move(now.variables);
    co_return base::Status();
}

void init_tour_actor(store::StoreManager store_manager, actors::CommandSender commands, rt::CancellationToken quitting) {
    init_tour_actor(std::move(store_manager), std::move(commands), program_rules(), rt::current_clock(), std::move(quitting));
}

void init_tour_actor(store::StoreManager store_manager, actors::CommandSender commands, TourRules rules,
                     rt::Clock clock, rt::CancellationToken quitting) {
    // The clock is copied here because the loop takes it next, so engine and interval run on the
    // same clock.
    TourEngine engine(std::move(rules), std::move(store_manager), std::move(commands), clock);
    (void)rt::spawn(run_tour_actor(std::move(engine), std::move(clock), std::move(quitting)));
}

}  // namespace quenda::process::main::runtime::actors::tour
