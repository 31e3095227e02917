// The tour engine over a real store: its variables from the projects, and its passes with
// rules of the test's own, whose commands the test applies through the store's handler.

#include "process/main/runtime/actors/tour/tour_actor.hpp"

#include <quenda/rt/rt.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::process::main::runtime::actors::tour {
namespace {

using namespace std::chrono_literals;
namespace K = store::variants::CommandKind;
using store::GenericCommand;

// Takes are keyed t0, t1 and so on, so `takes` at 2 gives t0 and t1. A script, when asked for, is
// present but empty; the update time is set independently, so a scene can have one without a
// script.
store::Scene scene(bool script, int takes, std::optional<double> last_update = std::nullopt) {
    store::Scene made;
    if (script) made.script = store::RichText{};
    made.last_script_update = last_update;
    for (int i = 0; i < takes; ++i) made.takes.insert_or_assign("t" + std::to_string(i), store::Take{});
    return made;
}

// Scenes are keyed s0, s1 and so on by position. The steps below swap in a whole new project, so
// what the old one held survives only in the variables.
store::Project project(std::vector<store::Scene> scenes) {
    store::Project made;
    for (std::size_t i = 0; i < scenes.size(); ++i) made.scenes.insert_or_assign("s" + std::to_string(i), scenes[i]);
    return made;
}

// Wall-clock seconds, kept apart from the rt::Instant that times first sight. Whole seconds of
// this size are exact in a double, so the age of 10.0 below can be compared for equality.
constexpr double kNow = 1700000000.0;

// One root goes through the steps in order, each computed from the previous step's variables, so a
// step's expectations rest on those before it. Step n runs at start plus n seconds: adding or
// moving a step shifts the expected first_seen_at values.
TEST(TourVariables, FollowTheProjects) {
    const rt::Instant start{};
    store::Root root;
    // With no earlier variables this call fixes started_at, which the later calls must carry on
    // while `now` moves.
    auto first = compute_tour_variables(root, nullptr, start, kNow);
    EXPECT_TRUE(first.projects.empty());
    EXPECT_EQ(first.started_at, start);

    struct Step {
        const char* name;
        std::function<void(store::Root&)> change;
        // Null when the project must be absent after the change.
        std::function<void(const ProjectTourVariables&)> check;
    };
    const std::vector<Step> steps{
        {"a project without scenes",
         [](store::Root& r) { r.projects.insert_or_assign("p", project({})); },
         [](const ProjectTourVariables& v) {
             EXPECT_TRUE(v.had_no_scripts_at_first_sight);
             EXPECT_TRUE(v.had_no_takes_at_first_sight);
             // A project with no scenes does not count as having takes in each of them.
             EXPECT_FALSE(v.has_had_takes_in_every_scene);
             EXPECT_FALSE(v.seconds_since_last_script_update);
             EXPECT_EQ(v.first_seen_at, rt::Instant{} + 1s);
         }},
        {"a script updated in the future",
         [](store::Root& r) { r.projects.insert_or_assign("p", project({scene(true, 0, kNow + 5)})); },
         [](const ProjectTourVariables& v) {
             // The update lies 5 s ahead of kNow, and the age is left empty rather than given as
             // -5.
             EXPECT_FALSE(v.seconds_since_last_script_update);
             EXPECT_TRUE(v.has_had_script);
             EXPECT_TRUE(v.had_no_scripts_at_first_sight);  // fixed at first sight
         }},
        {"the latest script update counts",
         [](store::Root& r) { r.projects.insert_or_assign("p", project({scene(true, 0, kNow - 30), scene(false, 0, kNow - 10)})); },
         [](const ProjectTourVariables& v) { EXPECT_EQ(v.seconds_since_last_script_update, 10.0); }},
        {"a first take",
         [](store::Root& r) { r.projects.insert_or_assign("p", project({scene(true, 1), scene(false, 0)})); },
         [](const ProjectTourVariables& v) {
             // Still true although a take is there now, because it was settled in the first step.
             EXPECT_TRUE(v.had_no_takes_at_first_sight);
             EXPECT_TRUE(v.has_had_take);
             // s0 has a take but s1 has none.
             EXPECT_FALSE(v.has_had_takes_in_every_scene);
         }},
        {"the take deleted, the record tool used",
         [](store::Root& r) {
             auto p = project({scene(true, 0)});
             p.active_tool = store::ActiveProjectTool::Record;
             r.projects.insert_or_assign("p", p);
         },
         [](const ProjectTourVariables& v) {
             // The project just swapped in has no take, so this can only come from the previous
             // variables.
             EXPECT_TRUE(v.has_had_take);
             EXPECT_TRUE(v.has_used_record_tool);
             EXPECT_FALSE(v.has_used_edit_tool);
         }},
        {"removed", [](store::Root& r) { r.projects.erase(std::string("p")); }, nullptr},
        {"re-added with takes in every scene",
         [](store::Root& r) { r.projects.insert_or_assign("p", project({scene(false, 2)})); },
         [](const ProjectTourVariables& v) {
             // Removal dropped the project's history, so this seventh step is a new first sight,
             // at 7 s.
             EXPECT_EQ(v.first_seen_at, rt::Instant{} + 7s);
             // Judged anew, and the scene already holds two takes.
             EXPECT_FALSE(v.had_no_takes_at_first_sight);
             EXPECT_FALSE(v.has_had_take);  // false at first sight, whatever the project holds
             EXPECT_FALSE(v.has_had_script);
             // Unlike has_had_take, this one is already set at first sight.
             EXPECT_TRUE(v.has_had_takes_in_every_scene);
         }},
        {"seen again", [](store::Root&) {}, [](const ProjectTourVariables& v) { EXPECT_TRUE(v.has_had_take); }},
    };
    TourVariables previous = first;
    rt::Instant now = start;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        now += 1s;
        step.change(root);
        TourVariables next = compute_tour_variables(root, &previous, now, kNow);
        EXPECT_EQ(next.started_at, start);
        if (step.check) {
            // Ends the test when the project is missing, since at() below would throw.
            ASSERT_EQ(next.projects.count("p"), 1u);
            step.check(next.projects.at("p"));
        } else {
            EXPECT_TRUE(next.projects.empty());
        }
        // Makes this step the history of the next; flags such as has_had_take depend on it.
        previous = std::move(next);
    }
    // Before the epoch there is no script age.
    root.projects.insert_or_assign("p", project({scene(true, 0, 1.0)}));
    // The scene does have an update time, 1.0, so the missing age comes from the missing current
    // time alone.
    EXPECT_FALSE(compute_tour_variables(root, &previous, now, std::nullopt).projects.at("p").seconds_since_last_script_update);
}

