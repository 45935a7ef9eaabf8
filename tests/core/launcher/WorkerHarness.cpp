// SPDX-License-Identifier: Apache-2.0
#include "WorkerHarness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "launcher/RunLauncher.h"
#include "settings/Settings.h"

namespace pkv::test {

// Replaces the settings of the whole process, so it has to run before the worker starts. Version
// 1.5.9 is what the version tests compare against, and PATCHER_BASE places the installation in the
// given directory. The remaining hosts end in .invalid, a domain reserved so that it does not
// resolve.
void installLauncherSettings(const std::string& baseDir, const std::string& webHost, const std::string& downloadHost,
                             const std::string& caFile) {
    BuildInfo build;
    build.version = "1.5.9";
    build.hosts = Hosts{webHost, downloadHost, "cdn.invalid", "site.invalid", "status.invalid"};
    build.extraCaFile = caFile;
    FakePlatform p;
    p.os = "linux";
    p.env["PATCHER_BASE"] = baseDir;
    installSettings(Settings(build, p));
}

// ---- FakeStore ----

SavedLogins FakeStore::get_saved_logins() {
    std::lock_guard lock(mutex_);
    calls_.push_back("get_saved_logins");
    return logins_;
}

std::optional<std::string> FakeStore::get_cookie_for_login(const std::string& username) {
    std::lock_guard lock(mutex_);
    calls_.push_back("get_cookie_for_login " + username);
    // An optional within an optional: the outer one says whether the name is known, the inner one
    // whether it has a cookie. Both kinds of absence come back as no cookie.
    auto v = logins_.get(username);
    return v ? *v : std::nullopt;
}

bool FakeStore::save_login(const std::string& username, const std::string& cookie) {
    std::lock_guard lock(mutex_);
    calls_.push_back("save_login " + username + " " + cookie);
    logins_.set(username, cookie);
    return true;
}

bool FakeStore::remove_login(const std::string& username) {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove_login " + username);
    logins_.remove(username);
    return true;
}

void FakeStore::select_login(const std::string& username) {
    std::lock_guard lock(mutex_);
    calls_.push_back("select_login " + username);
    logins_.select(username);
}

// Fills the store without an entry in `calls_`, so calls() lists only what came through the
// store's own operations.
void FakeStore::put(const std::string& username, const std::string& cookie) {
    std::lock_guard lock(mutex_);
    logins_.set(username, cookie);
}

std::vector<std::string> FakeStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- FakeService ----

void FakeService::answer(const std::string& json, long statusCode) {
    // Answers are queued as functions, so replies and failures share one queue and keep their
    // order.
    answers.push_back([=] { return http::PostResult{true, statusCode, json, std::nullopt}; });
}

void FakeService::fail(const std::string& why) {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not fit the queue.
    answers.push_back([=]() -> http::PostResult { throw TransportError(why, "https://127.0.0.1/"); });
}

LauncherSeams::Post FakeService::seam() {
    // Captures this object by pointer, so the service has to outlive each use of the seam.
    return [this](const std::string& host, int port, const std::string& path, const http::Headers& headers,
                  const std::string& body, const http::PostOptions&) {
        // Keeps the lowest and highest stack address at which a request was made. If requests were
        // nested in one another instead of made in a loop, the distance between the two would grow
        // with their number.
        auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        shallowest = std::min(shallowest, frame);
        deepest = std::max(deepest, frame);
        // Recorded before the queue is looked at, so a request without a scripted answer is still
        // listed.
        sent.push_back({host, port, path, headers, body});
        if (answers.empty()) throw TransportError("no answer scripted", "https://127.0.0.1/");
        auto next = std::move(answers.front());
        // Removed before it is called: an answer that throws is used up too and does not come back
        // for the next request.
        answers.pop_front();
        return next();
    };
}

// ---- Patchers ----

namespace {

// Used for both the patcher's reports and the messages tests expect, so the two wordings cannot
// drift apart.
std::string patcherNoteText(const std::string& what, int n) { return "patcher " + what + " " + std::to_string(n); }

}  // namespace

ToWindow patcherNote(const std::string& what, int n) { return StatusLine{patcherNoteText(what, n)}; }

namespace {

// Reports each step of its life as a status, which puts the making, running and releasing of a
// patcher in order among the window's other messages.
class NotingPatcher : public PatchRun {
public:
    NotingPatcher(PatchReports& out, std::shared_ptr<PatcherScript> script, int n)
        : out_(out), script_(std::move(script)), n_(n) {
        out_.status(patcherNoteText("made", n_));
    }
    void run() override {
        out_.status(patcherNoteText("ran", n_));
        // Called after the "ran" note, so the note is out even when the hook throws.
        if (script_->onRun) script_->onRun(n_);
    }
    void release() override { out_.status(patcherNoteText("released", n_)); }
    std::optional<std::string> manifestDigest(const std::string& name) const override {
        auto it = script_->digests.find(name);
        if (it == script_->digests.end()) return std::nullopt;
        return it->second;
    }

private:
    PatchReports& out_;
    std::shared_ptr<PatcherScript> script_;
    int n_;
};

// A game that ends after a set number of exit-code queries. With endsAtTest at 3 the first two
// queries find it running and the third gives its code, or throws if testFails is set.
class ScriptedGame : public GameProcess {
public:
    ScriptedGame(FakeGameScript script, std::shared_ptr<std::atomic<int>> tests)
        : script_(script), tests_(std::move(tests)) {}
    std::optional<std::int64_t> exitCode() override {
        // Counts the queries of all games from one starter, while `seen_` counts this game's
        // alone.
        ++*tests_;
        if (++seen_ < script_.endsAtTest) return std::nullopt;
        if (script_.testFails) throw Error("cannot query the game's process");
        return script_.code;
    }

private:
    FakeGameScript script_;
    std::shared_ptr<std::atomic<int>> tests_;
    int seen_ = 0;
};

}  // namespace

PatcherFactory scriptedPatchers(std::shared_ptr<PatcherScript> script) {
    return [script](PatchReports& out, DigestCheck check) -> std::unique_ptr<PatchRun> {
        {
            std::lock_guard lock(script->mutex);
            script->checksMade.push_back(check);
        }
        // Numbered from 1 by the script's own counter, so patchRun(1) matches the first patcher
        // made from a script.
        return std::make_unique<NotingPatcher>(out, script, ++script->made);
    };
}

// ---- TestPlatform ----

TestPlatform::TestPlatform() {
    os = "linux";
    fakeClock = true;
}

// Records the requested time. Real time passes only when realSleep is positive, and then for that
// long, whatever was asked for.
void TestPlatform::sleepSeconds(double seconds) const {
    {
        // Let go before any real sleep, so a test can read sleeps() in the meantime.
        std::lock_guard lock(sleepMutex_);
        sleeps_.push_back(seconds);
    }
    FakePlatform::sleepSeconds(seconds);
    if (realSleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(realSleep));
}

std::vector<double> TestPlatform::sleeps() const {
    std::lock_guard lock(sleepMutex_);
    return sleeps_;
}

// ---- FakeStarter ----

void FakeStarter::changeDirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    calls_.push_back("chdir " + path);
}

