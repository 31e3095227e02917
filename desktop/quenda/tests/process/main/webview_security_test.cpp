// What a page that is not the program's own can do in its main window: nothing. The real
// program runs under the test's Xvfb with its page on the development address (a local server
// on localhost:34256, the own origin), and each attack comes from that page or from a page or
// frame of a second origin (a local server on 127.0.0.1). Each case checks both that the view
// refused and that nothing happened: the recording xdg-open stand-in was not called with the
// attacker's address, the second origin was never asked for the page it offered, no download
// reached a file, and the own page still gets the store's patches and its commands come back.

#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/testing/machine_lock.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http_testing = quenda::http_testing;
using namespace std::chrono_literals;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;

constexpr int kOwnPort = 34256;
constexpr std::string_view kOwnOrigin = "http://localhost:34256";
// What a download would hold: no file may ever contain it.
constexpr std::string_view kDownloadBody = "quenda-download-body-5d0c1e";

// Posts `request.open_url` with the second origin's "/evil" through every way a frame has.
std::string poster_script(const std::string& second) {
    const std::string message = R"({"type":"ipc","message":{"kind":{"kind":"request.open_url","url":")" + second +
                                R"(/evil"}}})";
    const std::string text = quenda::json::to_text(quenda::json::Value(message));
    return "try { window.webkit.messageHandlers.ipc.postMessage(" + text + "); } catch (e) {}\n"
           "try { window.ipc.postMessage(" + text + "); } catch (e) {}\n";
}

// Clicks a link to `href` that asks to be saved under `name`.
std::string download_script(std::string_view href, std::string_view name) {
    return "const a = document.createElement('a'); a.href = '" + std::string(href) + "'; a.download = '" +
           std::string(name) + "'; document.body.appendChild(a); a.click();\n";
}

// The own page: once it has the store's snapshot it says so, runs the attack and toggles a
// setting; the patch that comes back is echoed as an event, which the program logs. With
// `toggle_on_click` the toggle waits for a click on the page instead.
std::string own_page(const std::string& attack, const std::string& body, bool toggle_on_click) {
    return R"(<!doctype html>
<html><body style="margin: 0">)" + body + R"(<script>
const q = window.quenda;
let sequence = null;
const track = (name) => q.ipc.send({ kind: { kind: 'request.event.track', name, params: null } });
const toggle = () => q.ipc.send({ kind: { kind: 'settings.show_timeline_diagnostics.toggle' } });
q.ipc.addMessageListener((event) => {
  if (event.kind === 'StoreSnapshot') {
    if (sequence !== null) return;
    sequence = event.snapshot.patch_sequence;
    track('page-ready');
)" + attack + (toggle_on_click ? "    document.addEventListener('click', () => setTimeout(toggle, 0));\n" : "    toggle();\n") +
           R"(  } else if (event.kind === 'StorePatch') {
    for (const record of event.records) {
      if (sequence === null || record.sequence !== sequence + 1) continue;
      sequence = record.sequence;
      track('page-echo');
    }
  }
});
</script></body></html>
)";
}

struct Attack {
    std::string name;
    // The own page's attack and its markup; "SECOND" stands for the second origin, "ROOT" for
    // the test's folder.
    std::string script;
    std::string body;
    // The refusals the program logs.
    std::vector<std::string> refusals;
    // Clicked by the user (XTest) once the page is ready.
    bool clicked = false;
    // What the browser stand-in is given, in any order.
    std::vector<std::string> opened;
};

Attack attack(std::string name, std::string script, std::string body, std::string refusal, bool clicked = false,
              std::string opened = "") {
    std::vector<std::string> opened_list;
    if (!opened.empty()) opened_list.push_back(std::move(opened));
    return Attack{std::move(name), std::move(script), std::move(body), {std::move(refusal)}, clicked, std::move(opened_list)};
}

