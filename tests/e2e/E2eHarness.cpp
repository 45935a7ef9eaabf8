// SPDX-License-Identifier: Apache-2.0
#include "E2eHarness.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "GameContent.h"

extern char** environ;

namespace pkv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kControlPort = 18450;
constexpr int kCdnPort = 18445;
// Long enough for another checkout's longest test to end, within the test's own time limit.
constexpr auto kPortsWait = std::chrono::seconds(300);
const char* const kWindowTitle = "^Pellwick Oskaval Launcher$";
// Logged by every attempt's patcher as it is made: the evidence that Go was taken.
const char* const kAttemptStarted = "Patcher base configured to ";
// How long one Go may take to show up in the run log before it is given again; far above what a loaded
// machine needs, and a Go given while the controls are still disabled does nothing.
constexpr auto kGoTaken = 20s;
// The launcher's window shows and its controls come back a little apart, so a Go is given anew this often.
constexpr int kGoAttempts = 4;

// Widget positions inside the 900x680 window (top-left corner, then a point well inside).
constexpr int kUserX = 515 + 40, kUserY = 323 + 14;
// The password box starts at 515,364, so the click lands at 555,378. A change in the window's
// layout has to be repeated in these constants.
constexpr int kPasswordX = 515 + 40, kPasswordY = 364 + 14;
constexpr int kRememberX = 515 + 7, kRememberY = 400 + 9;
constexpr int kGoX = 747 + 12, kGoY = 345 + 12;

// The pointers refer to the strings in v, which must outlive the result and stay unmodified. The
// closing null marks the end of the array for posix_spawnp.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Anchors and escapes the text so that a search matches the exact title only: "a.b" becomes
// "^a\.b$".
std::string regexQuote(const std::string& s) {
    std::string out = "^";
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out + "$";
}

// A file that cannot be opened reads as an empty string, which lets callers poll for logs that
// have not been created yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The needle must not be
// empty, or the search would never advance.
int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

}  // namespace

const Paths& paths() {
    static const Paths p{PKV_E2E_LAUNCHER, PKV_E2E_SANDBOX, PKV_E2E_STATE_DIR, PKV_E2E_RESOURCES, PKV_E2E_ARTIFACTS};
    return p;
}

// Searches the executable's bytes for string literals, without running it. An unreadable or empty
// file reports all three texts and the executable as well.
std::vector<std::string> missingLauncherPieces(const std::string& launcherPath) {
    std::string binary = readFile(launcherPath);
    std::vector<std::string> missing;
    // Texts only the finished pieces carry: the patcher's, the worker's and the game launch's.
    for (const char* piece : {"Running patcher.", "Exception occurred during patching", "PKV_PLAYCOOKIE"}) {
        if (binary.find(piece) == std::string::npos) missing.push_back(piece);
    }
    if (binary.empty()) missing.push_back("the executable itself");
    return missing;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode keeps earlier output when the same file is used for another start. Standard
    // error is joined to it below, so messages from a failed start land in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Local copies supply the writable character arrays the call takes. The child gets only the
    // variables in env and inherits none from the test.
    std::vector<std::string> args = argv, envs = envList(env);
    auto a = cStrings(args), e = cStrings(envs);
    int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    // The call returns its error number directly, so rc is tested rather than errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() { stop(); }

// Setting the source's pid to -1 leaves one owner: the emptied object's destructor then finds
// nothing running and sends no signal.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended before its pid is overwritten, since nothing could stop
        // or reap it afterwards.
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

// Also collects the child's status when it has ended. That can be done only once, so the status is
// kept and later calls return before reaching waitpid.
bool Process::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

// Each poll goes through running(), which fills status_. The value is undecoded: on Linux an exit
// code of 1 arrives as 256. An object without a child returns nothing at once.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    waitUntil([this] { return !running(); }, limit);
    return status_;
}

void Process::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so this wait may block; it reaps the child and records its
        // status.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }
}

