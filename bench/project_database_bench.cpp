// The project database against plain loops over the SQLite C API, in the same run on the
// same file.
//
//   Save        save_project_tree of the 200-scene bench project: eight deletions and one
//               insertion per row, in one transaction on the connection's thread.
//   PlainSave   the reference of Save: one raw connection with the manager's settings runs
//               BEGIN, the same deletions and the same INSERT statements (prepared once)
//               with the same values, rendered beforehand, and COMMIT.
//   Load        load_project_tree on a fresh transaction, into the project value.
//   PlainLoad   the reference of Load: the same eight queries, prepared once, in a raw
//               transaction that is rolled back, each column of each row read as text.
//
// Reported as the median milliseconds of a save and a load beside their references, and the
// ratios of the medians (a save waits for the disk's syncs, which a shared machine makes
// noisy): the ratios are the cost of the value conversions, the JSON texts and the
// connection's thread.

#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_persistence/mappings.hpp>
#include <quenda/store_persistence/project.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_project.hpp"
#include "raw_sqlite.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quenda::store;
using namespace quenda::store_persistence;
namespace rt = quenda::rt;
namespace sm = quenda::sqlite_manager;

// The load benchmark also compares the number of scenes it reads back with this value, so the
// project built below must end up with exactly this many scenes.
constexpr int kScenes = 200;

// Works in builds that define NDEBUG too, where assert would vanish along with the call inside it.
// Several callers put the measured work itself in the argument.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark failed: %s\n", what);
        std::abort();
    }
}

// The shared bench project with take, clip and segment ids made unique per table, since
// the database keys each table by id alone.
Project make_project() {
    // Only the medias and the scenes come from this shared project; the sources, the render target
    // and the project timeline stay those of default_project.
    Project shared = quenda::bench::with_bench_scenes(default_project(), kScenes);
    Project p = default_project();
    p.id = "p";
    p.name = "Bench";
    p.medias = shared.medias;
    for (auto& [scene_id, scene] : shared.scenes) {
        Scene s = scene;
        // The copy still holds entries under their short ids, so the maps are emptied before the
        // renamed entries go in. Otherwise each take and segment would be there twice, once under
        // each id.
        s.takes = {};
        s.timeline.segments = {};
        for (auto& [take_id, take] : scene.takes) {
            Take t = take;
            t.id = scene_id + "-" + take_id;
            t.clips = {};
            for (auto& [clip_id, clip] : take.clips) {
                Clip c = clip;
                // Built from the take's new id, so the scene is part of it too: scene "s1", take
                // "t1" and clip "c1" give the take "s1-t1" and the clip "s1-t1-c1".
                c.id = t.id + "-" + clip_id;
                t.clips.insert_or_assign(c.id, c);
            }
            s.takes.insert_or_assign(t.id, t);
        }
        for (auto& [segment_id, segment] : scene.timeline.segments) {
            SceneTimelineSegment g = segment;
            g.id = scene_id + "-" + segment_id;
            // A video clip segment refers to a take and a clip by id, so its references must
            // follow the renaming above. The take id has to be rewritten first, since the clip id
            // is built from the new one: "t1" becomes "s1-t1", then "c1" becomes "s1-t1-c1". In
            // the other order the clip reference would be "t1-c1", which matches no clip.
            if (auto* clip = std::get_if<SceneTimelineSegmentKind::VideoClip>(&g.kind.value)) {
                clip->take_id = scene_id + "-" + clip->take_id;
                clip->clip_id = clip->take_id + "-" + clip->clip_id;
            }
            s.timeline.segments.insert_or_assign(g.id, g);
        }
        p.scenes.insert_or_assign(s.id, s);
    }
    return p;
}

// ---------------------------------------------------------------- the plain save

constexpr std::array<const char*, 8> kDeletions = {
    "DELETE FROM projects",
    "DELETE FROM scenes",
    "DELETE FROM takes",
    "DELETE FROM clips",
    "DELETE FROM scene_timeline_segments",
    "DELETE FROM medias",
    "DELETE FROM project_sources",
    "DELETE FROM project_timeline",
};

// The values index kInserts and the prepared statements of PlainSaver, so their order must be that
// of kInserts. The enum is unscoped to convert to an index by itself: kClip is 3 and picks the
// fourth statement.
enum Insert { kProject, kScene, kTake, kClip, kSegment, kSource, kMedia, kTimeline };

