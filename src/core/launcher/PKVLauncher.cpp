// SPDX-License-Identifier: Apache-2.0
#include "launcher/PKVLauncher.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <future>
#include <limits>
#include <vector>

#include "errors/Error.h"
#include "launcher/AccountAnswer.h"
#include "launcher/GameSession.h"
#include "launcher/LauncherVersion.h"
#include "launcher/LoginForm.h"
#include "launcher/PatcherSetup.h"
#include "messages/Texts.h"
#include "patcher/PatcherErrors.h"
#include "platform/FileSystem.h"
#include "platform/GameProcess.h"
#include "platform/Memory.h"
#include "platform/Platform.h"
#include "savedlogins/LoginStore.h"
#include "settings/Settings.h"

namespace pkv {

using json::member;
namespace {

// The game ends with this code when the account service refused its saved login: the login is
// forgotten and the player asked to log in again.
constexpr std::int64_t kGameExitLoginAgain = 19;
// Pause after a game that ended with 0 or kGameExitLoginAgain, before the flow returns to the
// credentials.
constexpr double kAfterGameSeconds = 1.5;
// Lower bound of one turn in the login queue. An announced wait of 0 still sleeps a second, so
// Delayed and CheckQueue cannot go round without a pause.
constexpr double kShortestQueueWaitSeconds = 1;
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// What the player can mend before trying again, in the player's words: no connection to any of the game's
// servers, too little space, a full disk, a folder the launcher may not write. No value for other failures
// (the status page may tell more).
std::optional<std::string> playerSideProblem(std::exception_ptr failure) {
    // The failure is rethrown here only to sort it by type. The last handler catches whatever the
    // others do not, so an unknown failure becomes "no value" instead of a second exception inside
    // patchFailed.
    try {
        std::rethrow_exception(failure);
    } catch (const NoServerReachedError&) {
        return std::string(texts::NoServerReachedForUpdate);
    } catch (const NotEnoughSpaceForUpdateError& e) {
        return texts::fill(texts::NotEnoughSpaceOnDisk,
                           {std::to_string(e.needMiB()), e.disk(), std::to_string(e.freeMiB())});
    } catch (const NotEnoughSpaceError& e) {
        return texts::fill(texts::NotEnoughSpaceForUpdate,
                           {e.path(), std::to_string(e.needMiB()), std::to_string(e.freeMiB())});
    } catch (const FileSystemError& e) {
        // The failed path can be a file or a folder while the texts name a folder, so anything
        // that is not an existing directory is replaced by its parent.
        const std::string folder = isDirectory(e.path()) ? e.path() : parentDirectory(e.path());
        switch (e.errorNumber()) {
            case ENOSPC:
#ifdef EDQUOT
            // Not every platform defines EDQUOT. Where it exists, a used-up quota is told to the
            // player as a full disk.
            case EDQUOT:
#endif
                return texts::fill(texts::DiskFullDuringUpdate, folder);
            case EACCES:
            case EPERM:
            case EROFS: return texts::fill(texts::FolderNotWritableForUpdate, folder);
            default: return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// The stall limit alone would let a server that trickles bytes hold up the start, so the whole
// exchange is also capped at 30 seconds. Clearing the headers drops any that the options start out
// with.
http::FetchOptions launcherInfoFetchOptions() {
    http::FetchOptions options;
    options.tls.extraCaFile = settings().ExtraCaFile;
    options.followRedirects = true;
    options.connectTimeoutSeconds = 10;
    options.stallTimeoutSeconds = 15;
    options.totalTimeoutSeconds = 30;
    options.headers.clear();
    return options;
}

// Only the connect and stall limits are set here; every other option keeps the default of its
// type.
http::PostOptions accountServicePostOptions() {
    http::PostOptions options;
    options.tls.extraCaFile = settings().ExtraCaFile;
    options.connectTimeoutSeconds = 20;
    options.stallTimeoutSeconds = 30;
    return options;
}

// The initializers for the store and the process starter read the member `seams`, not the
// parameter, which has been moved from by then. This relies on `seams` being declared before both
// of them in the class.
PKVLauncher::PKVLauncher(InputQueue& in, MessageQueue& out, LauncherSeams given)
    : log("PKVLauncher"),
      input(in),
      output(out),
      version(settings().Version),
      HEADERS{{"Content-type", kFormContentType}, {"User-Agent", settings().UserAgent}},
      seams(std::move(given)),
      store(seams.store ? *seams.store : loginStore()),
      processes(seams.processes ? *seams.processes : processStarter()) {
    // Calling an empty std::function throws, so the three callable seams are filled here, before
    // any state can use them.
    if (!seams.fetch)
        seams.fetch = [](const std::string& url, const http::FetchOptions& o) { return http::fetch(url, o); };
    if (!seams.post) seams.post = http::postOnNewConnection;
    if (!seams.patcherFactory) seams.patcherFactory = defaultPatcherFactory();

    // A run changes state without end (logins, games, a long queue): run the chain as a loop so the
    // worker's stack stays flat.
    setIterative(true);
    using S = LauncherState;
    // The states each state may lead to. The usual path is CheckForUpdates, GetCredentials, Patch,
    // SubmitCredentials, then LoginResponse or RememberMeLogin, then LaunchGame. Two loops return
    // to LoginResponse: GetTFACode with SubmitTFACode, and Delayed with CheckQueue. The states
    // from Patch on all list GetCredentials, because patchFailed asks for it whichever of them
    // failed. A new request() in an enter method needs its target in the matching row.
    transitions = Transitions{
        {S::Off, {S::Off, S::CheckForUpdates, S::LaunchGame}},
        {S::CheckForUpdates, {S::GetCredentials, S::Off}},
        {S::GetCredentials, {S::Patch, S::Off}},
        {S::SubmitCredentials, {S::LoginResponse, S::RememberMeLogin, S::GetCredentials, S::Off}},
        {S::LoginResponse, {S::GetCredentials, S::GetTFACode, S::Delayed, S::LaunchGame, S::Off}},
        {S::RememberMeLogin, {S::LaunchGame, S::GetCredentials, S::Off}},
        {S::GetTFACode, {S::SubmitTFACode, S::GetCredentials, S::Off}},
        {S::SubmitTFACode, {S::LoginResponse, S::GetCredentials, S::Off}},
        {S::Delayed, {S::CheckQueue, S::GetCredentials, S::Off}},
        {S::CheckQueue, {S::LoginResponse, S::GetCredentials, S::Off}},
        {S::Patch, {S::SubmitCredentials, S::GetCredentials, S::Off}},
        {S::LaunchGame, {S::GetCredentials, S::Off}},
    };
}

// Only Delayed takes something from the arguments; the other states read what they need from the
// fields. There is no default label, so a compiler can warn about a state that is added to the
// enum but not handled here.
void PKVLauncher::enterState(LauncherState entered, const LauncherStateArguments& arguments) {
    switch (entered) {
        case LauncherState::Off: enterOff(); return;
        case LauncherState::CheckForUpdates: enterCheckForUpdates(); return;
        case LauncherState::GetCredentials: enterGetCredentials(); return;
        case LauncherState::SubmitCredentials: enterSubmitCredentials(); return;
        case LauncherState::LoginResponse: enterLoginResponse(); return;
        case LauncherState::RememberMeLogin: enterRememberMeLogin(); return;
        case LauncherState::GetTFACode: enterGetTFACode(); return;
        case LauncherState::SubmitTFACode: enterSubmitTFACode(); return;
        case LauncherState::Delayed: enterDelayed(arguments.queueWaitSeconds); return;
        case LauncherState::CheckQueue: enterCheckQueue(); return;
        case LauncherState::Patch: enterPatch(); return;
        case LauncherState::LaunchGame: enterLaunchGame(); return;
    }
}

// Patch is the one state with something to clean up. The others are spelled out so that a compiler
// can point out a new state here too.
void PKVLauncher::exitState(LauncherState left) {
    switch (left) {
        case LauncherState::Patch: exitPatch(); return;
        case LauncherState::Off:
        case LauncherState::CheckForUpdates:
        case LauncherState::GetCredentials:
        case LauncherState::SubmitCredentials:
        case LauncherState::LoginResponse:
        case LauncherState::RememberMeLogin:
        case LauncherState::GetTFACode:
        case LauncherState::SubmitTFACode:
        case LauncherState::Delayed:
        case LauncherState::CheckQueue:
        case LauncherState::LaunchGame: return;
    }
}

PKVLauncher::~PKVLauncher() {
    // A failed patch run leaves its patcher behind; its HTTP client and temporary directory still go.
    if (auto held = std::move(patcher)) {
        // An exception that leaves a destructor ends the process, so a failing release() is
        // swallowed.
        try {
            held->release();
        } catch (...) {
        }
    }
}

const Platform& PKVLauncher::os() const { return seams.platform ? *seams.platform : platform(); }

void PKVLauncher::start() {
    sendOutput(StatusLine{""});
    request(LauncherState::CheckForUpdates);
}

void PKVLauncher::sendOutput(ToWindow message) { output.put(std::move(message)); }

// The flow can arrive here with an answer still held, as when its body was unreadable, so it is
// dropped before the window is told to close.
void PKVLauncher::enterOff() {
    pendingAnswer.reset();
    sendOutput(ExitWindow{});
}

// The check is skipped on Windows and when no own version is set. A failed check does not stop the
// player: the flow goes on to the credentials with a message. Only a newer published version leads
// to Off.
void PKVLauncher::enterCheckForUpdates() {
    if (version && !os().isWindows()) {
        const std::string& url = settings().launcherInfoUrl(os().osName());
        std::optional<http::FetchResult> fetched;
        // The fetch runs on a thread of its own so that this one can measure how long it takes.
        // The lambda refers to locals of this method; they outlive it, because get() waits for its
        // end, and so does the destructor of a future made by std::async.
        auto fetching = std::async(std::launch::async, [&] { return seams.fetch(url, launcherInfoFetchOptions()); });
        // A player who presses Go while a slow check runs must see what the launcher waits for.
        if (fetching.wait_for(seams.slowVersionCheck) != std::future_status::ready) {
            sendOutput(StatusLine{texts::CheckingLauncherVersion});
        }
        // get() rethrows what the fetch threw. A NetworkError leaves `fetched` empty and is
        // handled below like a bad status; other exceptions pass on to the caller of start().
        try {
            fetched = fetching.get();
        } catch (const NetworkError&) {
        }
        if (!fetched || fetched->status < 200 || fetched->status > 299) {
            sendOutput(StatusLine{texts::UnableToCheckForUpdates});
            // Without this, enterGetCredentials would replace the message with its prompt at once.
            dontClearMessage = true;
            request(LauncherState::GetCredentials);
            return;
        }

        std::optional<LauncherUpdate> update;
        try {
            // A body that could not be read is treated like one that is not JSON. A plain Error
            // from readLauncherUpdate, for JSON of another form, is not caught here and ends the
            // flow.
            if (fetched->bodyError) throw json::JsonError("Launcher-version body unreadable: " + *fetched->bodyError);
            update = readLauncherUpdate(fetched->body, *version, settings().DefaultDownloadLocation, url);
        } catch (const json::JsonError&) {
            sendOutput(ErrorNotice{texts::jsonParseError()});
            request(LauncherState::GetCredentials);
            return;
        }
        if (update) {
            sendOutput(VersionUpdate{update->published, update->notes, update->page});
            request(LauncherState::Off);
            return;
        }
    }
    request(LauncherState::GetCredentials);
}

// Waits for the player only when no login attempt is held. One is still held after a crash and a
// Yes to another try, and then the flow goes straight on to Patch with the same credentials. Any
// path that wants new input must therefore reset `credentials` before it requests this state.
void PKVLauncher::enterGetCredentials() {
    // The flag holds for one entry only: it spares the message of the state before, and the next
    // entry shows the prompt again.
    if (dontClearMessage) {
        dontClearMessage = false;
    } else {
        sendOutput(StatusLine{texts::PromptForCredentials});
    }
    if (!credentials) {
        ToWorker value = input.take();
        const auto* given = std::get_if<Credentials>(&value);
        if (!given) throw Error("Expected a credentials record from the window, got " + kindOf(value));
        credentials = *given;
    }
    request(LauncherState::Patch);
}

void PKVLauncher::enterPatch() {
    try {
        patcher = seams.patcherFactory(reports, verifyEveryFile ? DigestCheck::ReadEveryFile : DigestCheck::UseRecords);
        patcher->run();
        // Cleared only once run() has succeeded. If a run that reads every file fails, the next
        // attempt reads every file again.
        verifyEveryFile = false;
        // Must be read before this state is left, since exitPatch takes the patcher away.
        // enterLaunchGame hands the digest to the game session.
        engineDigest = patcher->manifestDigest(engineFileName(os().osName(), settings().getPlatform(os())));
    } catch (...) {
        patchFailed(std::current_exception());
        // patchFailed has already requested the next state, so the request below must not be made
        // as well.
        return;
    }
    // Everything from here on, down to the next Patch state, fails into this state's handler.
    requestGuarded(LauncherState::SubmitCredentials, {}, [this](std::exception_ptr failure) { patchFailed(failure); });
}

// Runs after good and failed patch runs alike. The patcher is moved out of the field first, so
// that if release() throws, the destructor does not release it a second time. It is null when the
// factory itself failed.
void PKVLauncher::exitPatch() {
    if (auto held = std::move(patcher)) held->release();
    // The run's buffers, pools and threads are gone with it; the launcher now waits, or hides while the
    // game runs, and needs little.
    const auto before = residentBytes();
    releaseFreeMemory();
    const auto after = residentBytes();
    // Either reading can be missing, and then nothing is logged. The shift by 20 turns bytes into
    // whole MiB: 157286400 becomes 150.
    if (before && after) {
        log.info("Memory after the patch run: " + std::to_string(*before >> 20) + " MiB resident, " +
                 std::to_string(*after >> 20) + " MiB once its free memory was returned");
    }
    sendOutput(ProgressUpdate::hide());
}

// Besides failures of the patch run, this receives those of the later states through
// requestGuarded, such as an unexpected message from the window or an answer that is not an
// object. What the player cannot mend gets the general text.
void PKVLauncher::patchFailed(std::exception_ptr failure) {
    log.error("Exception occurred during patching", failure);
    // No dead end: the status says what failed, the controls come back, and Go starts a new attempt with
    // a new Patch state, as after a rejected login. Leaving this state hides the progress bar.
    // (The window clears the status line when it enables the controls, so the status comes after.)
    sendOutput(EnableControls{});
    sendOutput(StatusLine{playerSideProblem(failure).value_or(texts::GUI_UpdateCheckFailed())});
    // With the attempt dropped, enterGetCredentials waits for Go; otherwise it would start the
    // same attempt again at once. The flag below keeps the failure text on the status line during
    // that wait.
    credentials.reset();
    dontClearMessage = true;
    request(LauncherState::GetCredentials);
}

void PKVLauncher::sendRequest(const std::string& form, const http::Headers& headers) {
    const HostPort& service = settings().SSLConnection;
    // The old answer goes first: if the post throws, no earlier answer is left that could be read
    // as the reply to this request.
    pendingAnswer.reset();
    pendingAnswer = seams.post(service.host, service.port, settings().LoginPostLocation, headers, form,
                               accountServicePostOptions());
}

void PKVLauncher::enterSubmitCredentials() {
    if (!credentials) throw Error("SubmitCredentials without a login attempt");
    const auto& [username, password, rememberMe] = *credentials;
    sendOutput(StatusLine{texts::GUI_Authing});
    // A password equal to the cookie saved for this user name means a saved login. The cookie is
    // then sent alone, without user name or "persistent"; any other password goes out as a full
    // login.
    std::optional<std::string> saved = store.get_cookie_for_login(username);
    bool cookieLogin = saved && *saved == password;
    std::string form =
        cookieLogin
            ? encodeForm({{"cookie", password}})
            : encodeForm(
                  {{"username", username}, {"password", password}, {"persistent", rememberMe ? "true" : "false"}});
    sendRequest(form, HEADERS);
    // The two kinds of login have separate readers, because only the full login takes a new cookie
    // from the answer.
    request(cookieLogin ? LauncherState::RememberMeLogin : LauncherState::LoginResponse);
}

// Gives the answer as a JSON object and clears `pendingAnswer`. With no value, the notice has been
// shown and the next state requested, so the caller has only to return. A service that is down or
// an error status leads back to the credentials; an unreadable body ends the flow.
std::optional<json::Json> PKVLauncher::parseWebServerResponse() {
    if (!pendingAnswer) throw Error("No answer from the account service to read");
    AccountAnswer answer = readAccountAnswer(*pendingAnswer, settings().SSLConnection.host);
    switch (answer.kind) {
        case AccountAnswer::Kind::ServiceDown:
            sendOutput(ErrorNotice{texts::accountServerDown()});
            credentials.reset();
            request(LauncherState::GetCredentials);
            return std::nullopt;
        case AccountAnswer::Kind::ErrorStatus:
            sendOutput(ErrorNotice{texts::non200Response(answer.status)});
            credentials.reset();
            request(LauncherState::GetCredentials);
            return std::nullopt;
        case AccountAnswer::Kind::Unreadable:
            sendOutput(ErrorNotice{texts::jsonParseError()});
            request(LauncherState::Off);
            return std::nullopt;
        case AccountAnswer::Kind::Parsed: break;
    }
    pendingAnswer.reset();
    if (!answer.value.is_object()) throw Error("The account service's answer is not a JSON object");
    // A member of a local object is not moved by a plain return, so without std::move the JSON
    // value would be copied.
    return std::move(answer.value);
}

void PKVLauncher::rejectLogin(const json::Json& answer) {
    sendOutput(ErrorNotice{shownAnswerText(answer, "banner", texts::ERR_InvalidLogin)});
    credentials.reset();
}

void PKVLauncher::enterRememberMeLogin() {
    auto answer = parseWebServerResponse();
    if (!answer) return;
    const json::Json* success = member(*answer, "success");
    // Only the text "true" counts. A JSON boolean true is not a string and is treated as a
    // rejection.
    bool accepted = success && success->is_string() && success->get<std::string>() == "true";
    const json::Json* server = member(*answer, "gameserver");
    // An accepted login without a server to play on is no use to the game, so a missing member or
    // the text "no-server" is handled as a rejection.
    bool noServer = !server || (server->is_string() && server->get<std::string>() == "no-server");
    if (!accepted || noServer) {
        rejectLogin(*answer);
        request(LauncherState::GetCredentials);
        return;
    }
    // The password of this attempt was the saved cookie, so it serves as the session's cookie.
    cookie = credentials->password;
    gameserver = answerText(*answer, "gameserver", "no-server");
    request(LauncherState::LaunchGame);
}

void PKVLauncher::enterLoginResponse() {
    auto answer = parseWebServerResponse();
    if (!answer) return;
    const json::Json* successMember = member(*answer, "success");
    // A missing "success" counts as "false". One that is not a string gives no value, which equals
    // none of the texts below and falls to the last branch; that branch rejects the login too but
    // does not clear the password field.
    std::optional<std::string> success = "false";
    if (successMember)
        success = successMember->is_string() ? std::optional(successMember->get<std::string>()) : std::nullopt;

    if (success == "true") {
        cookie = answerText(*answer, "cookie", "NoCookieGiven");
        gameserver = answerText(*answer, "gameserver", "NoServerGiven");
        request(LauncherState::LaunchGame);
    } else if (success == "false") {
        rejectLogin(*answer);
        sendOutput(ClearPassword{});
        request(LauncherState::GetCredentials);
    } else if (success == "partial") {
        authToken = answerToken(*answer, "responseToken");
        authBanner = shownAnswerText(*answer, "banner", "");
        request(LauncherState::GetTFACode);
    } else if (success == "delayed") {
        std::int64_t seconds = queueWait(*answer);
        sendOutput(StatusLine{texts::fill(texts::GUI_Queue, static_cast<long long>(seconds))});
        queueToken = answerToken(*answer, "queueToken");
        request(LauncherState::Delayed, {.queueWaitSeconds = seconds});
    } else {
        // An outcome the service is not known to give: the attempt fails like a rejection, so the
        // player gets the controls back instead of a window stuck greyed out.
        rejectLogin(*answer);
        request(LauncherState::GetCredentials);
    }
}

// Shows the banner and blocks until the window replies. An answer without a code means no second
// step: the attempt is dropped and the player is asked for credentials again. The token must have
// been set by LoginResponse; without it the flow ends.
void PKVLauncher::enterGetTFACode() {
    if (!authToken) {
        sendOutput(ErrorNotice{texts::tfaWithoutToken()});
        request(LauncherState::Off);
        return;
    }
    sendOutput(StatusLine{""});
    sendOutput(TfaRequest{authBanner.value_or("")});
    ToWorker reply = input.take();
    const auto* answer = std::get_if<TfaAnswer>(&reply);
    if (!answer) throw Error("Expected a two-step code from the window, got " + kindOf(reply));
    if (!answer->code) {
        appToken.reset();
        credentials.reset();
        request(LauncherState::GetCredentials);
        return;
    }
    appToken = *answer->code;
    request(LauncherState::SubmitTFACode);
}

// The answer is read by LoginResponse, like that of the first step, so the service can accept,
// reject or ask for another code. This request carries only the content type, not the user agent
// of HEADERS.
void PKVLauncher::enterSubmitTFACode() {
    sendOutput(StatusLine{texts::GUI_Authing});
    sendRequest(encodeForm({{"appToken", appToken.value_or("")}, {"authToken", authToken.value_or("")}}),
                {{"Content-type", kFormContentType}});
    request(LauncherState::LoginResponse);
}

void PKVLauncher::enterDelayed(std::int64_t timeDelay) {
    if (!queueToken) {
        sendOutput(ErrorNotice{texts::delayWithoutToken()});
        request(LauncherState::Off);
        return;
    }
    // A wait of 30 sleeps 30 seconds, while 0 or a negative one sleeps 1. The cast gives std::max
    // two arguments of the same type.
    os().sleepSeconds(std::max(static_cast<double>(timeDelay), kShortestQueueWaitSeconds));
    request(LauncherState::CheckQueue);
}

// The token is present, because Delayed is the only state that leads here and it checks for it. As
// long as the service answers "delayed", LoginResponse stores the token from that answer and the
// loop goes round again.
void PKVLauncher::enterCheckQueue() {
    sendRequest(encodeForm({{"queueToken", *queueToken}}), {{"Content-type", kFormContentType}});
    request(LauncherState::LoginResponse);
}

void PKVLauncher::enterLaunchGame() {
    if (!credentials || !cookie || !gameserver) throw Error("LaunchGame without a successful login");
    const Credentials attempt = *credentials;
    if (attempt.rememberMe) {
        // Saved before the game starts, so the login is kept even if the game crashes. What is
        // stored is the cookie, not the typed password; the window is given the same cookie, so
        // that a later attempt with it is recognized as a saved login.
        store.save_login(attempt.username, *cookie);
        sendOutput(SavedUser{attempt.username, *cookie});
    }

    GameSession session(processes, os(), output);
    // The exit code decides what follows: 0 and kGameExitLoginAgain lead back to the credentials,
    // and any other value asks the player whether to try again.
    const std::int64_t exitCode = session.play({*cookie, *gameserver, attempt.rememberMe}, engineDigest);

    if (exitCode == 0 || exitCode == kGameExitLoginAgain) {
        // Forgotten before the window comes back, so that the list it shows no longer holds the account.
        if (exitCode == kGameExitLoginAgain) store.remove_login(attempt.username);
        sendOutput(ShowWindow{});
        sendOutput(EnableControls{});
        // Keeps the status text sent below from being replaced by the prompt in
        // enterGetCredentials.
        dontClearMessage = true;
        if (exitCode == 0) {
            if (!attempt.rememberMe) sendOutput(ClearPassword{});
            sendOutput(StatusLine{texts::GUI_PlayAgain});
        } else {
            sendOutput(StatusLine{texts::fill(texts::GUI_LoginAgain, attempt.username)});
            sendOutput(ClearPassword{});
        }
        // The next game needs a fresh Go from the player, so the finished attempt must not be
        // taken up again.
        credentials.reset();
        os().sleepSeconds(kAfterGameSeconds);
        request(LauncherState::GetCredentials);
        return;
    }

    sendOutput(ShowWindow{});
    sendOutput(PlayRetry{exitCode});
    ToWorker answer = input.take();
    const auto* retry = std::get_if<RetryAnswer>(&answer);
    // Any message other than a RetryAnswer counts as No and ends the flow.
    bool again = retry && retry->again;
    verifyEveryFile = again;
    // On Yes `credentials` is left set on purpose: GetCredentials passes without waiting, Patch
    // reads every file, and the same login is sent again.
    request(again ? LauncherState::GetCredentials : LauncherState::Off);
}

}  // namespace pkv