// The result holds standard error as well, because Process joins the two. A command that runs past
// the limit is stopped and its output so far returned; the exit status is not reported, so callers
// judge by the text.
std::string capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    test::TempDir tmp;
    std::string out = tmp.file("out");
    Process p(argv, env, out);
    if (!p.wait(30s)) p.stop();
    return readFile(out);
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The time it takes itself is not cut short, so a slow condition can overrun the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

Session::Session() {
    fs::create_directories(paths().artifacts);
    // Xvfb picks a free display itself and writes its number to its standard output, our log file. Without
    // -noreset it resets when its last client (the probe below) leaves, and drops the connections that
    // arrive meanwhile: the launcher "could not connect to display".
    std::string log = install_.file("xvfb.log");
    xvfb_ = Process({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                    {{"PATH", "/usr/bin:/bin"}}, log);
    std::string number;
    bool ready = waitUntil(
        [&] {
            // Its warnings share the file: the display is the line of digits alone.
            std::istringstream lines(readFile(log));
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    number = line;
                    return true;
                }
            }
            return false;
        },
        15s);
    if (!ready) throw std::runtime_error("Xvfb did not write its display number within 15 s: " + readFile(log));
    display_ = ":" + number;
    // The number is written as it starts to listen; the launcher starts only once a client is served.
    std::string probe = install_.file("xdpyinfo.out");
    auto accepts = [&] {
        Process p({"xdpyinfo", "-display", display_}, {{"PATH", "/usr/bin:/bin"}}, probe);
        auto status = p.wait(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    };
    if (!waitUntil(accepts, 60s)) {
        throw std::runtime_error("Xvfb on " + display_ + " did not accept an X connection (xdpyinfo) within 60 s: " +
                                 readFile(probe) + "\nXvfb: " + readFile(log));
    }
}

Session::~Session() {
    // The launcher goes first because it is a client of the other two, and the X server last.
    launcher_.stop();
    sandbox_.stop();
    xvfb_.stop();
}

std::map<std::string, std::string> Session::xEnv() const {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"DISPLAY", display_}, {"HOME", home_.path()}};
}

void Session::startSandbox(const std::vector<std::string>& extraArgs) {
    fs::remove(fs::path(paths().stateDir) / "ports.json");
    std::vector<std::string> argv = {paths().sandbox, "--state-dir", paths().stateDir, "--base-port", "18443"};
    // The sandbox preset makes this key and builds its launcher with the public key: it takes signed releases only.
    const fs::path signingKey = fs::path(paths().stateDir) / "release-key.pem";
    if (fs::exists(signingKey)) argv.insert(argv.end(), {"--sign", signingKey.string()});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The ports are fixed: while another sandbox has them (another checkout's tests, an open ./run),
    // ours refuses to start, and the test waits for them instead of failing at once.
    const auto giveUp = std::chrono::steady_clock::now() + kPortsWait;
    bool toldWaiting = false;
    while (true) {
        sandbox_ = Process(argv, {{"PATH", "/usr/bin:/bin"}}, install_.file("sandbox.out"));
        waitUntil([this] { return fs::exists(fs::path(paths().stateDir) / "ports.json") || !sandbox_.running(); }, 20s);
        if (sandbox_.running() && fs::exists(fs::path(paths().stateDir) / "ports.json")) return;
        const std::string output = sandboxOutput();
        std::size_t taken = output.find("pellwick-sandbox: cannot listen on");
        if (taken == std::string::npos) taken = output.find("pellwick-sandbox: another sandbox is using");
        if (taken == std::string::npos || std::chrono::steady_clock::now() >= giveUp) {
            sandbox_.stop();
            throw std::runtime_error("the sandbox did not start: " + output);
        }
        if (!toldWaiting)
            std::cerr << "e2e: waiting, " << output.substr(taken, output.find('\n', taken) - taken) << '\n';
        toldWaiting = true;
        std::this_thread::sleep_for(1s);
    }
}

std::string Session::sandboxOutput() const { return readFile(install_.file("sandbox.out")); }

namespace {

// The sandbox's control listener, with the token its state directory holds.
std::unique_ptr<httplib::Client> controlClient() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", kControlPort);
    std::string token = readFile((fs::path(paths().stateDir) / "control-token").string());
    while (!token.empty() && token.back() == '\n') token.pop_back();
    c->set_bearer_token_auth(token);
    return c;
}

}  // namespace

