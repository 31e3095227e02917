// The custom protocol, served by a real resource manager on its own thread: the user
// interface's files from a temporary bundle, handlers for "resource", and the answers of a
// full or stopped queue.

#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/window/resource.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <latch>

namespace quenda::window {
namespace {

using namespace std::chrono_literals;
using quenda::log::Level;
using quenda::testing::LogCapture;
using quenda::testing::TempDir;

ResourceManager make_resource_manager(bool dev_ui = false) {
    // Just the first half of the channel is kept and given to the manager; these tests don't look
    // at its events.
    auto events = rt::broadcast::channel<ManagerEvent>(kManagerEventCapacity).first;
    auto manager = ResourceManager::create(std::move(events), dev_ui);
    // The streamed message is built only when the check fails, so error() isn't called on a
    // manager that was made.
    EXPECT_TRUE(manager) << manager.error().message();
    return std::move(*manager);
}

// The callback shares ownership of the promise, so an answer that comes after ask has given up
// still has somewhere to go. Without a bundle argument the request carries a null one, which an
// app request answers with 404 "missing bundle path".
HttpResponse ask(const ResourceManager& manager, std::string uri, BundleDir bundle = nullptr) {
    auto promise = std::make_shared<std::promise<HttpResponse>>();
    auto answer = promise->get_future();
    manager.handle_request(HttpRequest{.uri = std::move(uri)}, std::move(bundle),
                           [promise](HttpResponse response) { promise->set_value(std::move(response)); });
    // Only a guard against a hung manager: answers come at once.
    if (answer.wait_for(60s) != std::future_status::ready) {
        // Records the failure and returns an empty answer, so that the test goes on to its own
        // checks instead of blocking in get().
        ADD_FAILURE() << "no answer";
        return {};
    }
    return answer.get();
}

// The answer's body: the text, or the file's chunks read to the end (each at most a chunk).
std::string body_of(HttpResponse response) {
    if (!response.file) return response.body;
    EXPECT_TRUE(response.body.empty());
    std::string body;
    for (;;) {
        auto chunk = response.file->next_chunk();
        EXPECT_TRUE(chunk) << chunk.error().message();
        // An empty chunk marks the end of the file. A failed read must leave the loop too, because
        // EXPECT_TRUE only records the failure and the next line would use a chunk that isn't
        // there.
        if (!chunk || chunk->empty()) break;
        EXPECT_LE(chunk->size(), FileStream::kChunkSize);
        body += *chunk;
    }
    return body;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // An ofstream doesn't create folders, so those of a path such as ui/css/app.css have to be
    // there first. Folders that already exist are left as they are.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Wraps a finished answer as a task, for handlers with nothing to wait for. The answer is taken by
// value and so lives in the coroutine's frame, where it is still valid if the task runs after the
// caller has returned.
rt::Task<ResourceResult<ResourceResponse>> ready(ResourceResult<ResourceResponse> answer) { co_return answer; }

// Accepts one tag, answers with a function of the request, and keeps what it was asked.
class TagHandler : public ResourceHandler {
public:
    using Answer = std::function<ResourceResult<ResourceResponse>(const ResourceRequest&)>;
    TagHandler(std::string tag, Answer answer) : tag_(std::move(tag)), answer_(std::move(answer)) {}

    bool can_handle(const ResourceRequest& request) const override { return request.tag == tag_; }
    // Records the request and works out the answer during the call itself; the returned task
    // merely delivers it. The lock covers the recording alone and is released before answer_ runs,
    // so an answer function may take its time without holding up seen().
    rt::Task<ResourceResult<ResourceResponse>> handle(ResourceRequest request) const override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        return ready(answer_(request));
    }
    // Returns a copy made under the lock, so the caller can compare it while the manager's thread
    // goes on adding requests.
    std::vector<ResourceRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::string tag_;
    Answer answer_;
    // Mutable, like seen_, because handle is const in the ResourceHandler interface and still has
    // to record.
    mutable std::mutex mutex_;
    mutable std::vector<ResourceRequest> seen_;
};

ResourceResponse text(std::string content_type, std::string body) {
    return ResourceResponse{std::move(content_type), {ResourceBody::Text{std::move(body)}}};
}

// Waits for each registration before starting the next, so the handlers are asked in the order of
// the list. The list is the function's own copy, so moving out of it leaves the test's pointers
// intact, and tests can still call seen() on their handlers. A failed ASSERT_TRUE returns from
// this helper only; the calling test goes on.
void register_all(const ResourceManager& manager, std::vector<SharedResourceHandler> handlers) {
    for (auto& handler : handlers) {
        auto registered = rt::block_on(manager.register_handler(std::move(handler)));
        ASSERT_TRUE(registered) << registered.error().message();
    }
}

TEST(ParseProtocolRequest, SplitsModeAndPathAsWritten) {
    struct Case {
        std::string_view url;
        std::optional<ProtocolRequest> parsed;
        std::string_view error;
    };
    const Case cases[] = {
        {"quenda://app/index.html", ProtocolRequest{"app", "index.html"}, ""},
        {"quenda://resource/media/m1/thumbnail?size=2", ProtocolRequest{"resource", "media/m1/thumbnail?size=2"}, ""},
        {"quenda://app/", ProtocolRequest{"app", ""}, ""},
        {"quenda://other/x", ProtocolRequest{"other", "x"}, ""},
        {"quenda://resource/a/quenda://b", ProtocolRequest{"resource", "a/"}, ""},
        {"quenda://resource/a%20b", ProtocolRequest{"resource", "a%20b"}, ""},
        {"quenda:/app/x", std::nullopt, "invalid protocol request. bad protocol"},
        {"https://app/x", std::nullopt, "invalid protocol request. bad protocol"},
        {"quenda:/", std::nullopt, "invalid protocol request. bad protocol"},
        {"quenda://app", std::nullopt, "invalid protocol request. missing path"},
        {"quenda://", std::nullopt, "invalid protocol request. missing mode"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_protocol_request(c.url);
        if (c.parsed) {
            ASSERT_TRUE(parsed) << c.url;
            EXPECT_EQ(*parsed, *c.parsed) << c.url;
        } else {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error(), ResourceError::bad_request(std::string(c.error))) << c.url;
        }
    }
}

// The first segment becomes the tag and the others the parts, still escaped. Empty segments count:
// "media//b" gives the parts "" and "b", and "get_logs/" gives one empty part, whereas
// "list_log_sessions" gives none. A handler that checks the number of parts depends on this
// difference.
TEST(ResourceRequestOf, CutsTheQueryAndKeepsEverySegment) {
    const std::pair<std::string_view, ResourceRequest> cases[] = {
        {"media/a/b?size=2", {"media", {"a", "b"}}},
        {"media//b", {"media", {"", "b"}}},
        {"media/a%20b", {"media", {"a%20b"}}},
        {"list_log_sessions", {"list_log_sessions", {}}},
        {"", {"", {}}},
        {"get_logs/", {"get_logs", {""}}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(resource_request_of(path), expected) << path;
}

// The body carries the message as it is, while debug() adds the kind and escapes quotes: the
// message bad "size" becomes BadRequest("bad \"size\""). The manager's log lines use the debug
// form, so a change to it shows in the handler tests as well.
TEST(ResourceError, AnswersWithItsStatusAndMessageOnly) {
    struct Case {
        ResourceError error;
        std::uint16_t status;
        std::string body;
        std::string debug;
    };
    const Case cases[] = {
        {ResourceError::bad_request("bad \"size\""), 400, "bad \"size\"", R"(BadRequest("bad \"size\""))"},
        {ResourceError::not_found("no handler found"), 404, "no handler found", R"(NotFound("no handler found"))"},
        {ResourceError::other(base::Error("failed to read file")), 500, "failed to read file",
         R"(Other("failed to read file"))"},
    };
    for (const auto& c : cases) {
        const auto response = c.error.into_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_TRUE(response->headers.empty());
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// The charset is added to the two script types and text/css is left alone. The type is chosen by
// the extension in either case, so INDEX.HTML is text/html; a name with no extension or an unknown
// one falls back to application/octet-stream.
TEST(MediaTypes, ScriptsCarryTheirCharset) {
    EXPECT_EQ(javascript_with_charset("text/css"), "text/css");
    EXPECT_EQ(javascript_with_charset("text/javascript"), "text/javascript; charset=utf-8");
    EXPECT_EQ(javascript_with_charset("application/javascript"), "application/javascript; charset=utf-8");
    EXPECT_EQ(media_type_of("a/INDEX.HTML"), "text/html");
    EXPECT_EQ(media_type_of("font.woff2"), "font/woff2");
    EXPECT_EQ(media_type_of("README"), "application/octet-stream");
    EXPECT_EQ(media_type_of("x.unknown"), "application/octet-stream");
}

// A bundle in the folder ui, with secret.txt beside it as the file that must not be reachable. Of
// the two links inside the bundle, link.txt leads out of it and inner.js stays within.
class AppFiles : public ::testing::Test {
protected:
    AppFiles() {
        write_file(dir / "ui/index.html", "<html></html>");
        write_file(dir / "ui/main.js", "main()");
        write_file(dir / "ui/css/app.css", "body{}");
        write_file(dir / "ui/a b.txt", "spaced");
        write_file(dir / "secret.txt", "outside");
        std::filesystem::create_symlink(dir / "secret.txt", dir / "ui/link.txt");
        std::filesystem::create_symlink(dir / "ui/main.js", dir / "ui/inner.js");
    }
    // Has to be declared before bundle, whose initializer uses it; members are initialized in the
    // order of their declaration. The files themselves are written afterwards, in the
    // constructor's body.
    TempDir dir;
    BundleDir bundle = std::make_shared<const std::filesystem::path>(dir / "ui");
};

TEST_F(AppFiles, ServesTheBundleAndNothingOutsideIt) {
    const ResourceManager manager = make_resource_manager();
    struct Case {
        std::string uri;
        std::uint16_t status;
        std::string body;
        std::string content_type;
    };
    // Files outside the bundle, folders and missing names all get this same answer, so it doesn't
    // tell whether a file outside exists.
    const std::string not_found = "invalid protocol request. file not found";
    // A link is judged by where it leads: inner.js is served and link.txt isn't. The row with the
    // absolute path matters because joining one to a folder with the filesystem library's
    // operator/ drops the folder. Names are looked up as written, so "a%20b.txt" doesn't find "a
    // b.txt", and "index.html?v=2" is taken as a file name, unlike resource requests, where the
    // query is cut.
    const Case cases[] = {
        {"quenda://app/index.html", 200, "<html></html>", "text/html"},
        {"quenda://app/main.js", 200, "main()", "application/javascript; charset=utf-8"},
        {"quenda://app/css/app.css", 200, "body{}", "text/css"},
        {"quenda://app/inner.js", 200, "main()", "application/javascript; charset=utf-8"},
        {"quenda://app/index.html?v=2", 404, not_found, ""},
        {"quenda://app/", 404, not_found, ""},
        {"quenda://app/css", 404, not_found, ""},
        {"quenda://app/../secret.txt", 404, not_found, ""},
        {"quenda://app/css/../../secret.txt", 404, not_found, ""},
        {"quenda://app/" + (dir / "secret.txt").string(), 404, not_found, ""},
        {"quenda://app/link.txt", 404, not_found, ""},
        {"quenda://app/a%20b.txt", 404, not_found, ""},
        {"quenda://other/x", 400, "invalid protocol request. invalid mode", ""},
        {"quenda:/app/index.html", 400, "invalid protocol request. bad protocol", ""},
        {"quenda://app", 400, "invalid protocol request. missing path", ""},
    };
    for (const auto& c : cases) {
        const HttpResponse response = ask(manager, c.uri, bundle);
        EXPECT_EQ(response.status, c.status) << c.uri;
        // body_of takes its argument by value and so works on a copy; response keeps its headers
        // for the checks that follow.
        EXPECT_EQ(body_of(response), c.body) << c.uri;
        if (c.status == 200) {
            // The name is in lower case here and written Content-Type in a handler test; the
            // lookup has to find both.
            EXPECT_EQ(response.header("content-type"), c.content_type) << c.uri;
            EXPECT_EQ(response.header("Access-Control-Allow-Origin"), std::nullopt) << c.uri;
        } else {
            EXPECT_TRUE(response.headers.empty()) << c.uri;
        }
    }
}

// The flag changes the origin header on served files, not the need for a bundle: a request without
// one, or with a path that is a file, still gets 404. Each of the two has its own message,
// distinct from that of a missing file.
TEST_F(AppFiles, TheDevelopmentUiAllowsEveryOriginAndHasNoBundle) {
    const ResourceManager manager = make_resource_manager(true);
    const HttpResponse file = ask(manager, "quenda://app/index.html", bundle);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Access-Control-Allow-Origin"), "*");

    const HttpResponse unbundled = ask(manager, "quenda://app/index.html");
    EXPECT_EQ(unbundled.status, 404);
    EXPECT_EQ(unbundled.body, "invalid protocol request. missing bundle path");

    const HttpResponse not_a_folder =
        ask(manager, "quenda://app/index.html", std::make_shared<const std::filesystem::path>(dir / "secret.txt"));
    EXPECT_EQ(not_a_folder.status, 404);
    EXPECT_EQ(not_a_folder.body, "invalid protocol request. bundle path is not a directory");
}

// A file answer is never read whole: it leaves as an open file, read chunk by chunk.
TEST(ResourceHandlers, AFileAnswerIsStreamedInChunks) {
    TempDir dir;
    std::string content;
    // Running numbers instead of one repeated byte, so that a chunk lost, read twice or out of
    // order changes the text. The length is a little over two chunks and 100 bytes, which gives
    // two full chunks and a short last one.
    for (std::size_t i = 0; content.size() < 2 * FileStream::kChunkSize + 100; ++i) content += std::to_string(i) + ",";
    write_file(dir / "take.mp4", content);
    // The handler keeps a reference to dir, which is declared before the manager and therefore
    // outlives it.
    auto files = std::make_shared<TagHandler>("media", [&dir](const ResourceRequest&) {
        return ResourceResponse{"video/mp4", {ResourceBody::File{dir / "take.mp4"}}};
    });
    const ResourceManager manager = make_resource_manager();
    register_all(manager, {files});
    HttpResponse answer = ask(manager, "quenda://resource/media/p/m");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.empty());
    ASSERT_TRUE(answer.file.has_value());
    EXPECT_EQ(answer.file->size(), content.size());
    std::vector<std::size_t> sizes;
    std::string read;
    // A failed read ends the loop without a message of its own, but then shows as a difference
    // between read and content.
    while (auto chunk = answer.file->next_chunk()) {
        if (chunk->empty()) break;
        sizes.push_back(chunk->size());
        read += *chunk;
    }
    EXPECT_EQ(read, content);
    const std::size_t chunk = FileStream::kChunkSize;
    EXPECT_EQ(sizes, (std::vector<std::size_t>{chunk, chunk, content.size() - 2 * chunk}));
}

// A stream opened with a closer: its copies share the file, and only the last one's end hands the
// descriptor over, once, still open, instead of closing it where the stream ends.
TEST(FileStreamCloser, TheLastCopyHandsTheOpenDescriptorOverOnce) {
    TempDir dir;
    write_file(dir / "take.mp4", "movie");
    // Declared outside the block below, because the closer writes to it when the last stream ends
    // at the block's closing brace.
    std::vector<int> handed;
    {
        auto opened = FileStream::open(dir / "take.mp4", [&handed](base::UniqueFd fd) {
            // F_GETFD fails on a closed descriptor, so -1 in the list means that it was closed too
            // early, and 0 or more that it was still open.
            handed.push_back(::fcntl(fd.get(), F_GETFD) >= 0 ? fd.get() : -1);
        });
        ASSERT_TRUE(opened) << opened.error().message();
        {
            const FileStream copy = *opened;
        }
        EXPECT_TRUE(handed.empty()) << "a copy's end handed the file over while another still reads it";
        // Reading after the copy has gone shows that its end left the shared file open.
        auto chunk = opened->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error().message();
        EXPECT_EQ(*chunk, "movie");
    }
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_GE(handed.front(), 0) << "the descriptor was closed before it was handed over";
}

// A stream read through a reader, a page's few KiB at a time, as WebKit reads: each step through
// the reader reads ahead, so that the file's bytes come whole and in order through a few steps, not
// one per read; a copy goes on where the other left off.
TEST(FileStreamReader, SmallReadsShareTheStepsThroughTheReader) {
    TempDir dir;
    std::string content;
    // A little more than three read-aheads, so three full steps leave a rest for the fourth, and
    // the fifth finds nothing more.
    for (std::size_t i = 0; content.size() < 3 * FileStream::kReadAhead + 1000; ++i) content += std::to_string(i) + ",";
    write_file(dir / "take.mp4", content);
    std::size_t steps = 0;
    // Counts each step and runs it at once on the calling thread. The null argument means that
    // this stream has no closer.
    auto opened = FileStream::open(dir / "take.mp4", nullptr, [&steps](FileStream::ReadStep step) {
        ++steps;
        return step();
    });
    ASSERT_TRUE(opened) << opened.error().message();
    std::string read;
    std::vector<char> buffer(8192);
    for (;;) {
        auto got = opened->read(buffer);
        ASSERT_TRUE(got) << got.error().message();
        // Zero bytes means the end of the file; a failed read is an error instead and has already
        // stopped the test above.
        if (*got == 0) break;
        read.append(buffer.data(), *got);
        // True once, after three full buffers, 24576 bytes. The copy reads on from there, and
        // opened must then continue after the bytes the copy took. If each had a position of its
        // own, those bytes would come twice and read would differ from content.
        if (read.size() == 3 * 8192) {
            FileStream copy = *opened;
            auto more = copy.read(buffer);
            ASSERT_TRUE(more) << more.error().message();
            read.append(buffer.data(), *more);
        }
    }
    EXPECT_EQ(read, content);
    // Four steps of bytes and the one that finds the end.
    EXPECT_EQ(steps, 5u);
}

// Two handlers accept "media", and the one registered first must get the request; the second
// mustn't even be asked to handle it, which its empty seen() shows. The other two cover a handler
// that refuses and one that answers with a file.
TEST(ResourceHandlers, TheFirstAcceptingHandlerServesTheSplitRequest) {
    TempDir dir;
    write_file(dir / "frame.png", "PNG");
    auto media = std::make_shared<TagHandler>("media", [](const ResourceRequest& r) {
        return text("text/plain", r.parts.empty() ? "" : r.parts.front());
    });
    auto shadowed = std::make_shared<TagHandler>("media", [](const ResourceRequest&) { return text("text/plain", "second"); });
    auto refusing = std::make_shared<TagHandler>("bad", [](const ResourceRequest&) -> ResourceResult<ResourceResponse> {
        return std::unexpected(ResourceError::bad_request("unknown size"));
    });
    // Builds the path from the first part without looking whether the file exists, so a missing
    // file comes to light only after the handler has answered with success.
    auto files = std::make_shared<TagHandler>("file", [&dir](const ResourceRequest& r) {
        return ResourceResponse{"image/png", {ResourceBody::File{dir / r.parts.at(0)}}};
    });
    const ResourceManager manager = make_resource_manager();
    register_all(manager, {media, shadowed, refusing, files});

    LogCapture logs;
    const HttpResponse served = ask(manager, "quenda://resource/media/a/b?size=2");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "a");
    EXPECT_EQ(served.header("Content-Type"), "text/plain");
    // Without the development UI a handler's answer allows the app's origin alone, while files
    // from the bundle carry no such header.
    EXPECT_EQ(served.header("Access-Control-Allow-Origin"), kAppOrigin);
    EXPECT_EQ(media->seen(), (std::vector<ResourceRequest>{{"media", {"a", "b"}}}));
    EXPECT_TRUE(shadowed->seen().empty());

    const HttpResponse refused = ask(manager, "quenda://resource/bad/x");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "unknown size");
    EXPECT_TRUE(refused.headers.empty());
    // The client gets the bare message, and the log gets the debug form with the kind of error.
    EXPECT_TRUE(logs.contains(Level::Error, kResourceTarget, R"(resource manager error: BadRequest("unknown size"))"));

    // An empty path gives an empty tag, which none of the four handlers accepts.
    const HttpResponse nobody = ask(manager, "quenda://resource/");
    EXPECT_EQ(nobody.status, 404);
    EXPECT_EQ(nobody.body, "no handler found");

    const HttpResponse file = ask(manager, "quenda://resource/file/frame.png");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(body_of(file), "PNG");
    // The handler succeeded, so this is a 500 for an unreadable file, not a 404. The body holds
    // the short message, and the text after the colon goes to the log alone.
    const HttpResponse missing = ask(manager, "quenda://resource/file/gone.png");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "failed to read file");
    EXPECT_FALSE(logs.matching("failed to read file: ").empty());
}

// The handler's content type becomes a header value, in which a line break can't stand: this one
// would read as a second header, Set-Cookie. The answer is replaced as a whole by a 500 without
// headers, and the handler's body isn't sent.
TEST(ResourceHandlers, ContentTypesThatAreNoHeaderValueAreRefused) {
    auto broken = std::make_shared<TagHandler>("broken", [](const ResourceRequest&) {
        return text("text/plain\r\nSet-Cookie: x=1", "body");
    });
    const ResourceManager manager = make_resource_manager();
    register_all(manager, {broken});
    const HttpResponse response = ask(manager, "quenda://resource/broken");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "failed to build response: invalid HTTP header value");
    EXPECT_TRUE(response.headers.empty());
}