// ---------------------------------------------------------------- the engine

class TourEngineTest : public ::testing::Test {
protected:
    TourEngineTest() {
        auto built = rt::Runtime::build(rt::RuntimeOptions{});
        if (!built) ADD_FAILURE() << "no runtime";
        runtime.emplace(std::move(*built));
    }

    // Writes to the store directly, so the project puts no command into the queue that tick()
    // drains.
    void add_project(const std::string& id) {
        auto state = manager.store()->blocking_write();
        store::Project made;
        made.id = id;
        state->root.projects.insert_or_assign(id, std::move(made));
    }

    // Applies a command as the command actor does.
    void apply(GenericCommand command) {
        auto applied = runtime->block_on(store::handle_command(manager, std::move(command)));
        // On failure this returns from apply() only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(applied) << applied.error().message();
    }

    // One tick; the commands it sent, which are then applied.
    std::vector<GenericCommand> tick(TourEngine& engine) {
        // The tick runs to its end, then its commands are drained, and only then are they applied.
        // The engine thus meets their effects in the next tick, not in the one that sent them.
        auto done = runtime->block_on(engine.tick());
        // EXPECT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(done);
        std::vector<GenericCommand> sent;
        while (auto command = queue.second.try_recv()) sent.push_back(std::move(*command));
        for (const GenericCommand& command : sent) apply(command);
        return sent;
    }

    TourEngine engine(TourRules rules) {
        TourEngine made(std::move(rules), manager, queue.first, clock);
        runtime->block_on(made.start());
        return made;
    }

    store::StoreManager manager{store::testing::fixed_environment()};
    // Drained only after a tick has returned, so its 64 places must hold whatever one tick sends;
    // the most here is three.
    std::pair<quenda::process::main::runtime::actors::CommandSender, quenda::process::main::runtime::actors::CommandReceiver> queue = rt::mpsc::channel<GenericCommand>(64);
    // These tests do not advance it, so their ticks share one instant.
    rt::ManualClock clock;
    // Optional because it is built in the constructor's body. Declared last, so it is destroyed
    // before the manager, the queue and the clock.
    std::optional<rt::Runtime> runtime;
};

// Serves both as input to apply() and as the value a sent command is compared with, so it sets
// only the id and the scope. Without a project the command keeps its default scope.
GenericCommand create(std::string id, std::optional<std::string> project = std::nullopt) {
    GenericCommand command{.kind = K::AdviceCreate{store::Advice{.id = std::move(id)}}};
    if (project) command.scope = store::Scope(store::ProjectScope{*project});
    return command;
}

// The scope counts here too: closing p1 in project a and closing p1 in project b differ in nothing
// else.
GenericCommand close(std::string id, std::optional<std::string> project = std::nullopt) {
    GenericCommand command{.kind = K::AdviceClose{std::move(id)}};
    if (project) command.scope = store::Scope(store::ProjectScope{*project});
    return command;
}