// The placeholders of each statement are filled by position from the values that render_rows
// lists. A column added, dropped or moved here needs the same change there.
constexpr std::array<const char*, 8> kInserts = {
    "INSERT INTO projects (id, name, render_target) VALUES (?, ?, ?)",
    "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO clips (id, take_id, media, media_track, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)",
    "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, segment_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled, preferred_source_affinities, "
    "preferred_source_configuration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO medias (id, project_id, status, source, project_source, duration, transcription_status, "
    "hidden_cursor, prefers_mirrored, tracks, audio_stats) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO project_timeline (project_id, background) VALUES (?, ?)",
};

// One row to insert: the statement that takes it and its values in placeholder order, the first
// value going to parameter 1.
struct PlainRow {
    Insert insert;
    sm::Params values;
};

// For columns whose value is stored as it is; an unset optional becomes SQL NULL rather than an
// empty text or a zero.
template <class T>
sm::Param or_null(const std::optional<T>& v) {
    return v ? sm::Param(*v) : sm::Param(nullptr);
}

// For columns stored as JSON text. `convert` turns the value into its persisted form and runs only
// when there is a value, so an unset one is SQL NULL, not the JSON text "null".
template <class T, class F>
sm::Param json_or_null(const std::optional<T>& v, F convert) {
    return v ? sm::Param(quenda::json::to_text(convert(*v))) : sm::Param(nullptr);
}

// SQLite has no boolean storage class, so a flag travels as the integer 1 or 0 and reaches the
// integer branch of PlainSaver::save.
sm::Param flag(bool v) { return std::int64_t{v ? 1 : 0}; }

// The rows a save of the project writes, every value rendered.
std::vector<PlainRow> render_rows(const Project& p) {
    // Parents come before their children (project, scene, take, clip), so a foreign key checked at
    // each insertion finds the row it points to. The walk follows the nesting of the maps, and
    // each child row carries its parent's id as its second value.
    std::vector<PlainRow> rows;
    rows.push_back({kProject, {p.id, p.name, quenda::json::to_text(render_target_to_persisted(p.render_target))}});
    for (const auto& [_, s] : p.scenes) {
        // The script is turned into JSON directly, with no persisted form in between, which is why
        // it does not go through json_or_null.
        rows.push_back({kScene,
                        {s.id, p.id, s.seq.value, or_null(s.name),
                         s.script ? sm::Param(quenda::json::to_text(*s.script)) : sm::Param(nullptr)}});
        for (const auto& [_, t] : s.takes) {
            rows.push_back({kTake, {t.id, s.id, or_null(t.name), t.started_at, or_null(t.ended_at)}});
            for (const auto& [_, c] : t.clips) {
                rows.push_back({kClip,
                                {c.id, t.id, c.media, json_or_null(c.media_track, media_track_to_persisted),
                                 c.start_offset, or_null(c.duration)}});
            }
        }
        for (const auto& [_, g] : s.timeline.segments) {
            // The kind is a JSON text whichever kind of segment it is, so one table holds them
            // all. The braces around the order allow only a widening conversion, so a type that
            // might not fit fails to compile.
            rows.push_back(
                {kSegment,
                 {g.id, s.id, g.start, g.duration, flag(g.edited), or_null(g.group),
                  quenda::json::to_text(segment_kind_to_persisted(g.kind)), std::int64_t{g.order}, g.created_at}});
        }
    }
    for (const auto& [_, src] : p.sources) {
        rows.push_back({kSource,
                        {src.id, p.id, src.name, quenda::json::to_text(source_kind_to_persisted(src.kind)),
                         src.seq.value, flag(src.enabled), quenda::json::to_text(src.preferred_source_affinities),
                         json_or_null(src.preferred_source_configuration, source_configuration_to_persisted)}});
    }
    for (const auto& [_, m] : p.medias) {
        // The whole list becomes one JSON text in a single column, each track first converted to
        // its persisted form. A media without tracks still gets a text for its empty list, not
        // NULL.
        std::vector<PersistedMediaTrack> tracks;
        for (MediaTrack t : m.tracks) tracks.push_back(media_track_to_persisted(t));
        // Keeps three states apart: unset is NULL, false is 0 and true is 1.
        const auto opt_flag = [](std::optional<bool> v) { return v ? flag(*v) : sm::Param(nullptr); };
        rows.push_back({kMedia,
                        {m.id, p.id, quenda::json::to_text(media_status_to_persisted(m.status)), or_null(m.source),
                         or_null(m.project_source), or_null(m.duration),
                         json_or_null(m.transcription_status, transcription_status_to_persisted),
                         opt_flag(m.hidden_cursor), opt_flag(m.prefers_mirrored), quenda::json::to_text(tracks),
                         json_or_null(m.audio_stats, audio_stats_to_persisted)}});
    }
    // One timeline row per project, keyed by the project's id; it has no id of its own.
    rows.push_back({kTimeline,
                    {p.id, quenda::json::to_text(PersistedProjectBackground{
                               background_kind_to_persisted(p.timeline.background.main_kind)})}});
    return rows;
}