// Calls the lookup itself, on the test's thread. Both handlers accept "t", so the order of the
// list alone decides, and for "u" the result is the error itself, before it is turned into an HTTP
// answer.
TEST(ServeResource, AsksTheHandlersInOrderWithoutAManager) {
    auto first = std::make_shared<TagHandler>("t", [](const ResourceRequest&) { return text("a/b", "first"); });
    auto second = std::make_shared<TagHandler>("t", [](const ResourceRequest&) { return text("a/b", "second"); });
    auto answer = rt::block_on(serve_resource({"t", {"x"}}, {first, second}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<ResourceBody::Text>(answer->body.value).text, "first");
    auto none = rt::block_on(serve_resource({"u", {}}, {first, second}));
    EXPECT_EQ(none.error(), ResourceError::not_found("no handler found"));
}

// Holds the manager's only thread inside a handler until released.
class BlockingHandler : public ResourceHandler {
public:
    bool can_handle(const ResourceRequest& request) const override { return request.tag == "block"; }
    rt::Task<ResourceResult<ResourceResponse>> handle(ResourceRequest) const override {
        // Tells the test that the manager's thread is inside the handler, before that thread stops
        // at release. A latch can't be raised again, so one BlockingHandler serves one request; a
        // second would count entered below zero.
        entered.count_down();
        release.wait();
        return ready(text("text/plain", "released"));
    }
    mutable std::latch entered{1};
    mutable std::latch release{1};
};

TEST(ResourceManagerQueue, AFullQueueAnswers429AndTheWaitingAreStillServed) {
    auto blocking = std::make_shared<BlockingHandler>();
    auto counted = std::make_shared<TagHandler>("count", [](const ResourceRequest&) { return text("text/plain", "ok"); });
    const ResourceManager manager = make_resource_manager();
    register_all(manager, {blocking, counted});

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t served = 0;
    manager.handle_request(HttpRequest{.uri = "quenda://resource/block"}, nullptr, [](HttpResponse) {});
    // Waits until the blocking request has left the queue. While it was still in there it would
    // take up a place, and the last of the requests below would be refused.
    blocking->entered.wait();
    // Fills the queue exactly. Nothing is taken out meanwhile, since the thread is held in the
    // blocking handler.
    for (std::size_t i = 0; i < kResourceQueueCapacity; ++i) {
        manager.handle_request(HttpRequest{.uri = "quenda://resource/count"}, nullptr, [&](HttpResponse response) {
            std::lock_guard lock(mutex);
            if (response.status == 200) ++served;
            // Notifies with the lock still held, so the test can't see the final count and destroy
            // the condition variable while this call is using it.
            changed.notify_all();
        });
    }
    LogCapture logs;
    // One request more than fits. Its answer must come from the calling side, because the
    // manager's thread is still held; if it had to wait for that thread, ask would run into its
    // time limit.
    const HttpResponse refused = ask(manager, "quenda://resource/count");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "resource manager is at capacity");
    EXPECT_TRUE(logs.contains(Level::Error, kResourceTarget, "unable to handle resource manager request: channel is full"));

    // Lets the thread go on with the queued requests. This must come after the refusal has been
    // checked, or the queue might have room again.
    blocking->release.count_down();
    std::unique_lock lock(mutex);
    // The count is checked before waiting, so answers that came in earlier aren't missed. Only
    // those with status 200 count, so a single refused request makes this fail.
    EXPECT_TRUE(changed.wait_for(lock, 120s, [&] { return served == kResourceQueueCapacity; })) << served;
}

// After stop() a request is still answered through its callback, and a registration returns an
// error; neither may leave the caller waiting. The request has no bundle, which a running manager
// would answer with 404, so the 503 shows that it never got that far.
TEST(ResourceManagerQueue, AStoppedManagerAnswers503AndRefusesHandlers) {
    const ResourceManager manager = make_resource_manager();
    manager.stop();
    LogCapture logs;
    const HttpResponse response = ask(manager, "quenda://app/index.html");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "resource manager is not running");
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(logs.contains(Level::Error, kResourceTarget, "unable to handle resource manager request: channel is closed"));

    auto handler = std::make_shared<TagHandler>("t", [](const ResourceRequest&) { return text("a/b", ""); });
    auto registered = rt::block_on(manager.register_handler(handler));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message(), "failed to send resource manager request");
}

}  // namespace
}  // namespace quenda::window