Json Session::sandboxState() {
    auto r = controlClient()->Get("/state");
    return r && r->status == 200 ? Json::parse(r->body) : Json();
}

void Session::control(const std::string& pathAndQuery) {
    auto r = controlClient()->Post(pathAndQuery.c_str(), "", "text/plain");
    if (!r || r->status != 200) throw std::runtime_error("sandbox control failed: " + pathAndQuery);
}

void Session::startLauncher() {
    auto env = xEnv();
    env["PATCHER_BASE"] = install_.path();
    env["RESOURCES_BASE"] = paths().resources;
    env["PKV_DEMO_SECONDS"] = "1";
    env["LANG"] = "C.UTF-8";
    env["QT_QPA_PLATFORM"] = "xcb";
    // A session bus address that leads nowhere: no keyring prompt can block the window, and the saved
    // logins go to the store file, which the test reads.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + install_.file("no-bus-here");
    launcher_ = Process({paths().launcher}, env, install_.file("launcher.out"));
    if (!waitUntil([&] { return !(launcherWindow_ = window(kWindowTitle)).empty() || !launcher_.running(); }, 120s) ||
        launcherWindow_.empty()) {
        throw std::runtime_error(std::string("no visible window titled ") + kWindowTitle + " on " + display_ +
                                 " within 120 s (xdotool search); the launcher " +
                                 (launcher_.running() ? "still runs" : "has ended") +
                                 "; its output: " + readFile(install_.file("launcher.out")));
    }
    std::this_thread::sleep_for(500ms);
}

// Takes the first window id when several match, and gives an empty string when there is none.
std::string Session::window(const std::string& titleRegex) {
    std::string out = capture({"xdotool", "search", "--onlyvisible", "--name", titleRegex}, xEnv());
    return out.substr(0, out.find('\n'));
}

bool Session::windowVisible(const std::string& title) { return !window(regexQuote(title)).empty(); }

// Drops xdotool's output and status, so a step that went wrong shows only in its missing effect.
void Session::xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    capture(argv, xEnv());
}