void FakeStarter::addOwnerExecute(const std::string& path) {
    std::lock_guard lock(mutex_);
    calls_.push_back("owner-execute " + path);
}

std::unique_ptr<GameProcess> FakeStarter::start(const GameStart& spec) {
    // Runs before the lock is taken, so the hook may itself ask for started() or calls().
    if (onStart) onStart();
    std::lock_guard lock(mutex_);
    calls_.push_back("start " + spec.executable);
    started_.push_back(spec);
    FakeGameScript script;
    // Each start uses up one scripted game; once there are none left, games follow the default
    // script.
    if (!games.empty()) {
        script = games.front();
        games.pop_front();
    }
    return std::make_unique<ScriptedGame>(script, tests_);
}

std::vector<GameStart> FakeStarter::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<std::string> FakeStarter::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- WorkerRun ----

void WorkerRun::start() {
    thread_ = std::thread([this] {
        runLauncherWith(toWorker, fromWorker, seams);
        // Set only after the launcher has returned, so a true value means that no more messages
        // will come from this thread.
        done_ = true;
    });
}

WorkerRun::~WorkerRun() {
    // Nothing to do if the worker was not started or ends() has already joined it.
    if (!thread_.joinable()) return;
    // A worker still waiting for input gets an answer that ends its flow: "no" after a crash, and a
    // kind it does not expect at the other waits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
        // Sent again and again, because one answer may only take the worker from one wait to the
        // next.
        toWorker.put(RetryAnswer{false});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done_) {
        std::fprintf(stderr, "launcher worker did not end; giving up\n");
        // Joining would block for good, and destroying a thread that is still joinable calls
        // std::terminate. The process therefore exits at once with code 3, without running
        // destructors.
        std::_Exit(3);
    }
    thread_.join();
}

void WorkerRun::sendCredentials(const std::string& user, const std::string& password, bool rememberMe) {
    send(ToWorker{Credentials{user, password, rememberMe}});
}

std::optional<ToWindow> WorkerRun::next(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Looks at the queue before the clock, so even a limit of zero seconds picks up a message
        // that is already there.
        if (auto m = fromWorker.tryTake()) return *m;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<ToWindow> WorkerRun::take(std::size_t count, double seconds) {
    std::vector<ToWindow> got;
    // One deadline for all the messages together, not one for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < count) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Past the deadline the limit is zero, which still collects messages that are already
        // queued.
        std::optional<ToWindow> m = next(left > 0 ? left : 0);
        if (!m) {
            // Marks the test as failed but returns what has come, so the caller can still compare
            // and print it.
            ADD_FAILURE() << "expected " << count << " messages, got " << got.size() << ": " << describe(got);
            break;
        }
        got.push_back(*m);
    }
    return got;
}

bool WorkerRun::ends(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Joining here makes the destructor return early. On a timeout the thread is left alone for
    // the destructor to end.
    if (done_ && thread_.joinable()) thread_.join();
    return done_;
}

std::vector<ToWindow> WorkerRun::rest() {
    std::vector<ToWindow> got;
    while (auto m = fromWorker.tryTake()) got.push_back(*m);
    return got;
}

bool eventually(const std::function<bool()>& predicate, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        // Asks once more after the deadline, so a condition that came true during the last pause
        // still counts.
        if (std::chrono::steady_clock::now() > deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The messages of one scripted patcher from making to release, then the one that hides the
// progress display.
std::vector<ToWindow> patchRun(int n) {
    return {patcherNote("made", n), patcherNote("ran", n), patcherNote("released", n), ProgressUpdate::hide()};
}

}  // namespace pkv::test