// The tables must exist by now, since SQLite resolves table and column names while preparing. The
// length -1 reads the text up to its terminating zero, and the persistent flag tells SQLite that
// the statement will be kept and reused. The SQL text doubles as the failure message.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK, sql);
    return stmt;
}

// For statements that return no rows, where one step runs them to the end. The reset makes the
// statement ready for its next run but keeps its bindings, which matters to PlainSaver::save.
void step_done(sqlite3_stmt* stmt, const char* what) {
    check(sqlite3_step(stmt) == SQLITE_DONE, what);
    sqlite3_reset(stmt);
}

// Holds its statements for its whole life, so preparing them is not part of a timed save. It
// borrows the connection and must be destroyed before that connection is closed.
class PlainSaver {
public:
    explicit PlainSaver(sqlite3* db) : db_(db) {
        for (std::size_t i = 0; i < kDeletions.size(); ++i) deletions_[i] = prepare(db, kDeletions[i]);
        for (std::size_t i = 0; i < kInserts.size(); ++i) inserts_[i] = prepare(db, kInserts[i]);
        begin_ = prepare(db, "BEGIN");
        commit_ = prepare(db, "COMMIT");
    }
    ~PlainSaver() {
        for (auto* s : deletions_) sqlite3_finalize(s);
        for (auto* s : inserts_) sqlite3_finalize(s);
        sqlite3_finalize(begin_);
        sqlite3_finalize(commit_);
    }

    // The deletions empty the tables first, so the same rows with the same ids can be inserted
    // again on each call without clashing with those of the call before.
    void save(const std::vector<PlainRow>& rows) {
        step_done(begin_, "BEGIN");
        for (auto* d : deletions_) step_done(d, "DELETE");
        for (const PlainRow& row : rows) {
            // Rows of one table share a statement, and its bindings outlive the reset, so every
            // parameter is bound anew for each row.
            sqlite3_stmt* stmt = inserts_[row.insert];
            // SQLite numbers parameters from 1, not 0.
            int at = 1;
            for (const sm::Param& v : row.values) {
                if (const auto* i = std::get_if<std::int64_t>(&v)) {
                    sqlite3_bind_int64(stmt, at, *i);
                } else if (const auto* d = std::get_if<double>(&v)) {
                    sqlite3_bind_double(stmt, at, *d);
                } else if (const auto* s = std::get_if<std::string>(&v)) {
                    // The size is passed explicitly, so a text is not cut at an embedded zero
                    // byte. SQLITE_TRANSIENT makes SQLite take its own copy, and that copy is part
                    // of the plain save's time.
                    sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                } else {
                    // NULL has to be bound explicitly: after a clip with a duration, a clip
                    // without one would otherwise be stored with the duration of the clip before.
                    sqlite3_bind_null(stmt, at);
                }
                ++at;
            }
            step_done(stmt, "INSERT");
        }
        step_done(commit_, "COMMIT");
    }

private:
    sqlite3* db_;
    std::array<sqlite3_stmt*, 8> deletions_{};
    std::array<sqlite3_stmt*, 8> inserts_{};
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
};

// ---------------------------------------------------------------- the plain load

using TextRows = std::vector<std::vector<std::string>>;

// Reads the tree from the top down with one query per parent: takes and segments for each scene,
// clips for each take. With 200 scenes of one take each, that would be 1 + 1 + 200 + 200 + 200 + 3
// = 605 runs of the eight queries. Like PlainSaver, it must be destroyed before its connection is
// closed.
class PlainLoader {
public:
    explicit PlainLoader(sqlite3* db) {
        project_ = prepare(db, "SELECT id, name, render_target FROM projects");
        scenes_ = prepare(db, "SELECT id, seq, name, script FROM scenes WHERE project_id = ?");
        takes_ = prepare(db, "SELECT id, name, started_at, ended_at FROM takes WHERE scene_id = ?");
        clips_ = prepare(db, "SELECT id, media, media_track, start_offset, duration FROM clips WHERE take_id = ?");
        segments_ = prepare(db,
                            "SELECT id, start, duration, edited, segment_group, kind, segment_order, created_at FROM "
                            "scene_timeline_segments WHERE scene_id = ?");
        medias_ = prepare(db,
                          "SELECT id, kind, status, source, project_source, duration, transcription_status, "
                          "hidden_cursor, prefers_mirrored, tracks, audio_stats FROM medias WHERE project_id = ?");
        sources_ = prepare(db,
                           "SELECT id, name, kind, seq, enabled, preferred_source_affinities, "
                           "preferred_source_configuration FROM project_sources WHERE project_id = ?");
        timeline_ = prepare(db, "SELECT background FROM project_timeline WHERE project_id = ?");
        begin_ = prepare(db, "BEGIN");
        rollback_ = prepare(db, "ROLLBACK");
    }
    ~PlainLoader() {
        for (auto* s : {project_, scenes_, takes_, clips_, segments_, medias_, sources_, timeline_, begin_, rollback_})
            sqlite3_finalize(s);
    }

