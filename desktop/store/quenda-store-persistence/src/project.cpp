/*
 * Loads a project from its SQLite database into one Project value and saves it back whole. Loading
 * has two phases: the queries walk from the project row down to clips and gather raw rows in a
 * tree, then decoding turns that tree into the model without touching the connection. A failed
 * query is stored in the tree, so decoding can first report a bad value among the rows that came
 * before it. Saving empties the tables and inserts the whole project again inside one transaction,
 * and reaches the commit once the statements have succeeded.
 */
#include <quenda/store_persistence/project.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_persistence/mappings.hpp>
#include <quenda/store_persistence/migrations.hpp>

#include "project_columns.hpp"

namespace quenda::store_persistence {

using namespace quenda::store;
using sqlite_manager::Connection;
using sqlite_manager::Param;
using sqlite_manager::Params;
using sqlite_manager::Row;

namespace {

constexpr std::string_view kProjectTarget = "quenda_store_persistence::project";

// Used wherever the projects table turns out to be empty: by the load, which adds the table's name
// as context, and by the lookup of the name alone.
constexpr const char* kRowNotFound = "no rows returned by a query that expected to return at least one row";

// ---------------------------------------------------------------- queries of the load

constexpr const char* kSelectProject = "SELECT id, name, render_target FROM projects";
// There is no ORDER BY here or in the other child queries: the rows end up in maps keyed by id,
// and position travels in fields such as seq and segment_order.
constexpr const char* kSelectScenes = "SELECT id, seq, name, script FROM scenes WHERE project_id = ?";
constexpr const char* kSelectTakes = "SELECT id, name, started_at, ended_at FROM takes WHERE scene_id = ?";
constexpr const char* kSelectClips =
    "SELECT id, media, media_track, start_offset, duration FROM clips WHERE take_id = ?";
constexpr const char* kSelectSegments =
    "SELECT id, start, duration, edited, segment_group, kind, segment_order, created_at FROM scene_timeline_segments "
    "WHERE scene_id = ?";
// The kind column is read for older rows alone; it supplies a track when tracks is NULL.
constexpr const char* kSelectMedias =
    "SELECT id, kind, status, source, project_source, duration, transcription_status, hidden_cursor, "
    "prefers_mirrored, tracks, audio_stats FROM medias WHERE project_id = ?";
constexpr const char* kSelectSources =
    "SELECT id, name, kind, seq, enabled, preferred_source_affinities, preferred_source_configuration FROM "
    "project_sources WHERE project_id = ?";
// project_id is the primary key of this table, so one project matches at most one row.
constexpr const char* kSelectTimeline = "SELECT background FROM project_timeline WHERE project_id = ?";

// ---------------------------------------------------------------- statements of the save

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
// The column order in each INSERT must match the argument order in write_project, since the
// placeholders are bound by position.
constexpr const char* kInsertProject = "INSERT INTO projects (id, name, render_target) VALUES (?, ?, ?)";
constexpr const char* kInsertScene = "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertTake =
    "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertClip =
    "INSERT INTO clips (id, take_id, media, media_track, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSegment =
    "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, segment_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSource =
    "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled, preferred_source_affinities, "
    "preferred_source_configuration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Leaves out kind, so a saved media has NULL there and its tracks column carries the information
// instead.
constexpr const char* kInsertMedia =
    "INSERT INTO medias (id, project_id, status, source, project_source, duration, transcription_status, "
    "hidden_cursor, prefers_mirrored, tracks, audio_stats) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertTimeline = "INSERT INTO project_timeline (project_id, background) VALUES (?, ?)";

// ---------------------------------------------------------------- reading

// The column's value as the load reads it: present in every row for a column whose NULL
// fails, else absent for NULL.
template <const auto& Column>
using ReadJson = std::conditional_t<Column.when_null == columns::Fails, typename std::decay_t<decltype(Column)>::Type,
                                    std::optional<typename std::decay_t<decltype(Column)>::Type>>;

// Reads the columns of one row of `table`, each in its way. The first failure is kept and
// every later read of the row gives a default value; the caller checks `failed` once the
// row is read. Errors name the table, the row's id once read, and the column.
class RowReader {
public:
    // Keeps a reference to the row and a view of the table name, so both must outlive the reader,
    // and the row must not be moved away while reads are still to come.
    RowReader(const Row& row, std::string_view table) : row_(row), table_(table) {}

