// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/PKVLauncher.h"
#include "platform/GameProcess.h"
#include "platform/Platform.h"
#include "savedlogins/LoginStore.h"
#include "support/ExpectedMessages.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"

namespace pkv::test {

// The worker's prompt for credentials, its status after each run of the flow.
inline const std::string kPrompt = "Please enter your username and password.";

// Settings of a test run: the game's base directory, the account service and the launcher-version
// information on the given hosts ("127.0.0.1:port"), and an extra CA to trust.
void installLauncherSettings(const std::string& baseDir, const std::string& webHost, const std::string& downloadHost,
                             const std::string& caFile = "");

// A saved-login store in memory that records the calls the worker makes.
class FakeStore : public LoginStore {
public:
    SavedLogins get_saved_logins() override;
    std::optional<std::string> get_cookie_for_login(const std::string& username) override;
    bool save_login(const std::string& username, const std::string& cookie) override;
    bool remove_login(const std::string& username) override;
    void select_login(const std::string& username) override;

    void put(const std::string& username, const std::string& cookie);
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    SavedLogins logins_;
    std::vector<std::string> calls_;
};

struct SentRequest {
    std::string host;
    int port = 0;
    std::string path;
    http::Headers headers;
    std::string body;
};

// The account service as a script of answers; records what it was sent and how deep the worker's
// stack was at each request.
class FakeService {
public:
    std::deque<std::function<http::PostResult()>> answers;
    std::vector<SentRequest> sent;
    std::uintptr_t shallowest = UINTPTR_MAX;
    std::uintptr_t deepest = 0;

    void answer(const std::string& json, long statusCode = 200);
    void fail(const std::string& why);
    LauncherSeams::Post seam();
};

// Patchers that do nothing but note their life on the output queue, so the test sees it in order
// with the worker's messages: status lines "patcher made n", "patcher ran n", "patcher released n".
struct PatcherScript {
    std::atomic<int> made{0};
    std::function<void(int n)> onRun;            // may throw to fail the n-th run
    std::map<std::string, std::string> digests;  // what manifestDigest answers, by file name
    // How each patcher made was asked to learn the files' digests, in order.
    std::vector<DigestCheck> checks() const {
        std::lock_guard lock(mutex);
        return checksMade;
    }
    mutable std::mutex mutex;
    std::vector<DigestCheck> checksMade;
};
PatcherFactory scriptedPatchers(std::shared_ptr<PatcherScript> script);
ToWindow patcherNote(const std::string& what, int n);
// The messages of the n-th patch run when it succeeds: the patcher's notes and the hidden progress bar.
std::vector<ToWindow> patchRun(int n);

// Sleeps that cost no time, recorded in order; the clock moves by what was asked.
class TestPlatform : public FakePlatform {
public:
    TestPlatform();
    // Each sleep really waits this long (0: not at all), so a real game can end meanwhile.
    double realSleep = 0;
    void sleepSeconds(double seconds) const override;
    std::vector<double> sleeps() const;

private:
    mutable std::mutex sleepMutex_;
    mutable std::vector<double> sleeps_;
};

// A game that ends with `code` at its `endsAtTest`-th exit test.
struct FakeGameScript {
    std::int64_t code = 0;
    int endsAtTest = 1;
    bool testFails = false;  // that exit test throws instead
};

// Starts nothing: records what the worker asked of the OS.
class FakeStarter : public ProcessStarter {
public:
    Environment environment{{"PATH", "/usr/bin"}};
    std::deque<FakeGameScript> games;
    bool terminal = false;
    std::function<void()> onStart;  // may throw

    Environment currentEnvironment() const override { return environment; }
    void changeDirectory(const std::string& path) override;
    void addOwnerExecute(const std::string& path) override;
    bool outputIsTerminal() const override { return terminal; }
    std::unique_ptr<GameProcess> start(const GameStart& spec) override;

    std::vector<GameStart> started() const;
    std::vector<std::string> calls() const;
    int exitTests() const { return tests_->load(); }

private:
    mutable std::mutex mutex_;
    std::vector<GameStart> started_;
    std::vector<std::string> calls_;
    std::shared_ptr<std::atomic<int>> tests_ = std::make_shared<std::atomic<int>>(0);
};

// The real worker on a thread of its own, fed and read through its two queues.
class WorkerRun {
public:
    WorkerRun() = default;
    ~WorkerRun();
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    InputQueue toWorker;
    MessageQueue fromWorker;
    // The status of a slow version check is one test's (it sets the mark to zero); elsewhere a loaded
    // machine must not add it to the messages a test expects.
    LauncherSeams seams = [] {
        LauncherSeams s;
        s.slowVersionCheck = std::chrono::hours(1);
        return s;
    }();

    // Runs the flow under the worker thread's top-level handler, as the launcher does.
    void start();
    void send(const ToWorker& value) { toWorker.put(value); }
    void sendCredentials(const std::string& user, const std::string& password, bool rememberMe);
    // The next message, waiting at most `seconds`; none when none came.
    std::optional<ToWindow> next(double seconds = 60);
    // Takes `count` messages (failing the test on a shortfall).
    std::vector<ToWindow> take(std::size_t count, double seconds = 60);
    // Whether the flow has ended within `seconds`.
    bool ends(double seconds = 60);
    // Every message still queued, without waiting.
    std::vector<ToWindow> rest();

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// Polls until the predicate holds or `seconds` have passed; gives its last value.
bool eventually(const std::function<bool()>& predicate, double seconds = 30);

}  // namespace pkv::test