    // Every row's columns as text; the number of values read.
    std::size_t load() {
        // The total gives the caller something to check, so the rows read are also used.
        std::size_t values = 0;
        step_done(begin_, "BEGIN");
        // The query has no placeholder, hence no parent, and one row is enough. The check after it
        // must come before `project[0][0]` is read; `id` refers into `project`, which therefore
        // has to stay alive until the last query.
        const TextRows project = run(project_, nullptr, 1);
        check(!project.empty(), "no project row");
        values += count(project);
        const std::string& id = project[0][0];
        const TextRows scenes = run(scenes_, &id);
        values += count(scenes);
        for (const auto& scene : scenes) {
            // The first column of each parent query is the id, and it is the key for the child
            // queries. Adding a column before it in the SELECT would break the nesting.
            const TextRows takes = run(takes_, &scene[0]);
            values += count(takes);
            for (const auto& take : takes) values += count(run(clips_, &take[0]));
            values += count(run(segments_, &scene[0]));
        }
        values += count(run(medias_, &id));
        values += count(run(sources_, &id));
        values += count(run(timeline_, &id, 1));
        // Nothing was written, so the transaction is just ended. It spans all the queries, so they
        // read one state of the database.
        step_done(rollback_, "ROLLBACK");
        return values;
    }

private:
    // Counts columns, not rows: 200 scene rows of four columns give 800. A NULL column counts too,
    // as its empty string.
    static std::size_t count(const TextRows& rows) {
        std::size_t n = 0;
        for (const auto& r : rows) n += r.size();
        return n;
    }

    // Binds `parent` to the only placeholder when there is one and collects up to `max_rows` rows.
    // The limit is tested before the step, so with a limit of 1 the query is not stepped again
    // after its first row.
    static TextRows run(sqlite3_stmt* stmt, const std::string* parent, std::size_t max_rows = SIZE_MAX) {
        if (parent != nullptr) {
            sqlite3_bind_text64(stmt, 1, parent->data(), parent->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        TextRows rows;
        const int columns = sqlite3_column_count(stmt);
        while (rows.size() < max_rows && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                // The text must be asked for before its length: sqlite3_column_text converts a
                // number to text in place, and sqlite3_column_bytes then gives the length of that
                // text. The pointer is valid only until the next step or reset, so the bytes are
                // copied at once. A NULL column gives a null pointer and is kept as an empty
                // string.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                row.emplace_back(text == nullptr
                                     ? std::string()
                                     : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            }
            rows.push_back(std::move(row));
        }
        // The reset ends the read, also when the row limit stopped it early, and a statement must
        // be reset before it can be bound again for the next parent. Clearing the bindings lets go
        // of the copied key.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rows;
    }

    sqlite3_stmt* project_ = nullptr;
    sqlite3_stmt* scenes_ = nullptr;
    sqlite3_stmt* takes_ = nullptr;
    sqlite3_stmt* clips_ = nullptr;
    sqlite3_stmt* segments_ = nullptr;
    sqlite3_stmt* medias_ = nullptr;
    sqlite3_stmt* sources_ = nullptr;
    sqlite3_stmt* timeline_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
};

// ---------------------------------------------------------------- the manager

rt::Task<bool> save_with(sm::SqliteManager db, Project project) {
    // Both arguments are taken by value, so they live in the coroutine's frame while it is
    // suspended. The caller gets only whether the save succeeded, not the error.
    auto saving = save_project_tree(std::move(db), std::move(project));
    auto saved = co_await std::move(saving);
    co_return saved.has_value();
}

// Returns the number of scenes, with 0 for a failed acquire or load. The caller expects kScenes,
// so a failure cannot pass for a result. The transaction stays in this frame until the load is
// done.
rt::Task<std::size_t> load_with(sm::SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return 0;
    auto loading = load_project_tree(*tx);
    auto project = co_await std::move(loading);
    co_return project ? project->scenes.size() : 0;
}

// The steady clock never goes backwards, so an adjustment of the system time cannot distort a
// timing.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy because nth_element reorders it. With an even count it returns the upper of the two
// middle values, not their mean: 4, 1, 3 and 2 seconds give index 2, so 3 seconds or 3000 ms. An
// empty list has no middle to read, hence the check.
double median_ms(std::vector<double> seconds) {
    check(!seconds.empty(), "no timings");
    auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
    std::nth_element(seconds.begin(), middle, seconds.end());
    return *middle * 1e3;
}

// The order of the members matters. `path` is built from `dir`, and destruction runs in reverse:
// the database goes before the runtime it was opened on, and the directory goes last, once nothing
// declared after it is left.
struct Bench {
    quenda::bench::ScratchDir dir{"quenda-bench-project-"};
    std::string path = (dir / "project.qdproj").string();
    Project project = make_project();
    // Optional because this and the database come from calls that can fail, so they are filled in
    // the constructor's body.
    std::optional<rt::Runtime> runtime;
    std::optional<sm::SqliteManager> db;

