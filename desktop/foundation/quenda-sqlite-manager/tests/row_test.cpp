// The seven ways of reading a column, each against every storage class.

#include <gtest/gtest.h>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <functional>
#include <string>
#include <variant>

namespace {

using namespace quenda;
using sqlite_manager::Row;

using Read = std::variant<std::monostate, std::string, std::optional<std::string>, double, std::optional<double>, bool,
                          std::int32_t, std::optional<std::int32_t>>;

// One way of reading a column, with the name shown when a case fails. Its result is the common
// variant, so readers with seven different return types fit in one table.
struct Way {
    const char* name;
    std::function<base::Result<Read>(const Row&)> read;
};

// Turns a reader's typed result into the variant and passes an error on unchanged. The type picks
// the alternative: an empty std::optional<double> stays distinct from the plain double 0.0.
template <class T>
base::Result<Read> wrap(base::Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return Read(std::move(*r));
}

// Each of these reads the column "v", the alias that select_values gives to its expressions. The
// cases point to these objects instead of copying them.
const Way kText{"text", [](const Row& r) { return wrap(r.text("v")); }};
const Way kOptText{"optional text", [](const Row& r) { return wrap(r.optional_text("v")); }};
const Way kReal{"real", [](const Row& r) { return wrap(r.real("v")); }};
const Way kOptReal{"optional real", [](const Row& r) { return wrap(r.optional_real("v")); }};
const Way kFlag{"flag", [](const Row& r) { return wrap(r.flag("v")); }};
const Way kInt32{"32-bit integer", [](const Row& r) { return wrap(r.int32("v")); }};
const Way kOptInt32{"optional 32-bit integer", [](const Row& r) { return wrap(r.optional_int32("v")); }};

// Evaluates each expression in a statement of its own, so row i belongs to expression i. The first
// failure ends the whole run with that error.
rt::Task<base::Result<std::vector<Row>>> select_values(std::filesystem::path path, std::vector<std::string> exprs) {
    // An empty migration list is enough, because the expressions are literals that read no table.
    auto opening = sqlite_manager::run_migrations(std::move(path), std::vector<std::string>{});
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    auto acquiring = db->acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    std::vector<Row> rows;
    for (const auto& e : exprs) {
        auto fetching = tx->fetch_first("SELECT " + e + " AS v");
        auto row = co_await std::move(fetching);
        if (!row) co_return std::unexpected(row.error());
        // The rows are handed out after the transaction and the pool handle are gone, so a row has
        // to hold its values itself.
        rows.push_back(std::move(**row));
    }
    co_return rows;
}

TEST(ColumnReading, EachWayChecksTheStorageClass) {
    struct Case {
        std::string stored;  // an SQL expression
        const Way* way;
        std::optional<Read> value;  // nothing: a column-decode error naming the column
    };
    const std::string decode_error = "error decoding column \"v\"";
    // Storage classes are not converted: 12 is not text and 2 is not real. NULL gives a plain
    // reader its empty or zero value and an optional reader no value. Integers keep their low 32
    // bits: 4294967295 has all of them set and reads as -1, 4294967296 has none and is false, and
    // 2147483648 has only the top one and reads as INT32_MIN.
    const std::vector<Case> cases = {
        {"'abc'", &kText, Read(std::string("abc"))},
        {"NULL", &kText, Read(std::string())},
        {"12", &kText, std::nullopt},
        {"X'616263'", &kText, std::nullopt},
        {"CAST(X'C328' AS TEXT)", &kText, std::nullopt},  // not UTF-8
        {"'abc'", &kOptText, Read(std::optional<std::string>("abc"))},
        {"NULL", &kOptText, Read(std::optional<std::string>())},
        {"1.5", &kOptText, std::nullopt},
        {"1.5", &kReal, Read(1.5)},
        {"NULL", &kReal, Read(0.0)},
        {"2", &kReal, std::nullopt},
        {"'1.5'", &kReal, std::nullopt},
        {"-0.25", &kOptReal, Read(std::optional<double>(-0.25))},
        {"NULL", &kOptReal, Read(std::optional<double>())},
        {"7", &kOptReal, std::nullopt},
        {"1", &kFlag, Read(true)},
        {"0", &kFlag, Read(false)},
        {"4294967296", &kFlag, Read(false)},  // only the low 32 bits count
        {"NULL", &kFlag, Read(false)},
        {"1.0", &kFlag, std::nullopt},
        {"-5", &kInt32, Read(std::int32_t{-5})},
        {"4294967295", &kInt32, Read(std::int32_t{-1})},
        {"NULL", &kInt32, Read(std::int32_t{0})},
        {"'5'", &kInt32, std::nullopt},
        {"2147483648", &kOptInt32, Read(std::optional<std::int32_t>(INT32_MIN))},
        {"NULL", &kOptInt32, Read(std::optional<std::int32_t>())},
        {"0.5", &kOptInt32, std::nullopt},
    };
    quenda::testing::TempDir dir;
    std::vector<std::string> exprs;
    for (const auto& c : cases) exprs.push_back(c.stored);
    auto rows = rt::block_on(select_values(dir / "rows.db", exprs));
    ASSERT_TRUE(rows) << rows.error().message();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Names the case in the output of a failure, such as "12 as text", since the loop gives
        // the checks the same line for every case.
        SCOPED_TRACE(cases[i].stored + " as " + cases[i].way->name);
        auto got = cases[i].way->read((*rows)[i]);
        if (cases[i].value) {
            ASSERT_TRUE(got) << got.error().message();
            // Variants are equal only if they hold the same alternative as well as the same value,
            // so this checks the type of the result too.
            EXPECT_EQ(*got, *cases[i].value);
        } else {
            ASSERT_FALSE(got);
            // Only the start is compared, because the message may go on with details after the
            // column's name.
            EXPECT_TRUE(got.error().message().starts_with(decode_error)) << got.error().message();
        }
    }
    // Asking for a column that the row does not have is a different error from failing to decode
    // one that it has.
    EXPECT_EQ((*rows)[0].text("missing").error().message(), "no column found for name: missing");
}

}  // namespace