TEST_F(TourEngineTest, WithoutRulesWarnsOfEveryAdviceAndSendsNothing) {
    add_project("p");
    apply(create("hello"));
    apply(create("tip", "p"));
    testing::LogCapture logs;
    auto tour = engine(program_rules());
    // Each tick warns once per advice, so two ticks give two lines for each id. Neither advice is
    // closed for lack of a rule, as no command is sent.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(tick(tour).empty());
    EXPECT_EQ(logs.matching("Could not find advice global rule for hello").size(), 2u);
    EXPECT_EQ(logs.matching("Could not find advice project rule for tip").size(), 2u);
}

// Rules that fire whenever asked and close when the test says so.
struct Switches {
    bool close_global = false;
    bool close_project = false;
    int project_evaluations = 0;
};

// The lambdas refer to `switches`, so it must outlive the rules and the engine that takes them. In
// return, a switch flipped between two ticks counts from the next one.
TourRules test_rules(Switches& switches) {
    TourRules rules;
    // `id` is captured by value and points to a string literal, so it stays valid after the loop.
    for (const char* id : {"g1", "g2"}) {
        rules.global.push_back(AdviceGlobalRule{
            id, [id](const AdviceGlobalRuleContext&) { return std::optional{store::Advice{.id = id}}; },
            [&switches](const AdviceGlobalRuleContext&) { return switches.close_global; }});
    }
    for (const char* id : {"p1", "p2"}) {
        rules.project.push_back(AdviceProjectRule{id,
                                                  [id, &switches](const AdviceProjectRuleContext&) {
                                                      // Counts being asked, not advices created, which
                                                      // shows whether the engine got as far as the project
                                                      // rules.
                                                      ++switches.project_evaluations;
                                                      return std::optional{store::Advice{.id = id}};
                                                  },
                                                  [&switches](const AdviceProjectRuleContext& context) {
                                                      // Project b keeps its p1 even with the switch on;
                                                      // the last step of the test needs that.
                                                      return switches.close_project && context.project_id == "a";
                                                  }});
    }
    return rules;
}

TEST_F(TourEngineTest, RulesCreateOncePerKeyAndCloseWithTheirScope) {
    add_project("a");
    add_project("b");
    Switches switches;
    auto tour = engine(test_rules(switches));

    // One global advice and one advice per project.
    auto sent = tick(tour);
    // Both global and both project rules would fire, yet g2 and p2 wait: one advice for the global
    // scope and one each for a and b make 1 + 2 = 3.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], create("g1"));
    // The global advice must come first, but the order among the projects is left open, so either
    // is accepted.
    std::vector<GenericCommand> projects(sent.begin() + 1, sent.end());
    EXPECT_TRUE((projects == std::vector{create("p1", "a"), create("p1", "b")}) ||
                (projects == std::vector{create("p1", "b"), create("p1", "a")}));

    // While advices are shown nothing new comes, and no project rule is asked.
    switches.project_evaluations = 0;
    // tick() has applied the three creates, so g1 and both p1 are in the store by now.
    EXPECT_TRUE(tick(tour).empty());
    EXPECT_EQ(switches.project_evaluations, 0);

    // Closed by their rules, each with its own scope.
    switches.close_global = true;
    switches.close_project = true;
    sent = tick(tour);
    // The closing tick creates nothing in the freed places; g2 comes only with the tick after it.
    EXPECT_EQ(sent, (std::vector{close("g1"), close("p1", "a")}));
    switches.close_global = false;
    switches.close_project = false;

    // The next global rule, never g1 again; b still shows p1, so no project rule runs.
    switches.project_evaluations = 0;
    sent = tick(tour);
    // Project a shows no advice any more either, yet p2 is not offered to it.
    EXPECT_EQ(sent, (std::vector{create("g2")}));
    EXPECT_EQ(switches.project_evaluations, 0);
}

TEST_F(TourEngineTest, AClosedCommandQueueEndsTheActor) {
    testing::LogCapture logs;
    Switches switches;
    // Closed before the actor exists, so its start already meets a closed channel.
    queue.second.close();
    rt::RuntimeOptions options;
    // The actor must be able to run while this thread polls in eventually(), outside block_on, so
    // the runtime gets a worker thread of its own.
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 1;
    // Declared after `logs` and `switches`, so the runtime is destroyed before the switches that
    // the actor's rules refer to.
    auto running = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(running);
    // Captures nothing: what the coroutine needs comes in as parameters, which live in its own
    // frame, whereas captures would live in the temporary lambda.
    running->block_on([](store::StoreManager manager, quenda::process::main::runtime::actors::CommandSender commands, TourRules rules,
                         rt::Clock clock) -> rt::Task<void> {
        init_tour_actor(std::move(manager), std::move(commands), std::move(rules), std::move(clock));
        co_return;
    }(manager, queue.first, test_rules(switches), clock));
    // The message comes from the worker thread in its own time, so the test polls for it instead
    // of looking once.
    EXPECT_TRUE(testing::eventually(
        [&] { return !logs.matching("Failed to initialize tour actor: channel closed").empty(); }))
        << "the actor never logged that its command queue was closed";
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::tour