    // The runtime must be in place first, since opening the database runs on it. The opening must
    // also leave the tables in the file: PlainSaver prepares its statements before the first save.
    Bench() {
        auto made = rt::Runtime::multi_thread(2);
        check(made.has_value(), "runtime");
        runtime.emplace(std::move(*made));
        auto opened = runtime->block_on(open_project_database(path));
        check(opened.has_value(), "opening");
        db.emplace(std::move(*opened));
    }
};

// Each round runs one save of each kind on the same file with the same project, so a slow spell of
// the disk tends to hit both. They take turns and never overlap. The benchmark's own time covers
// both saves, the project's copy and the rendering; the separate figures are in the counters.
void BM_SaveBesidePlainLoop(benchmark::State& state) {
    Bench b;
    sqlite3* raw = quenda::bench::open_like_manager(b.path);
    std::vector<double> save_seconds;
    std::vector<double> plain_seconds;
    double render_seconds = 0;
    {
        // The inner block ends the saver's life, and so finalizes its statements, before the
        // connection is closed below.
        PlainSaver plain(raw);
        for (auto _ : state) {
            // The save takes its project by value, as its caller hands it a copy.
            Project copy = b.project;
            // Started after the copy, so copying the project is not charged to the save.
            auto start = std::chrono::steady_clock::now();
            check(b.runtime->block_on(save_with(*b.db, std::move(copy))), "save");
            save_seconds.push_back(seconds_since(start));
            start = std::chrono::steady_clock::now();
            // The rows are the same each round; rendering them again gives a cost that can be set
            // beside the save, which has to do its own conversions.
            const std::vector<PlainRow> rows = render_rows(b.project);
            render_seconds += seconds_since(start);
            start = std::chrono::steady_clock::now();
            plain.save(rows);
            plain_seconds.push_back(seconds_since(start));
        }
    }
    sqlite3_close_v2(raw);
    const double save = median_ms(save_seconds);
    const double plain = median_ms(plain_seconds);
    state.counters["save_ms"] = save;
    state.counters["plain_save_ms"] = plain;
    state.counters["save_over_plain"] = save / plain;
    // Rendering the plain loop's texts, outside its time.
    state.counters["render_ms"] = render_seconds / static_cast<double>(state.iterations()) * 1e3;
}
// Real time, because the main thread mostly waits in block_on while the work runs elsewhere, and
// its CPU time would miss that. The fixed count gives each median 40 timings, of which it takes
// the 21st smallest.
BENCHMARK(BM_SaveBesidePlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_LoadBesidePlainLoop(benchmark::State& state) {
    Bench b;
    // The file has to hold the project before either loader runs. It is saved once, untimed, and
    // both loops then read the same rows.
    check(b.runtime->block_on(save_with(*b.db, b.project)), "save");
    sqlite3* raw = quenda::bench::open_like_manager(b.path);
    std::vector<double> load_seconds;
    std::vector<double> plain_seconds;
    {
        PlainLoader plain(raw);
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            // The scene count is checked within the timed span, at the cost of one comparison, so
            // a failed load ends the run instead of counting as a fast one.
            check(b.runtime->block_on(load_with(*b.db)) == kScenes, "load");
            load_seconds.push_back(seconds_since(start));
            start = std::chrono::steady_clock::now();
            check(plain.load() > 0, "plain load");
            plain_seconds.push_back(seconds_since(start));
        }
    }
    sqlite3_close_v2(raw);
    const double load = median_ms(load_seconds);
    const double plain = median_ms(plain_seconds);
    state.counters["load_ms"] = load;
    state.counters["plain_load_ms"] = plain;
    state.counters["load_over_plain"] = load / plain;
}
BENCHMARK(BM_LoadBesidePlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