    // The row's `id`, named by later errors.
    std::string id() {
        // Call this before the other reads, or their errors can't name the row. If the id itself
        // can't be read, id_ stays empty and the error names just the table and column.
        std::string id = text("id");
        if (!error_) id_ = id;
        return id;
    }
    std::string text(std::string_view column) { return read(column, &Row::text); }
    std::optional<std::string> optional_text(std::string_view column) { return read(column, &Row::optional_text); }
    double real(std::string_view column) { return read(column, &Row::real); }
    std::optional<double> optional_real(std::string_view column) { return read(column, &Row::optional_real); }
    bool flag(std::string_view column) { return read(column, &Row::flag); }
    std::int32_t int32(std::string_view column) { return read(column, &Row::int32); }
    // An optional 32-bit integer read as a flag: any value but 0 is true.
    std::optional<bool> optional_flag(std::string_view column) {
        // A failed read also comes back empty here, so a caller can't tell it from NULL without
        // checking failed().
        auto v = read(column, &Row::optional_int32);
        if (!v) return std::nullopt;
        return *v != 0;
    }

    // A JSON column of this row's table, read and parsed.
    template <const auto& Column>
    ReadJson<Column> json() {
        if constexpr (Column.when_null == columns::Fails) {
            // If text() fails it returns an empty string, but parse() sees the recorded error
            // first and never tries to parse that placeholder.
            auto value = parse<Column>(text(Column.column));
            return value ? std::move(*value) : typename std::decay_t<decltype(Column)>::Type{};
        } else {
            return parse<Column>(optional_text(Column.column));
        }
    }

    // Parses a column's text read earlier; absent stays absent.
    template <const auto& Column>
    std::optional<typename std::decay_t<decltype(Column)>::Type> parse(const std::optional<std::string>& stored) {
        using T = typename std::decay_t<decltype(Column)>::Type;
        // Stops before parsing once an earlier column has failed, so the first error is not
        // overwritten by a later one.
        if (error_ || !stored) return std::nullopt;
        auto value = json::from_text<T>(*stored);
        if (!value) {
            fail(Column.column, base::Error(value.error()));
            return std::nullopt;
        }
        return std::move(*value);
    }

    // Values read from the row mean nothing until this has returned false, because after a failure
    // the reads hand out defaults that look like real data.
    [[nodiscard]] bool failed() const { return error_.has_value(); }
    // Call this only when failed() is true, since it dereferences the stored error. The error is
    // moved out but the optional stays engaged, so failed() still returns true and later reads
    // remain blocked.
    [[nodiscard]] base::Error take_error() { return std::move(*error_); }

private:
    // Takes the typed getter of Row as a member pointer, so the rule that the first failure wins
    // is kept in one place for text, numbers and flags alike.
    template <class T>
    T read(std::string_view column, base::Result<T> (Row::*way)(std::string_view) const) {
        // After a failure the row is no longer consulted; the caller gets an empty string, 0,
        // false or an empty optional, depending on T.
        if (error_) return T{};
        auto value = (row_.*way)(column);
        if (!value) {
            fail(column, std::move(value.error()));
            return T{};
        }
        return std::move(*value);
    }

    // Wraps the cause with its location. For column seq of table scenes in a row whose id s1 was
    // read, the added text is: Failed to read column "seq" of table "scenes" in the row with id
    // "s1". Both branches move from cause, but only one of them runs.
    void fail(std::string_view column, base::Error cause) {
        error_ =
            id_ ? std::move(cause).context(fmt::format("Failed to read column \"{}\" of table \"{}\" in the row "
                                                       "with id \"{}\"",
                                                       column, table_, *id_))
                : std::move(cause).context(fmt::format("Failed to read column \"{}\" of table \"{}\"", column, table_));
    }

