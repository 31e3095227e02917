/*
 * Runs SQL text on one SQLite handle and turns the result rows into owned values. The three public
 * calls meet in `run`, which refuses abandoned work and failed transactions first, then takes a
 * prepared statement from the cache, binds, steps and copies cells out. The cache and the
 * connection share the handle, so the statements are finalized before it closes. There is no
 * locking, since callers keep to the connection's thread.
 */
#include <quenda/sqlite_manager/connection.hpp>

#include <list>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quenda::sqlite_manager {

namespace {

constexpr std::size_t kCachedStatements = 100;

base::Error db_error(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

// Semicolons count as space here, so a tail of " ;\n" passes, as does an empty one.
bool only_space(std::string_view rest) {
    return rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

}  // namespace

// Prepared statements by their SQL text, the least recently used one evicted first. Each
// keeps the column names its rows share.
class StatementCache {
public:
    // `stmt` belongs to the cache, which finalizes it on eviction or destruction. `names` stays
    // null until the first fetch fills it.
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        std::shared_ptr<const std::vector<std::string>> names;
    };

    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache() {
        for (auto& [sql, entry] : order_) sqlite3_finalize(entry.stmt);
    }

    // The returned pointer stays good only until a later call evicts that entry, so a caller
    // finishes with it before asking for another.
    base::Result<Entry*> get(std::string_view sql) {
        if (auto it = index_.find(sql); it != index_.end()) {
            // Splicing moves the node without invalidating its iterator, so the index needs no
            // update.
            order_.splice(order_.begin(), order_, it->second);
            return &it->second->second;
        }
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                               &tail) != SQLITE_OK) {
            return std::unexpected(db_error(db_));
        }
        // Empty or comment-only text prepares successfully but yields a null statement.
        if (stmt == nullptr) return base::fail("the SQL text holds no statement");
        // `tail` points just past the first statement: "SELECT 1; " leaves " " and passes, "SELECT
        // 1; SELECT 2" leaves " SELECT 2" and is refused. A comment after the semicolon is refused
        // too.
        if (!only_space(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
            sqlite3_finalize(stmt);
            return base::fail("the SQL text holds more than one statement");
        }
        order_.emplace_front(std::string(sql), Entry{stmt, nullptr});
        // The key must view the text inside the list node, not the caller's `sql`, which may be
        // gone by the next look-up.
        index_.emplace(order_.front().first, order_.begin());
        if (order_.size() > kCachedStatements) {
            sqlite3_finalize(order_.back().second.stmt);
            // Erase from the index before popping: the key's characters live in the node that
            // `pop_back` destroys. The new entry is at the front, so it is never the one evicted.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return &order_.front().second;
    }

private:
    using Order = std::list<std::pair<std::string, Entry>>;

    sqlite3* db_;
    Order order_;
    // Keyed by views of the texts that `order_` owns, so a look-up copies nothing.
    std::unordered_map<std::string_view, Order::iterator> index_;
};

namespace {

// The statement's column names, shared by every row it yields. Kept with the cached
// statement and checked against it, since a statement prepared again after a schema
// change may name its columns differently.
std::shared_ptr<const std::vector<std::string>> column_names(StatementCache::Entry& entry) {
    sqlite3_stmt* stmt = entry.stmt;
    const int columns = sqlite3_column_count(stmt);
    bool same = entry.names && entry.names->size() == static_cast<std::size_t>(columns);
    for (int c = 0; same && c < columns; ++c) same = (*entry.names)[static_cast<std::size_t>(c)] == sqlite3_column_name(stmt, c);
    if (!same) {
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) names.emplace_back(sqlite3_column_name(stmt, c));
        // A fresh vector replaces the old one instead of changing it, so rows already handed out
        // keep the names they were read with.
        entry.names = std::make_shared<const std::vector<std::string>>(std::move(names));
    }
    return entry.names;
}

}  // namespace

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(db)) {}

Connection::~Connection() {
    // Members would otherwise be destroyed after this body, and `sqlite3_close_v2` keeps a handle
    // alive while it has unfinalized statements.
    cache_.reset();
    sqlite3_close_v2(db_);
}

