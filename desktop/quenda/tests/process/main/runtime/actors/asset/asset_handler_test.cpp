// The "asset" service served through the resource manager's dispatch, over a real assets
// folder in a temporary directory.

#include "process/main/runtime/actors/asset/asset_handler.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace win = quenda::window;
namespace asset = quenda::process::main::runtime::actors::asset;

// Checks how asset names become responses, first through the dispatch and then through the helper
// functions on their own. The fixture writes a small assets folder, and its serve() sends the
// parts of a request through serve_resource to a fresh handler, blocking on the fixture's runtime
// until the answer is there. Tests on that path read either the error's status and text or the
// body's bytes and content type. Path resolution is also called directly, where a missing file is
// an empty result, not an error.
rt::Runtime make_runtime() {
    auto runtime = rt::Runtime::build(rt::RuntimeOptions{});
    if (!runtime) base::fatal(runtime.error().message());
    return std::move(*runtime);
}

class AssetService : public ::testing::Test {
protected:
    // folder.png is a directory with an image's extension, so it passes the name rules and only
    // the check for a regular file can refuse it. secret.png lies beside the assets folder, within
    // reach of a parent path.
    AssetService() {
        fs::create_directories(assets / "folder.png");
        std::ofstream(assets / "logo.png") << "PNGDATA";
        std::ofstream(assets / "x.PNG") << "upper";
        std::ofstream(assets / "app.woff2") << "font";
        std::ofstream(dir / "secret.png") << "outside";
    }

    win::ResourceResult<win::ResourceResponse> serve(std::vector<std::string> parts, std::string tag = "asset") {
        auto handler = std::make_shared<asset::AssetRequestHandler>([path = assets] { return base::Result<fs::path>(path); });
        return runtime.block_on(win::serve_resource(win::ResourceRequest{std::move(tag), std::move(parts)}, {handler}));
    }

    // The order matters: assets is built from dir, and the runtime, declared last, is destroyed
    // before the folder it reads from.
    quenda::testing::TempDir dir;
    fs::path assets = dir / "assets";
    rt::Runtime runtime = make_runtime();
};

struct Refusal {
    const char* name;
    std::vector<std::string> parts;
    std::uint16_t status;
    std::string message;
};

TEST_F(AssetService, RefusesBadNamesAndMissingFilesWithTheirTexts) {
    // An absent parameter and an empty one are different refusals. The name ".." also starts with
    // a dot, so its row fixes that the '..' rule is tested before the leading dot rule.
    const std::vector<Refusal> cases{
        {"no parameter", {}, 400, "Missing asset name parameter"},
        {"empty", {""}, 400, "Invalid asset name: Asset name cannot be empty"},
        {"dots inside", {"a..b.png"}, 400, "Invalid asset name: Asset name cannot contain '..' for security reasons"},
        {"parent", {".."}, 400, "Invalid asset name: Asset name cannot contain '..' for security reasons"},
        {"leading dot", {".png"}, 400, "Invalid asset name: Asset name cannot start with '.'"},
        {"separator", {"a/b"}, 400, "Invalid asset name: Asset name cannot contain path separators"},
        {"backslash", {"a\\b"}, 400, "Invalid asset name: Asset name cannot contain path separators"},
        {"folder", {"folder.png"}, 400, "Asset is not a file: folder.png"},
        {"missing", {"none.png"}, 404, "Asset not found: none.png"},
    };
    for (const Refusal& c : cases) {
        const auto answer = serve(c.parts);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().status(), c.status) << c.name;
        EXPECT_EQ(answer.error().message(), c.message) << c.name;
    }
}

TEST_F(AssetService, ServesTheBytesWithTheTypeOfTheExactExtension) {
    struct Served {
        std::string name;
        std::string type;
        std::string bytes;
    };
    for (const Served& c : {Served{"logo.png", "image/png", "PNGDATA"}, Served{"x.PNG", "application/octet-stream", "upper"},
                            Served{"app.woff2", "font/woff2", "font"}}) {
        // The second part must not change the answer: only the first one names the asset.
        const auto answer = serve({c.name, "ignored"});
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
        EXPECT_EQ(answer->content_type, c.type) << c.name;
        const auto* bytes = std::get_if<win::ResourceBody::Bytes>(&answer->body.value);
        ASSERT_NE(bytes, nullptr) << c.name;
        EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), c.bytes) << c.name;
    }
}

TEST_F(AssetService, AMissingAssetsFolderAnswersNotFound) {
    auto handler = std::make_shared<asset::AssetRequestHandler>(
        [] { return base::Result<fs::path>(base::fail("Assets directory not found: /nowhere")); });
    const auto answer = runtime.block_on(win::serve_resource(win::ResourceRequest{"asset", {"logo.png"}}, {handler}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status(), 404);
    // The text appears twice because the handler puts its own prefix before the message of the
    // failed folder lookup, which here starts with the same words.
    EXPECT_EQ(answer.error().message(), "Assets directory not found: Assets directory not found: /nowhere");
}

TEST(AssetContentType, ExtensionsOutsideTwoToFiveCharactersAreOctetStreams) {
    // "j" is too short and "jsonld", with six characters, too long. "html" followed by the byte
    // 0xFF has an allowed length but is no known extension.
    for (const char* name : {"a.j", "a.jsonld", "noextension", "a.", "a.html\xff"})
        EXPECT_EQ(asset::asset_content_type(name), "application/octet-stream") << name;
    EXPECT_EQ(asset::asset_content_type("a.b.js"), "application/javascript");
    EXPECT_EQ(asset::asset_content_type("a.jpeg"), "image/jpeg");
}

TEST(AssetContainment, ComparesWholeComponents) {
    EXPECT_TRUE(asset::starts_with_components("/r/assets/a.png", "/r/assets"));
    EXPECT_TRUE(asset::starts_with_components("/r/assets/a.png", "/r/assets/"));
    // As plain text "/r/assets" is a prefix of "/r/assets2/a.png"; by components "assets" and
    // "assets2" differ.
    EXPECT_FALSE(asset::starts_with_components("/r/assets2/a.png", "/r/assets"));
    EXPECT_FALSE(asset::starts_with_components("/r/a.png", "/r/assets"));
}

TEST_F(AssetService, ResolveGivesThePathNothingForAMissingFileAndTheRuleTextForABadName) {
    auto lookup = [this](std::string name) {
        return runtime.block_on(asset::resolve_asset_path(std::move(name), [path = assets] { return base::Result<fs::path>(path); }));
    };
    const auto found = lookup("logo.png");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<fs::path>(assets / "logo.png"));
    const auto absent = lookup("none.png");
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);
    const auto folder = lookup("folder.png");
    ASSERT_TRUE(folder);
    // A folder counts as absent here, while the same name sent through serve() is refused with
    // status 400.
    EXPECT_EQ(*folder, std::nullopt);
    // This file exists outside the folder, yet the name rule refuses it with an error instead of
    // an empty result.
    const auto bad = lookup("../secret.png");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Asset name cannot contain '..' for security reasons");
}

}  // namespace