    const Row& row_;
    std::string_view table_;
    std::optional<std::string> id_;
    std::optional<base::Error> error_;
};

// Runs a query for many rows and adds the table name to a failure. No matching rows is a success
// with an empty vector.
base::Result<std::vector<Row>> query(Connection& c, const char* sql, std::string_view table, Params params) {
    auto rows = c.fetch_all(sql, params);
    if (!rows) {
        return std::unexpected(std::move(rows.error()).context(fmt::format("Failed to query table \"{}\"", table)));
    }
    return rows;
}

// Has three outcomes: an error when the query fails, an empty optional when it succeeds without a
// row, and otherwise the first row. Callers must test the result and then the optional inside it.
base::Result<std::optional<Row>> query_first(Connection& c, const char* sql, std::string_view table, Params params) {
    auto row = c.fetch_first(sql, params);
    if (!row) {
        return std::unexpected(std::move(row.error()).context(fmt::format("Failed to query table \"{}\"", table)));
    }
    return row;
}

// ---------------------------------------------------------------- the rows read

// The queries alone, in the order the load makes them: a row's children are asked for by its
// id. A failure ends the reads where it came, so that the rows before it are those the parsing
// takes before it meets that failure, as a load that parses each row as it reads it would.
using RowList = std::vector<Row>;

}  // namespace

// A take's row, still undecoded, with the rows of its clips. It is built from the row alone, and
// the clips are filled in afterwards.
struct TakeRows {
    explicit TakeRows(Row own) : row(std::move(own)) {}
    Row row;
    RowList clips;
};

// A scene's undecoded row with its takes, each holding its own clips, and its timeline segments.
struct SceneRows {
    explicit SceneRows(Row own) : row(std::move(own)) {}
    Row row;
    std::vector<TakeRows> takes;
    RowList segments;
};

// Everything the queries of one load returned, possibly cut short. If failed is set, the members
// filled before the failure are still valid and the rest are empty. If project is empty, failed
// must be set, because decode relies on it.
struct ProjectRowTree {
    std::optional<Row> project;
    std::vector<SceneRows> scenes;
    RowList medias;
    RowList sources;
    std::optional<Row> timeline;
    // The failure that ended the reads.
    std::optional<base::Error> failed;
};

namespace {

// Replaces out only when the query succeeds; on failure it stays as it was, which for a fresh tree
// means empty.
base::Status read_rows(Connection& c, const char* sql, std::string_view table, const std::string& parent, RowList& out) {
    auto rows = query(c, sql, table, {parent});
    if (!rows) return std::unexpected(std::move(rows.error()));
    out = std::move(*rows);
    return {};
}

// The rows of one query whose rows have children of their own: each row kept, then its children
// read (`children`, with the row's id), until one fails.
template <class Node>
base::Status read_parents(Connection& c, const char* sql, std::string_view table, const std::string& parent,
                          std::vector<Node>& out, base::Status (*children)(Connection&, const std::string& id, Node&)) {
    // The full result is fetched before any child query starts, so the nested queries don't run in
    // the middle of stepping through this one.
    auto rows = query(c, sql, table, {parent});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (Row& row : *rows) {
        RowReader r(row, table);
        // Only the id is needed at this stage, to select the children. A row whose id can't be
        // read is not added to the tree, and its error ends the reads.
        const std::string id = r.id();
        if (r.failed()) return std::unexpected(r.take_error());
        // The reader still refers to this row, so it must not be used after the move; the id was
        // copied out beforehand. The node is added before its children are read, so if they fail,
        // the parent and the children already gathered stay in the tree.
        out.emplace_back(std::move(row));
        // The reference to the last node stays valid during the call, because the children are
        // stored inside that node and out does not grow until the call returns.
        if (auto read = children(c, id, out.back()); !read) return read;
    }
    return {};
}

base::Status read_take_rows(Connection& c, const std::string& id, TakeRows& take) {
    return read_rows(c, kSelectClips, "clips", id, take.clips);
}

// Takes come before segments, the same order in which read_scene decodes them. Changing one
// without the other would change which error is reported when a scene has several problems.
base::Status read_scene_rows(Connection& c, const std::string& id, SceneRows& scene) {
    if (auto takes = read_parents(c, kSelectTakes, "takes", id, scene.takes, &read_take_rows); !takes) return takes;
    return read_rows(c, kSelectSegments, "scene_timeline_segments", id, scene.segments);
}

// Fills the tree step by step and returns at the first failure, leaving what is already there for
// decode. The sequence of project, scenes, medias, sources and timeline has to match the one in
// decode.
base::Status read_tree(Connection& c, ProjectRowTree& tree) {
    // The query has no WHERE clause and takes the first row, because a save leaves a single row in
    // projects.
    auto first = query_first(c, kSelectProject, "projects", {});
    if (!first) return std::unexpected(std::move(first.error()));
    // A missing project row is an error, unlike a missing timeline row, for which a default
    // exists.
    if (!*first) return base::fail("Failed to read table \"projects\"", base::Error(kRowNotFound));
    RowReader project_row(**first, "projects");
    const std::string id = project_row.id();
    if (project_row.failed()) return std::unexpected(project_row.take_error());
    // The project row is stored before the child queries run, so a failure in one of them still
    // leaves decode a project to start from. The returns above this line leave tree.project empty
    // and always carry an error.
    tree.project = std::move(**first);
    if (auto scenes = read_parents(c, kSelectScenes, "scenes", id, tree.scenes, &read_scene_rows); !scenes) return scenes;
    if (auto medias = read_rows(c, kSelectMedias, "medias", id, tree.medias); !medias) return medias;
    if (auto sources = read_rows(c, kSelectSources, "project_sources", id, tree.sources); !sources) return sources;
    auto timeline = query_first(c, kSelectTimeline, "project_timeline", {id});
    if (!timeline) return std::unexpected(std::move(timeline.error()));
    // This may store an empty optional, which read_background later turns into the default
    // background.
    tree.timeline = std::move(*timeline);
    return {};
}

// Never reports failure through its return value: the error goes into the tree, and it is up to
// decode to return it.
ProjectRows read_project(Connection& c) {
    auto tree = std::make_shared<ProjectRowTree>();
    if (auto read = read_tree(c, *tree); !read) tree->failed = std::move(read.error());
    return ProjectRows{std::move(tree)};
}

// ---------------------------------------------------------------- the rows parsed

// The row a node of the tree stands for.
const Row& row_of(const Row& row) { return row; }
const Row& row_of(const TakeRows& take) { return take.row; }
const Row& row_of(const SceneRows& scene) { return scene.row; }

// Every row of one query of child rows, each read by `read_row` into the map by its id: a
// later row of the same id replaces the earlier one.
template <class T, class Rows>
base::Result<store_core::Map<T>> read_map(const Rows& rows, std::string_view table,
                                          base::Result<T> (*read_row)(const typename Rows::value_type&, RowReader&)) {
    store_core::Map<T> map;
    for (const auto& node : rows) {
        // A fresh reader per row keeps the id and error state of one row from leaking into the
        // next.
        RowReader r(row_of(node), table);
        auto item = read_row(node, r);
        // One bad row fails the whole map, and with it the whole load; rows are not skipped.
        if (!item) return std::unexpected(std::move(item.error()));
        // The key is copied out first because the item is moved into the map, and the stored item
        // must keep its own id.
        std::string key = item->id;
        map.insert_or_assign(std::move(key), std::move(*item));
    }
    return map;
}

// The row parameter is unnamed because the reader already covers it; it is there to fit the
// signature that read_map expects.
base::Result<Clip> read_clip(const Row&, RowReader& r) {
    Clip clip;
    clip.id = r.id();
    clip.media = r.text("media");
    auto track = r.json<columns::kClipTrack>();
    clip.start_offset = r.real("start_offset");
    clip.duration = r.optional_real("duration");
    // The check comes before the conversion, so media_track_from_persisted is not given a value
    // from a row that failed. A NULL track simply leaves clip.media_track unset.
    if (r.failed()) return std::unexpected(r.take_error());
    if (track) clip.media_track = media_track_from_persisted(*track);
    return clip;
}

base::Result<Take> read_take(const TakeRows& rows, RowReader& r) {
    Take take;
    take.id = r.id();
    take.name = r.optional_text("name");
    take.started_at = r.real("started_at");
    take.ended_at = r.optional_real("ended_at");
    // The take's own columns are checked before its clips are decoded, so an error in the take is
    // reported ahead of one in its clips.
    if (r.failed()) return std::unexpected(r.take_error());
    auto clips = read_map(rows.clips, "clips", read_clip);
    if (!clips) return std::unexpected(std::move(clips.error()));
    take.clips = std::move(*clips);
    return take;
}

base::Result<SceneTimelineSegment> read_segment(const Row&, RowReader& r) {
    SceneTimelineSegment segment;
    segment.id = r.id();
    segment.start = r.real("start");
    segment.duration = r.real("duration");
    segment.edited = r.flag("edited");
    segment.group = r.optional_text("segment_group");
    // Held in its persisted form until the failure check below, because after an error this may be
    // just a default value.
    auto kind = r.json<columns::kSegmentKind>();
    segment.order = r.int32("segment_order");
    segment.created_at = r.real("created_at");
    if (r.failed()) return std::unexpected(r.take_error());
    segment.kind = segment_kind_from_persisted(std::move(kind));
    return segment;
}

// Decodes the scene's own columns, then its takes with their clips, then its segments, and returns
// the first error it meets.
base::Result<Scene> read_scene(const SceneRows& rows, RowReader& r) {
    Scene scene;
    scene.id = r.id();
    scene.seq = LSeq{r.text("seq")};
    scene.name = r.optional_text("name");
    scene.script = r.json<columns::kScript>();
    if (r.failed()) return std::unexpected(r.take_error());
    auto takes = read_map(rows.takes, "takes", read_take);
    if (!takes) return std::unexpected(std::move(takes.error()));
    scene.takes = std::move(*takes);
    auto segments = read_map(rows.segments, "scene_timeline_segments", read_segment);
    if (!segments) return std::unexpected(std::move(segments.error()));
    scene.timeline.segments = std::move(*segments);
    return scene;
}

// Medias written before track lists existed take their one track from their older kind.
std::vector<MediaTrack> fallback_tracks(const std::string& media_id, std::optional<LegacyPersistedMediaKind> kind) {
    if (kind) return {media_track_from_legacy_kind(*kind)};
    QLOG_WARN(kProjectTarget, "Media {} has no tracks when falling back to legacy kind", media_id);
    return {};
}

// The order of the reads decides which error is reported: if both status and tracks hold bad JSON,
// the message names status, because it is read first and blocks the later reads.
base::Result<Media> read_media(const Row&, RowReader& r) {
    Media media;
    media.id = r.id();
    auto legacy_kind = r.json<columns::kLegacyMediaKind>();
    auto status = r.json<columns::kMediaStatus>();
    media.source = r.optional_text("source");
    media.project_source = r.optional_text("project_source");
    media.duration = r.optional_real("duration");
    auto transcription = r.json<columns::kTranscriptionStatus>();
    media.hidden_cursor = r.optional_flag("hidden_cursor");
    media.prefers_mirrored = r.optional_flag("prefers_mirrored");
    auto tracks = r.json<columns::kMediaTracks>();
    auto stats = r.json<columns::kAudioStats>();
    if (r.failed()) return std::unexpected(r.take_error());
    media.status = media_status_from_persisted(std::move(status));
    if (transcription) media.transcription_status = transcription_status_from_persisted(std::move(*transcription));
    // A stored list wins even when it is empty; only NULL leads to the fallback. A media saved
    // with no tracks therefore loads with none, rather than taking one from its kind.
    if (tracks) {
        media.tracks.reserve(tracks->size());
        for (PersistedMediaTrack track : *tracks) media.tracks.push_back(media_track_from_persisted(track));
    } else {
        media.tracks = fallback_tracks(media.id, legacy_kind);
    }
    if (stats) media.audio_stats = audio_stats_from_persisted(*stats);
    return media;
}

// Reads a source's columns and converts them once all have been read. NULL affinities or
// configuration leave the field as a new ProjectSource has it.
base::Result<ProjectSource> read_source(const Row&, RowReader& r) {
    ProjectSource source;
    source.id = r.id();
    source.name = r.text("name");
    auto kind = r.json<columns::kSourceKind>();
    source.seq = LSeq{r.text("seq")};
    source.enabled = r.flag("enabled");
    auto affinities = r.json<columns::kAffinities>();
    auto configuration = r.json<columns::kSourceConfiguration>();
    if (r.failed()) return std::unexpected(r.take_error());
    source.kind = source_kind_from_persisted(std::move(kind));
    if (affinities) source.preferred_source_affinities = std::move(*affinities);
    if (configuration) {
        source.preferred_source_configuration = source_configuration_from_persisted(std::move(*configuration));
    }
    return source;
}

// The stored background, or the default wallpaper when there is none.
base::Result<BackgroundKind> read_background(const std::optional<Row>& row) {
    if (!row) return default_background_kind();
    RowReader r(*row, "project_timeline");
    auto background = r.json<columns::kBackground>();
    // A failed parse also leaves background empty, so without this check a damaged value would
    // silently turn into the default wallpaper.
    if (r.failed()) return std::unexpected(r.take_error());
    if (!background) return default_background_kind();
    return background_kind_from_persisted(std::move(background->main_kind));
}

// Turns the tree into a Project and decides which error a load reports. It does not change the
// tree and copies the stored error, so the same rows can be decoded more than once. Suppose the
// medias query failed and a scene already read has a bad seq: the scene's error is returned, and
// the query's error only if the scenes decode.
base::Result<Project> decode(const ProjectRowTree& tree) {
    // An empty project means the reads ended before the project row was stored, so the error is
    // certain to be present here.
    if (!tree.project) return std::unexpected(*tree.failed);
    RowReader project_row(*tree.project, "projects");
    std::string id = project_row.id();
    std::string name = project_row.text("name");
    // Fetched as text now but parsed last: a column that can't be read fails at once, while
    // malformed JSON in it is reported after errors in scenes, medias, sources and background.
    std::optional<std::string> render_target = project_row.optional_text("render_target");
    if (project_row.failed()) return std::unexpected(project_row.take_error());

    auto scenes = read_map(tree.scenes, "scenes", read_scene);
    if (!scenes) return std::unexpected(std::move(scenes.error()));
    auto medias = read_map(tree.medias, "medias", read_media);
    if (!medias) return std::unexpected(std::move(medias.error()));
    auto sources = read_map(tree.sources, "project_sources", read_source);
    if (!sources) return std::unexpected(std::move(sources.error()));
    // What was read before the reads failed parses; then the failure is the load's.
    if (tree.failed) return std::unexpected(*tree.failed);
    // Reached only when the reads completed, so an empty timeline here means the project has no
    // such row, not that its query failed.
    auto background = read_background(tree.timeline);
    if (!background) return std::unexpected(std::move(background.error()));
    // The same reader is used again, so an error in this JSON still names the project's id. NULL
    // stays empty and leads to the default target below.
    auto target = project_row.parse<columns::kRenderTarget>(render_target);
    if (project_row.failed()) return std::unexpected(project_row.take_error());

    // Starts from the defaults so that fields without a column in these tables still have a
    // sensible value; the stored ones are then laid over them.
    Project project = default_project();
    project.id = std::move(id);
    project.name = std::move(name);
    project.scenes = std::move(*scenes);
    project.medias = std::move(*medias);
    project.sources = std::move(*sources);
    project.timeline.background.main_kind = std::move(*background);
    project.render_target = target ? render_target_from_persisted(std::move(*target)) : default_render_target();
    return project;
}

// ---------------------------------------------------------------- writing

// The compact JSON of a column's value.
template <const auto& Column>
Param json_param(const typename std::decay_t<decltype(Column)>::Type& value) {
    // Stops the build if a column that exists just for reading older rows is used in a write.
    static_assert(Column.when_null != columns::Unwritten, "a column of older versions is never written");
    return json::to_text(value);
}

// The compact JSON of a column's value, or NULL for none.
template <const auto& Column>
Param json_param(const std::optional<typename std::decay_t<decltype(Column)>::Type>& value) {
    // Stops the build if an optional value is given for a column that must hold one; a NULL there
    // would make the next load fail.
    static_assert(Column.when_null == columns::NoValue, "only a column that may lack a value is written NULL");
    if (!value) return nullptr;
    return json::to_text(*value);
}

// The parameters of one statement, moved into place.
template <class... Values>
Params params(Values&&... values) {
    // Arguments passed as lvalues are copied and those passed with std::move are moved, so the
    // caller decides for each value whether it is still needed.
    Params out;
    out.reserve(sizeof...(Values));
    (out.emplace_back(std::forward<Values>(values)), ...);
    return out;
}

Param text_param(std::optional<std::string> v) { return v ? Param(std::move(*v)) : Param(nullptr); }
Param real_param(std::optional<double> v) { return v ? Param(*v) : Param(nullptr); }
// Flags are stored as the integers 1 and 0.
Param flag_param(bool v) { return std::int64_t{v ? 1 : 0}; }
Param flag_param(std::optional<bool> v) { return v ? flag_param(*v) : Param(nullptr); }

// Applies a conversion to a value if there is one and keeps an empty optional empty, which
// json_param then writes as NULL.
template <class T, class F>
std::optional<std::invoke_result_t<F, T>> map_optional(std::optional<T> v, F f) {
    if (!v) return std::nullopt;
    return f(std::move(*v));
}

// Every statement of the save, in order; the project is consumed.
base::Status write_project(Connection& c, Project project) {
    // Drops the result value of a statement and passes on its error. Each caller returns at the
    // first failure, which leaves the transaction partly written and uncommitted.
    const auto run = [&c](const char* sql, Params params) -> base::Status {
        auto done = c.execute(sql, params);
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    };
    // The deletions have no WHERE clause and cover all the project tables, so items removed from
    // the project disappear and the inserts below can't collide with the primary keys of old rows.
    for (const char* deletion : kDeletions) {
        if (auto done = run(deletion, {}); !done) return done;
    }
    // A reference into project, used as the parent id of scenes, sources, medias and the timeline.
    // project.id must therefore not be moved from anywhere below.
    const std::string& project_id = project.id;
    if (auto done = run(kInsertProject, params(project_id, project.name,
                                               json_param<columns::kRenderTarget>(
                                                   render_target_to_persisted(std::move(project.render_target)))));
        !done) {
        return done;
    }
    for (auto& [_, scene] : project.scenes) {
        // scene.id is copied rather than moved because the take and segment rows below still need
        // it as their scene_id. The name and seq have no later use, so they are moved.
        if (auto done = run(kInsertScene,
                            params(scene.id, project_id, std::move(scene.seq.value), text_param(std::move(scene.name)),
                                   json_param<columns::kScript>(scene.script)));
            !done) {
            return done;
        }
        for (auto& [_, take] : scene.takes) {
            if (auto done = run(kInsertTake, params(take.id, scene.id, text_param(std::move(take.name)),
                                                    take.started_at, real_param(take.ended_at)));
                !done) {
                return done;
            }
            // Clips have no children, so their own id can be moved, while take.id is copied again
            // for each clip.
            for (auto& [_, clip] : take.clips) {
                if (auto done = run(kInsertClip, params(std::move(clip.id), take.id, std::move(clip.media),
                                                        json_param<columns::kClipTrack>(
                                                            map_optional(clip.media_track, media_track_to_persisted)),
                                                        clip.start_offset, real_param(clip.duration)));
                    !done) {
                    return done;
                }
            }
        }
        // Segments belong to the scene, not to a take, so they are written after the loop over
        // takes with the scene's id as parent.
        for (auto& [_, segment] : scene.timeline.segments) {
            if (auto done =
                    run(kInsertSegment,
                        params(std::move(segment.id), scene.id, segment.start, segment.duration,
                               flag_param(segment.edited), text_param(std::move(segment.group)),
                               json_param<columns::kSegmentKind>(segment_kind_to_persisted(std::move(segment.kind))),
                               std::int64_t{segment.order}, segment.created_at));
                !done) {
                return done;
            }
        }
    }
    // seq is written as the plain text inside LSeq, which is what read_source wraps again on load.
    for (auto& [_, source] : project.sources) {
        if (auto done =
                run(kInsertSource,
                    params(std::move(source.id), project_id, std::move(source.name),
                           json_param<columns::kSourceKind>(source_kind_to_persisted(std::move(source.kind))),
                           std::move(source.seq.value), flag_param(source.enabled),
                           json_param<columns::kAffinities>(source.preferred_source_affinities),
                           json_param<columns::kSourceConfiguration>(map_optional(
                               std::move(source.preferred_source_configuration), source_configuration_to_persisted))));
            !done) {
            return done;
        }
    }
    for (auto& [_, media] : project.medias) {
        // The list is always written, even when empty, so the column is not NULL and a later load
        // doesn't fall back to the older kind.
        std::vector<PersistedMediaTrack> tracks;
        tracks.reserve(media.tracks.size());
        for (MediaTrack track : media.tracks) tracks.push_back(media_track_to_persisted(track));
        if (auto done = run(
                kInsertMedia,
                params(std::move(media.id), project_id,
                       json_param<columns::kMediaStatus>(media_status_to_persisted(std::move(media.status))),
                       text_param(std::move(media.source)), text_param(std::move(media.project_source)),
                       real_param(media.duration),
                       json_param<columns::kTranscriptionStatus>(
                           map_optional(std::move(media.transcription_status), transcription_status_to_persisted)),
                       flag_param(media.hidden_cursor), flag_param(media.prefers_mirrored),
                       json_param<columns::kMediaTracks>(tracks),
                       json_param<columns::kAudioStats>(map_optional(media.audio_stats, audio_stats_to_persisted))));
            !done) {
            return done;
        }
    }
    // The timeline row is written for every project, default background or not. As the last
    // statement, its status is the result of the whole write.
    return run(
        kInsertTimeline,
        params(project_id, json_param<columns::kBackground>(PersistedProjectBackground{
                               background_kind_to_persisted(std::move(project.timeline.background.main_kind))})));
}

}  // namespace

// Brings the database at the given path up to the current project schema and yields its manager,
// or the error that stopped the migrations.
rt::Task<base::Result<sqlite_manager::SqliteManager>> open_project_database(std::filesystem::path path) {
    auto opening = sqlite_manager::run_migrations(std::move(path), project_migrations());
    co_return co_await std::move(opening);
}

sqlite_manager::JobFuture<Project> load_project_tree(sqlite_manager::Transaction& transaction) {
    // One job on the connection's thread: the queries depend on the ids of the rows before
    // them, and none of them need travel back to the awaiting task.
    return transaction.run<Project>([](Connection& c) { return decode(*read_project(c).tree); });
}

// The fetching half of a load, which leaves the decoding to be done outside the connection's job.
// The job succeeds even when a query failed: that error sits inside the rows and shows up only
// when they are passed to decode_project_rows.
sqlite_manager::JobFuture<ProjectRows> read_project_rows(sqlite_manager::Transaction& transaction) {
    return transaction.run<ProjectRows>([](Connection& c) -> base::Result<ProjectRows> { return read_project(c); });
}

// The second half of that load. It needs no connection, but the rows must hold a tree, since the
// pointer is dereferenced unchecked.
base::Result<Project> decode_project_rows(const ProjectRows& rows) { return decode(*rows.tree); }

// Replaces the stored project with the given one. Deletions and inserts share one transaction, so
// the emptied tables are never committed without their new rows. The project is taken by value
// because it has to live on across the suspensions.
rt::Task<base::Status> save_project_tree(sqlite_manager::SqliteManager db, Project project) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    // The lambda owns the project and gives it away when called, so it must be mutable and can run
    // only once; a second call would write a project that has been moved from.
    std::move_only_function<base::Status(Connection&)> job = [project = std::move(project)](Connection& c) mutable {
        return write_project(c, std::move(project));
    };
    auto writing = tx->run<void>(std::move(job));
    // A failed write returns here, before the commit is requested.
    if (auto written = co_await std::move(writing); !written) co_return written;
    auto committing = tx->commit();
    // The save counts as done only if the commit succeeds, so its status is what the caller gets.
    co_return co_await std::move(committing);
}

// Reads the name without loading or decoding the rest, so a damaged scene or media does not
// prevent a project from being named.
rt::Task<base::Result<std::string>> get_project_name(sqlite_manager::SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    auto reading = tx->fetch_first("SELECT name FROM projects");
    auto row = co_await std::move(reading);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // An empty projects table is reported as an error rather than as an empty name.
    if (!*row) co_return base::fail(kRowNotFound);
    co_return (*row)->text("name");
}

}  // namespace quenda::store_persistence
