// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

// What the end-to-end test drives: the sandbox, a private X server, the real launcher in it, and
// xdotool at the window's fixed widget positions. Every wait is bounded.
namespace pkv::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Where the pieces are; compiled in by the build.
struct Paths {
    std::string launcher;
    std::string sandbox;
    std::string stateDir;  // the sandbox's: the launcher of this build trusts its ca.pem
    std::string resources;
    std::string artifacts;  // screenshots and logs of failed runs
};
const Paths& paths();

// The pieces of the launcher that the end-to-end run needs; empty when it has them all.
std::vector<std::string> missingLauncherPieces(const std::string& launcherPath);

// A child process, stopped (SIGTERM, then SIGKILL) when the object goes.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& outputFile);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    bool running();
    // Waits for the end; the exit status as waitpid gives it, or nothing after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end (at most 30 s) and gives its standard output.
std::string capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// One run of the launcher against the sandbox, in a fresh installation directory.
class Session {
public:
    Session();
    ~Session();

    void startSandbox(const std::vector<std::string>& extraArgs = {});
    Json sandboxState();
    void control(const std::string& pathAndQuery);
    void startLauncher();
    bool launcherRunning() { return launcher_.running(); }

    // Types into the login boxes and presses go; remember-me is clicked only when it must change.
    void login(const std::string& user, const std::string& password, bool rememberMe);
    void pressGo();
    // Keys into whatever has the focus in the launcher's window, as a player types without the mouse.
    void type(const std::string& text);
    void key(const std::string& keyName);
    // Waits for a window with this exact title, moves the pointer onto it, types `text` and Enter.
    bool answerDialog(const std::string& title, const std::string& text, std::chrono::milliseconds limit = 30s);
    bool windowVisible(const std::string& title);

    std::string runLog() const;
    bool waitForLog(const std::string& text, int occurrences, std::chrono::milliseconds limit);
    std::string engineLog() const;
    // Waits until the demo engine has ended `games` times in total and the window is back.
    bool waitForGames(int games, std::chrono::milliseconds limit);
    std::string usersFile() const;  // the saved-login store, unpacked
    std::string sandboxOutput() const;

    // Every file of the published manifest for this platform has its digest on disk.
    std::vector<std::string> filesNotMatchingManifest();
    void screenshot(const std::string& name);
    const std::string& install() const { return install_.path(); }

private:
    std::map<std::string, std::string> xEnv() const;
    void xdo(const std::vector<std::string>& args);
    void click(int x, int y);
    // Gives the input for one login attempt until the attempt starts (its patcher is made).
    void givenAndTaken(const std::function<void()>& give);
    std::string window(const std::string& title);

    test::TempDir install_;
    test::TempDir home_;
    std::string display_;
    Process xvfb_;
    Process sandbox_;
    Process launcher_;
    std::string launcherWindow_;
    bool rememberTicked_ = false;
};

}  // namespace pkv::e2e
