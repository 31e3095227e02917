#pragma once

// A connection as the jobs running on its own thread see it. Nothing here is used from
// another thread: every statement of a database runs on the thread of its connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/sqlite_manager/row.hpp>

struct sqlite3;

namespace quenda::sqlite_manager {

class StatementCache;

class Connection {
public:
    // Adopts an open handle; closes it when destroyed.
    explicit Connection(sqlite3* db);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement; returns the number of rows it changed.
    base::Result<std::uint64_t> execute(std::string_view sql, const Params& params = {});
    base::Result<std::vector<Row>> fetch_all(std::string_view sql, const Params& params = {});
    // The first row, if any; further rows are not stepped to.
    base::Result<std::optional<Row>> fetch_first(std::string_view sql, const Params& params = {});

    // Whether the task waiting for the running job has gone: a job of several statements
    // stops between them (execute and the fetches fail once this is true).
    [[nodiscard]] bool abandoned() const { return abandoned_ && abandoned_(); }
    void set_abandon_check(std::function<bool()> check) { abandoned_ = std::move(check); }

    // Whether a transaction is open on the connection.
    [[nodiscard]] bool in_transaction() const;

    // The transaction of the connection's present holder could not begin: until it ends,
    // every statement fails with `why`, so that nothing its holder runs escapes into
    // autocommit. end_transaction() clears it and gives the reason back.
    void fail_transaction(base::Error why) { failed_begin_ = std::move(why); }
    std::optional<base::Error> end_transaction() { return std::exchange(failed_begin_, std::nullopt); }
    // The connection is left inside a transaction that it cannot end: it is never lent again.
    void retire() { retired_ = true; }
    [[nodiscard]] bool retired() const { return retired_; }
    [[nodiscard]] sqlite3* handle() const { return db_; }

private:
    base::Result<std::uint64_t> run(std::string_view sql, const Params& params, std::size_t max_rows,
                                    std::vector<Row>* rows);

    sqlite3* db_;
    std::unique_ptr<StatementCache> cache_;
    std::function<bool()> abandoned_;
    std::optional<base::Error> failed_begin_;
    bool retired_ = false;
};

}  // namespace quenda::sqlite_manager
