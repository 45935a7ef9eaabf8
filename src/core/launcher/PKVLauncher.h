// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fsm/FSM.h"
#include "http/Http.h"
#include "json/JsonText.h"
#include "launcher/LauncherState.h"
#include "launcher/WindowReports.h"
#include "logging/Logger.h"
#include "messages/MessageQueue.h"
#include "patcher/PatchRun.h"

namespace pkv {

class Platform;
class LoginStore;
class ProcessStarter;

// The parts of the world the worker talks to. Each one left empty is the real part.
struct LauncherSeams {
    using Fetch = std::function<http::FetchResult(const std::string& url, const http::FetchOptions& options)>;
    using Post = std::function<http::PostResult(const std::string& host, int port, const std::string& path,
                                                const http::Headers& headers, const std::string& body,
                                                const http::PostOptions& options)>;

    Fetch fetch;                          // the launcher-version information
    Post post;                            // the account service
    const Platform* platform = nullptr;   // OS name, sleeps and clock
    ProcessStarter* processes = nullptr;  // the game's start
    LoginStore* store = nullptr;          // the saved logins
    PatcherFactory patcherFactory;        // the Patch state's patcher
    // How long the version check may take before the status line says that it is waiting for it.
    std::chrono::milliseconds slowVersionCheck{1000};
};

// Time-outs of the launcher's own HTTP exchanges.
http::FetchOptions launcherInfoFetchOptions();
http::PostOptions accountServicePostOptions();

// The launcher worker: a state machine that runs a whole launcher run on the worker thread, from the
// version check through credentials, patching and login to the game's launch and supervision. It
// reads the player's input from `input` and writes messages for the window to `output`.
//
// What it takes from `input`: credentials at the wait for them, a two-step answer at the two-step wait,
// a retry answer after a crash; any other kind at the first two ends the flow as a failure. The
// credentials stay in `credentials` for the whole login attempt; the states read them there.
class PKVLauncher : public FSM<LauncherState, LauncherStateArguments> {
public:
    PKVLauncher(InputQueue& input, MessageQueue& output, LauncherSeams seams = {});
    ~PKVLauncher() override;

    // Clears the status line and runs the flow from the version check; returns when the flow ends.
    // Failures before the first Patch state pass out of here.
    void start();
    void sendOutput(ToWindow message);

    void enterOff() override;

protected:
    void enterState(LauncherState entered, const LauncherStateArguments& arguments) override;
    void exitState(LauncherState left) override;

private:
    void enterCheckForUpdates();
    void enterGetCredentials();
    void enterPatch();
    void exitPatch();
    void enterSubmitCredentials();
    void enterRememberMeLogin();
    void enterLoginResponse();
    void enterGetTFACode();
    void enterSubmitTFACode();
    void enterDelayed(std::int64_t timeDelay);
    void enterCheckQueue();
    void enterLaunchGame();

    void patchFailed(std::exception_ptr failure);
    // Posts one request to the account service, on a connection made for it alone, and keeps the answer.
    void sendRequest(const std::string& form, const http::Headers& headers);
    std::optional<json::Json> parseWebServerResponse();
    // Shows the answer's banner (ERR_InvalidLogin when it has none) as an error and drops the login
    // attempt; the caller then asks for credentials again.
    void rejectLogin(const json::Json& answer);
    const Platform& os() const;

    // Fields of the flow, in the order the constructor sets them.
    Logger log;
    InputQueue& input;
    MessageQueue& output;
    // What the patch runs report, as window messages; declared before `patcher`, which uses it.
    WindowReports reports{output};
    std::optional<std::string> version;
    // The account service's answer to the last request, kept until the state that reads it takes it.
    std::optional<http::PostResult> pendingAnswer;
    std::optional<std::string> gameserver;
    std::optional<std::string> cookie;
    std::optional<std::string> authToken;
    std::optional<std::string> authBanner;
    std::optional<std::string> appToken;
    std::optional<std::string> queueToken;
    std::unique_ptr<PatchRun> patcher;
    // The engine's digest in the manifest of the last successful patch run, checked again at its start.
    std::optional<std::string> engineDigest;
    std::optional<Credentials> credentials;
    bool dontClearMessage = false;
    // After a crash and a Yes to another try, the next patch run reads every file, as a repair should.
    bool verifyEveryFile = false;

    // The password and cookie logins' headers, built once.
    const http::Headers HEADERS;

    // What the run asks of the world: the seams given, with the defaults filled in.
    LauncherSeams seams;
    LoginStore& store;
    ProcessStarter& processes;
};

}  // namespace pkv