// The coordinates are relative to the launcher window, wherever it lies on the screen. The pause
// gives the window time to react before the next input.
void Session::click(int x, int y) {
    xdo({"mousemove", "--window", launcherWindow_, std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(200ms);
}

void Session::login(const std::string& user, const std::string& password, bool rememberMe) {
    const bool ticked = rememberTicked_;
    givenAndTaken([&] {
        // Given again only when nothing was taken: the controls were disabled, the tick click too.
        rememberTicked_ = ticked;
        click(kUserX, kUserY);
        xdo({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        xdo({"type", "--delay", "30", "--", user});
        click(kPasswordX, kPasswordY);
        xdo({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        xdo({"type", "--delay", "30", "--", password});
        if (rememberMe != rememberTicked_) {
            click(kRememberX, kRememberY);
            rememberTicked_ = rememberMe;
        }
        click(kGoX, kGoY);
    });
}

void Session::pressGo() {
    givenAndTaken([&] { click(kGoX, kGoY); });
}

void Session::givenAndTaken(const std::function<void()>& give) {
    const int before = count(runLog(), kAttemptStarted);
    for (int attempt = 0; attempt < kGoAttempts; ++attempt) {
        give();
        if (waitForLog(kAttemptStarted, before + 1, kGoTaken)) return;
    }
    throw std::runtime_error("Go was not taken: no new \"" + std::string(kAttemptStarted) + "\" in the run log after " +
                             std::to_string(kGoAttempts) + " tries");
}

void Session::type(const std::string& text) { xdo({"type", "--delay", "30", "--", text}); }

void Session::key(const std::string& keyName) { xdo({"key", "--clearmodifiers", keyName}); }

bool Session::answerDialog(const std::string& title, const std::string& text, std::chrono::milliseconds limit) {
    std::string id;
    if (!waitUntil([&] { return !(id = window(regexQuote(title))).empty(); }, limit)) return false;
    // A box that shows before it takes keys keeps them from a loaded machine: it is answered again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::this_thread::sleep_for(300ms);
        xdo({"mousemove", "--window", id, "20", "20"});
        xdo({"windowfocus", id});
        if (!text.empty()) {
            xdo({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
            xdo({"type", "--delay", "30", "--", text});
        }
        xdo({"key", "Return"});
        if (waitUntil([&] { return window(regexQuote(title)) != id; }, 20s)) return true;
    }
    return false;
}

// Joins the files in no particular order, so the result suits counting and searching but not
// comparing positions across files. Before the directory exists it is empty.
std::string Session::runLog() const {
    std::string all;
    fs::path dir = fs::path(install_.path()) / "logs_launcher";
    if (!fs::is_directory(dir)) return all;
    for (const auto& f : fs::directory_iterator(dir)) all += readFile(f.path().string());
    return all;
}

// Counts from the start of the installation, not from this call: to wait for a second occurrence,
// pass 2.
bool Session::waitForLog(const std::string& text, int occurrences, std::chrono::milliseconds limit) {
    return waitUntil([&] { return count(runLog(), text) >= occurrences; }, limit);
}

std::string Session::engineLog() const { return readFile(install_.file("PKVEngine.log")); }

bool Session::waitForGames(int games, std::chrono::milliseconds limit) {
    bool ended = waitUntil(
        [&] {
            std::string log = engineLog();
            // A normal exit and a crash both count as an ended game, so one of each satisfies
            // games = 2.
            return count(log, " exiting with ") + count(log, " crashing") >= games;
        },
        limit);
    // The launcher tests the game every 1.5 s, shows its window and waits 1.5 s more for credentials.
    return ended && waitUntil([&] { return !window(kWindowTitle).empty(); }, 10s) &&
           (std::this_thread::sleep_for(2s), true);
}

// No store yet gives an empty string; otherwise the xz-compressed file is unpacked to text.
std::string Session::usersFile() const {
    if (!fs::exists(install_.file(".users"))) return "";
    return capture({"xz", "-dc", install_.file(".users")}, {{"PATH", "/usr/bin:/bin"}});
}

std::vector<std::string> Session::filesNotMatchingManifest() {
    httplib::SSLClient c("127.0.0.1", kCdnPort);
    // The sandbox's own authority signs its certificate, so the client verifies against that file.
    c.set_ca_cert_path((fs::path(paths().stateDir) / "ca.pem").c_str());
    c.enable_server_certificate_verification(true);
    auto r = c.Get("/content/patchmanifest.txt");
    // Returns an entry rather than an empty list, because empty means that everything matches.
    if (!r) return {"(no manifest)"};
    std::vector<std::string> bad;
    Json manifest = Json::parse(r->body);
    for (const auto& [name, entry] : manifest.items()) {
        bool mine = false;
        for (const auto& p : entry["only"]) mine = mine || p == "linux";
        fs::path file = fs::path(install_.path()) / name;
        // A file meant for other platforms only must be absent; one for linux must exist with the
        // SHA-1 that the manifest gives.
        if (!mine) {
            if (fs::exists(file)) bad.push_back(name + " (not for this platform)");
        } else if (!fs::exists(file) || sandbox::sha1Hex(readFile(file.string())) != entry["hash"]) {
            bad.push_back(name);
        }
    }
    return bad;
}

void Session::screenshot(const std::string& name) {
    std::string file = (fs::path(paths().artifacts) / (name + ".png")).string();
    // Captures the root window, so dialogs outside the launcher's own window are in the picture
    // too.
    capture({"import", "-window", "root", file}, xEnv());
}

}  // namespace pkv::e2e