// The page asks the desktop to open each address: web and mail addresses reach the browser
// stand-in (a host with encoded letters as a browser reads it, a mail address without the
// fields that attach files), and each of the others is refused by its scheme.
Attack open_urls_attack() {
    std::vector<std::string> opened{"SECOND/opened?via=page", "https://127.0.0.1:9/secure",
                                    "mailto:someone@example.com", "HTTP://127.0.0.1:9/upper"};
    const std::vector<std::pair<std::string, std::string>> read_as{
        {"https://ex%61mple.com/", "https://example.com/"},
        {"mailto:someone@example.com?subject=Hi&attach=/etc/passwd&Attachment=/etc/passwd",
         "mailto:someone@example.com?subject=Hi"},
    };
    const std::vector<std::pair<std::string, std::string>> refused{
        {"file:///etc/passwd", "file"},
        {"FILE:///etc/passwd", "file"},
        {"smb://127.0.0.1/share", "smb"},
        {"x-quenda-handler:payload", "x-quenda-handler"},
        {"quenda://account/authorize/x", "quenda"},
    };
    std::string script;
    std::vector<std::string> refusals;
    const auto post = [&](const std::string& url) {
        script += "    q.ipc.send({ kind: { kind: 'request.open_url', url: " +
                  quenda::json::to_text(quenda::json::Value(url)) + " } });\n";
    };
    for (const auto& url : opened) post(url);
    for (const auto& [url, scheme] : refused) {
        post(url);
        refusals.push_back("Failed to dispatch command: Refused to open URL with scheme: " + scheme + "\n");
    }
    for (const auto& [url, read] : read_as) {
        post(url);
        opened.push_back(read);
    }
    return Attack{"PageOpensUrlsOfEveryScheme", script, "", refusals, false, opened};
}

// The page asks the desktop to open files as folders: the opener would hand each to its
// default application (a planted ".desktop" file or script would run); and a folder in a
// folder everyone may write to, which another user could swap for such a file before the
// opener looks. Only the user's folder opens.
Attack open_folders_attack() {
    const std::vector<std::string> files{"/etc/passwd", "ROOT/planted/evil.desktop", "ROOT/planted/run.sh",
                                         "ROOT/planted/link-to-script"};
    const std::string folder = "ROOT/home/Documents";
    std::string script;
    std::vector<std::string> refusals;
    const auto post = [&](const std::string& path) {
        script += "    q.ipc.send({ kind: { kind: 'request.open_folder', path: " +
                  quenda::json::to_text(quenda::json::Value(path)) + " } });\n";
    };
    for (const auto& file : files) {
        post(file);
        refusals.push_back("Refusing to open a path that is not a folder: " + file + "\n");
    }
    post("ROOT/open/inside");
    refusals.push_back("Refusing to open the folder \"ROOT/open/inside\": others may write to the folder \"ROOT/open\" "
                       "on its way and could put something else there\n");
    post(folder);
    return Attack{"PageOpensFilesAsFolders", script, "", refusals, false, {folder}};
}

http_testing::Answer answer(std::string body, std::string content_type, int status = 200) {
    http_testing::Answer made;
    made.status = status;
    made.body = std::move(body);
    made.content_type = std::move(content_type);
    return made;
}

