#include <quenda/error_reporting/dsn.hpp>

#include <gtest/gtest.h>

namespace quenda::error_reporting {
namespace {

TEST(Dsn, ParsesIntoItsParts) {
    struct Case {
        std::string_view text;
        Dsn dsn;
        std::string_view envelope;
    };
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.test/42",
         {"https", "0123456789abcdef0123456789abcdef", "o1.ingest.example.test", 443, "/", "42"},
         "https://o1.ingest.example.test:443/api/42/envelope/"},
        {"http://key@127.0.0.1:8080/7", {"http", "key", "127.0.0.1", 8080, "/", "7"}, "http://127.0.0.1:8080/api/7/envelope/"},
        {"http://key:secret@host:9/prefix/path/7/", {"http", "key", "host", 9, "/prefix/path/", "7"},
         "http://host:9/prefix/path/api/7/envelope/"},
    };
    for (const auto& c : cases) {
        auto dsn = parse_dsn(c.text);
        ASSERT_TRUE(dsn) << c.text;
        EXPECT_EQ(dsn->scheme, c.dsn.scheme);
        EXPECT_EQ(dsn->public_key, c.dsn.public_key);
        EXPECT_EQ(dsn->host, c.dsn.host);
        EXPECT_EQ(dsn->port, c.dsn.port);
        EXPECT_EQ(dsn->path, c.dsn.path);
        EXPECT_EQ(dsn->project_id, c.dsn.project_id);
        EXPECT_EQ(dsn->envelope_url(), c.envelope);
    }
}

TEST(Dsn, RefusesWithoutEchoingTheText) {
    for (std::string_view text : {"", "SECRETKEY", "ftp://SECRETKEY@host/1", "https://host/1", "https://SECRETKEY@host",
                                  "https://SECRETKEY@host/abc", "https://SECRETKEY@host:0/1", "https://SECRETKEY@host:99999/1",
                                  "https://SECRET KEY@host/1", "https://SECRETKEY@ho/st?x/1", "https://SECRETKEY@host/p?q/1"}) {
        auto dsn = parse_dsn(text);
        ASSERT_FALSE(dsn) << text;
        EXPECT_EQ(dsn.error().detailed(), "Invalid error-reporting DSN");
    }
}

}  // namespace
}  // namespace quenda::error_reporting