// Asking SQLite instead of tracking BEGIN and COMMIT stays right when SQLite rolls back by itself
// after an error.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

base::Result<std::uint64_t> Connection::execute(std::string_view sql, const Params& params) {
    return run(sql, params, 0, nullptr);
}

base::Result<std::vector<Row>> Connection::fetch_all(std::string_view sql, const Params& params) {
    std::vector<Row> rows;
    auto done = run(sql, params, SIZE_MAX, &rows);
    if (!done) return std::unexpected(std::move(done.error()));
    return rows;
}

base::Result<std::optional<Row>> Connection::fetch_first(std::string_view sql, const Params& params) {
    std::vector<Row> rows;
    auto done = run(sql, params, 1, &rows);
    if (!done) return std::unexpected(std::move(done.error()));
    // No row is a success holding an empty optional, distinct from a failed statement.
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
}

base::Result<std::uint64_t> Connection::run(std::string_view sql, const Params& params, std::size_t max_rows,
                                            std::vector<Row>* rows) {
    if (abandoned()) return base::fail("the job was abandoned");
    // The error is copied, not moved, because later statements must fail with it too, until
    // `end_transaction` clears it.
    if (failed_begin_) return std::unexpected(*failed_begin_);
    auto prepared = cache_->get(sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    StatementCache::Entry& entry = **prepared;
    sqlite3_stmt* stmt = entry.stmt;
    // Leaves the cached statement ready for its next use whatever happens below.
    struct Reset {
        sqlite3_stmt* stmt;
        ~Reset() {
            // Resetting ends a statement left part-way, as `fetch_first` does after its row, so it
            // stops holding its read open. It does not clear bindings, hence the second call.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    } reset{stmt};

    // SQLite reports the highest parameter index, so a lone `?3` counts as three.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != params.size()) {
        return base::fail(fmt::format("the statement takes {} parameters, {} were given", expected, params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so `params[0]` binds at 1.
        const int at = static_cast<int>(i) + 1;
        const Param& p = params[i];
        int rc = SQLITE_OK;
        if (const auto* v = std::get_if<std::int64_t>(&p)) {
            rc = sqlite3_bind_int64(stmt, at, *v);
        } else if (const auto* d = std::get_if<double>(&p)) {
            rc = sqlite3_bind_double(stmt, at, *d);
        } else if (const auto* s = std::get_if<std::string>(&p)) {
            // SQLITE_TRANSIENT makes SQLite copy the text, and the explicit length keeps any
            // embedded NUL bytes.
            rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(stmt, at);
        }
        if (rc != SQLITE_OK) return std::unexpected(db_error(db_));
    }

    std::shared_ptr<const std::vector<std::string>> names;
    const int columns = sqlite3_column_count(stmt);
    if (rows != nullptr) names = column_names(entry);
    std::size_t taken = 0;
    // `execute` passes no `rows` and steps to the end whatever `max_rows` says; `fetch_first`
    // leaves after one row without another step.
    while (rows == nullptr || taken < max_rows) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        // The message is read before `reset` is destroyed, while it still describes this failure.
        if (rc != SQLITE_ROW) return std::unexpected(db_error(db_));
        if (rows == nullptr) continue;
        std::vector<Cell> cells;
        cells.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER: cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
                case SQLITE_FLOAT: cells.emplace_back(sqlite3_column_double(stmt, c)); break;
                case SQLITE_TEXT: {
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    // The length is asked for after the text pointer, since fetching the text may
                    // convert the value and change its byte count.
                    cells.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
                    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
                    // SQLite returns a null pointer for a zero-length BLOB, which becomes an empty
                    // `Blob` and not a NULL cell.
                    cells.emplace_back(Blob{p == nullptr ? std::string() : std::string(p, n)});
                    break;
                }
                default: cells.emplace_back(std::monostate{}); break;
            }
        }
        rows->emplace_back(names, std::move(cells));
        ++taken;
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

}  // namespace quenda::sqlite_manager