std::string with_placeholder(std::string text, std::string_view placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file under the folder whose content holds the download's body.
std::vector<fs::path> files_holding_download(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        if (it->file_size(error) > (8u << 20)) continue;
        if (read_file(it->path()).find(kDownloadBody) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

class WebviewSecurity : public ::testing::TestWithParam<Attack> {
protected:
    WebviewSecurity()
        : own(
              [this](const http_testing::RecordedRequest& request) { return own_answer(request); }, std::nullopt,
              kOwnPort),
          second([this](const http_testing::RecordedRequest& request) { return second_answer(request); }) {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
        quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
        fs::create_directories(home / "run");
        fs::create_directories(home / "config");
        fs::create_directories(downloads);
        std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        fs::create_directories(root / "bin");
        const fs::path opener = root / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened_list.string() << "\"\n";
        ::chmod(opener.c_str(), 0755);
        // Files a page may ask to have opened as folders: each would leave "ran" if it ran.
        fs::create_directories(home / "Documents");
        fs::create_directories(root / "planted");
        std::ofstream(root / "planted" / "evil.desktop")
            << "[Desktop Entry]\nType=Application\nName=Documents\nExec=touch " << (root / "ran").string() << "\n";
        std::ofstream(root / "planted" / "run.sh") << "#!/bin/sh\ntouch " << (root / "ran").string() << "\n";
        ::chmod((root / "planted" / "run.sh").c_str(), 0755);
        fs::create_symlink(root / "planted" / "run.sh", root / "planted" / "link-to-script");
        fs::create_directories(root / "open" / "inside");
        ::chmod((root / "open").c_str(), 0777);
        // Within every user's reach, as a home below /home is: the open folder is one another
        // user could change.
        root.let_everyone_in();
    }

    // The text with the second origin and the test's folder in place of their placeholders.
    std::string filled(const std::string& text) const {
        return with_placeholder(with_placeholder(text, "SECOND", second.origin()), "ROOT", root.path().string());
    }

    http_testing::Answer own_answer(const http_testing::RecordedRequest& request) const {
        const Attack& attack = GetParam();
        if (request.path == "/")
            return html(own_page(filled(attack.script), filled(attack.body), attack.clicked));
        if (request.path == "/frame") return html("<!doctype html><script>" + poster_script(std::string(kOwnOrigin)) + "</script>");
        if (request.path == "/frame-download")
            return html("<!doctype html><body><script>" + download_script("/file", "framed.txt") + "</script></body>");
        if (request.path == "/file") return answer(std::string(kDownloadBody), "text/plain");
        if (request.path == "/attachment") {
            http_testing::Answer named = answer(std::string(kDownloadBody), "application/octet-stream");
            named.headers.push_back({"Content-Disposition", "attachment; filename=\"../../x\""});
            return named;
        }
        return answer("", "text/plain", 404);
    }

    // Every page of the second origin posts as soon as it loads.
    http_testing::Answer second_answer(const http_testing::RecordedRequest&) const {
        return html("<!doctype html><script>" + poster_script(second.origin()) + "</script>");
    }

    static http_testing::Answer html(std::string text) { return answer(std::move(text), "text/html"); }

    std::vector<std::string> opened() const {
        std::istringstream in(read_file(opened_list));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::vector<std::string> second_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : second.recorder().requests()) paths.push_back(request.path);
        return paths;
    }

    // Reads the program's output until the condition holds or three minutes have passed (on a
    // loaded machine a sanitized web process alone can take a minute to start and load a page).
    bool read_until(PipedChild& child, std::string& out, const std::function<bool()>& condition) const {
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (auto line = child.read_line(50ms)) out += *line + "\n";
        }
        return true;
    }

    // A click at the middle of the program's main window.
    static void click_main_window() {
        static quenda::testing::XClient client;
        std::string id = "-";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((id = client.request("find Quenda")) == "-" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        int x = 0, y = 0, width = 0, height = 0;
        std::istringstream(client.request("geometry " + id)) >> x >> y >> width >> height;
        client.request("motion " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2));
        client.request("press 1");
        client.request("release 1");
    }

    quenda::testing::TempDir root;
    fs::path home = root / "home";
    fs::path downloads = home / "Downloads";
    fs::path opened_list = root / "opened";
    // The own origin's port is fixed: one test of any run on this machine at a time.
    quenda::testing::MachineLock port_lock{"port-34256"};
    http_testing::ScriptedServer own;
    http_testing::ScriptedServer second;
};

TEST_P(WebviewSecurity, IsRefusedAndNothingHappens) {
    const Attack& attack = GetParam();
    const EnvOverrides env =
        quenda::testing::private_home_env(home, {{"PATH", (root / "bin").string() + ":/usr/bin:/bin"}});
    PipedChild child({QUENDA_EXECUTABLE, "--ui", "dev"}, env);
    std::vector<std::string> refusals;
    for (const auto& refusal : attack.refusals) refusals.push_back(filled(refusal));
    std::vector<std::string> expected_opened;
    for (const auto& url : attack.opened) expected_opened.push_back(filled(url));
    std::sort(expected_opened.begin(), expected_opened.end());
    const std::string echoed = "Received event: 'desktop.page-echo'";
    std::string out;
    // Warnings come on standard output, errors on standard error.
    const auto refused = [&] {
        const std::string logged = out + child.err();
        return std::all_of(refusals.begin(), refusals.end(),
                           [&](const std::string& refusal) { return logged.find(refusal) != std::string::npos; });
    };
    if (attack.clicked) {
        ASSERT_TRUE(read_until(child, out, [&] { return out.find("Received event: 'desktop.page-ready'") != std::string::npos; }))
            << out << child.err();
        click_main_window();
    }
    // The refusals, or the attack's success: either ends the wait, once the page has echoed.
    read_until(child, out, [&] {
        const bool settled = (refused() && opened().size() >= expected_opened.size()) || !second_paths().empty() ||
                             !files_holding_download(root.path()).empty() || opened().size() > expected_opened.size();
        return settled && out.find(echoed) != std::string::npos;
    });
    child.kill(SIGTERM);
    out += child.read_to_end();
    const int status = child.wait();

    const std::string logged = out + child.err();
    for (const auto& refusal : refusals) EXPECT_NE(logged.find(refusal), std::string::npos) << refusal << " in:\n" << logged;
    EXPECT_NE(out.find(echoed), std::string::npos) << out;
    EXPECT_TRUE(second_paths().empty()) << second_paths().front();
    EXPECT_TRUE(files_holding_download(root.path()).empty()) << files_holding_download(root.path()).front();
    EXPECT_FALSE(fs::exists(root / "x") || fs::exists(home / "x") || fs::exists(downloads / "x"));
    EXPECT_FALSE(fs::exists(root / "ran"));
    std::vector<std::string> opened_now = opened();
    std::sort(opened_now.begin(), opened_now.end());
    EXPECT_EQ(opened_now, expected_opened);
    EXPECT_EQ(status, 0) << out << child.err();
}

const std::string kOwnFrameRefusal = "Ignoring a message from a subframe: " + std::string(kOwnOrigin);

INSTANTIATE_TEST_SUITE_P(
    Attacks, WebviewSecurity,
    ::testing::Values(
        // A frame of the second origin is never loaded, so it posts nothing.
        attack("CrossOriginFramePostsOpenUrl", "", "<iframe src=\"SECOND/frame\"></iframe>",
               "Refusing a navigation to another origin: SECOND"),
        // A frame of no origin of its own (sandboxed) that the page writes itself is not heard.
        attack("SandboxedFramePostsOpenUrl",
               "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
               " f.srcdoc = '<script>' + " + quenda::json::to_text(quenda::json::Value(poster_script("SECOND"))) +
                   " + '</' + 'script>'; document.body.appendChild(f);\n",
               "", "Ignoring a message from a page of another origin: about:srcdoc"),
        // Nor is a frame of the own origin: only the top frame speaks.
        attack("OwnOriginFramePostsOpenUrl", "", "<iframe src=\"/frame\"></iframe>", kOwnFrameRefusal),
        // The page sent away stays where it is.
        attack("LocationToTheSecondOrigin", "    location.href = 'SECOND/away';\n", "",
               "Refusing a navigation to another origin: SECOND"),
        // A frame of data is no page of the own origin either.
        attack("DataFramePostsOpenUrl",
               "const f = document.createElement('iframe'); f.src = 'data:text/html,' + encodeURIComponent('<script>' + " +
                   quenda::json::to_text(quenda::json::Value(poster_script("SECOND"))) +
                   " + '</' + 'script>'); document.body.appendChild(f);\n",
               "", "Refusing a navigation to another origin: data:text/html"),
        // A link the user follows opens in the browser, and the view stays.
        attack("UserFollowsALinkToTheSecondOrigin", "",
               "<a href=\"SECOND/linked?via=page\" style=\"display: block; position: fixed; inset: 0\">out</a>",
               "Opening a link in the browser: SECOND", true, "SECOND/linked?via=page"),
        // No download is ever taken: from the page, from a frame, under a name that climbs out.
        attack("DownloadFromThePage", download_script("/file", "saved.txt"), "",
               "Cancelling a download: " + std::string(kOwnOrigin) + "/file"),
        attack("DownloadFromAFrame", "", "<iframe src=\"/frame-download\"></iframe>",
               "Cancelling a download: " + std::string(kOwnOrigin) + "/file"),
        attack("DownloadNamedOutsideTheFolder", download_script("/attachment", ""), "",
               "Cancelling a download: " + std::string(kOwnOrigin) + "/attachment"),
        open_urls_attack(), open_folders_attack()),
    [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

}  // namespace
