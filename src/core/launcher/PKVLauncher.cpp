#include "launcher/PKVLauncher.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "errors/Error.h"
#include "launcher/AccountAnswer.h"
#include "launcher/LoginForm.h"
#include "messages/Texts.h"
#include "platform/GameProcess.h"
#include "platform/Platform.h"
#include "savedlogins/LoginStore.h"
#include "settings/Settings.h"

namespace pkv {
namespace {

constexpr double kHideDelaySeconds = 0.25;
constexpr double kGameTestSeconds = 1.5;
constexpr double kAfterGameSeconds = 1.5;
constexpr double kShortestQueueWaitSeconds = 1;
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

Value codeValue(MessageCode code) { return Value{static_cast<std::int64_t>(code)}; }

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find(separator, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

std::string trimBlanks(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A decimal whole number as text: optional blanks around, an optional sign, at least one digit.
// Gives the sign and the digits without leading zeros, so numbers of any length compare.
struct WholeNumber {
    bool negative = false;
    std::string digits;
};

std::optional<WholeNumber> readWholeNumber(const std::string& text) {
    std::string t = trimBlanks(text);
    WholeNumber n;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) n.negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    }
    auto nonZero = t.find_first_not_of('0', i);
    n.digits = nonZero == std::string::npos ? "0" : t.substr(nonZero);
    if (n.digits == "0") n.negative = false;
    return n;
}

int compareWhole(const WholeNumber& a, const WholeNumber& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int magnitude = a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1)
                                                       : a.digits.compare(b.digits);
    magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
    return a.negative ? -magnitude : magnitude;
}

const json::Json* member(const json::Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool versionCmp(const std::string& published, const std::string& own) {
    auto p = splitAt(published, '.');
    auto o = splitAt(own, '.');
    if (p.size() != o.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        auto a = readWholeNumber(p[i]);
        auto b = readWholeNumber(o[i]);
        if (!a || !b) throw Error("Version part is not a whole number: " + (a ? o[i] : p[i]));
        int c = compareWhole(*a, *b);
        if (c != 0) return c > 0;
    }
    return false;
}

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

http::PostOptions accountServicePostOptions() {
    http::PostOptions options;
    options.tls.extraCaFile = settings().ExtraCaFile;
    options.connectTimeoutSeconds = 20;
    options.stallTimeoutSeconds = 30;
    return options;
}

PKVLauncher::PKVLauncher(MessageQueue& in, MessageQueue& out, LauncherSeams seams)
    : log("PKVLauncher"),
      input(in),
      output(out),
      version(settings().Version),
      HEADERS{{"Content-type", kFormContentType}, {"User-Agent", settings().UserAgent}},
      seams_(std::move(seams)),
      store_(seams_.store ? *seams_.store : loginStore()),
      processes_(seams_.processes ? *seams_.processes : processStarter()) {
    if (!seams_.fetch) seams_.fetch = [](const std::string& url, const http::FetchOptions& o) { return http::fetch(url, o); };
    if (!seams_.post) seams_.post = http::postOnNewConnection;
    if (!seams_.patcherFactory) seams_.patcherFactory = defaultPatcherFactory();

    // A run changes state without end (logins, games, a long queue): run the chain as a loop so the
    // worker's stack stays flat.
    setIterative(true);
    transitions = Transitions{
        {"Off", {"Off", "CheckForUpdates", "LaunchGame"}},
        {"CheckForUpdates", {"GetCredentials", "Off"}},
        {"GetCredentials", {"Patch", "Off"}},
        {"SubmitCredentials", {"LoginResponse", "RememberMeLogin", "Off"}},
        {"LoginResponse", {"GetCredentials", "GetTFACode", "Delayed", "LaunchGame", "Off"}},
        {"RememberMeLogin", {"LaunchGame", "GetCredentials", "Off"}},
        {"GetTFACode", {"SubmitTFACode", "GetCredentials", "Off"}},
        {"SubmitTFACode", {"LoginResponse", "Off"}},
        {"Delayed", {"CheckQueue", "Off"}},
        {"CheckQueue", {"LoginResponse", "Off"}},
        {"Patch", {"SubmitCredentials", "Off"}},
        {"LaunchGame", {"GetCredentials", "Off"}},
    };

    registerHandler("enterCheckForUpdates", [this](const Arguments&) { enterCheckForUpdates(); });
    registerHandler("enterGetCredentials", [this](const Arguments&) { enterGetCredentials(); });
    registerHandler("enterPatch", [this](const Arguments&) { enterPatch(); });
    registerExitHandler("exitPatch", [this] { exitPatch(); });
    registerHandler("enterSubmitCredentials", [this](const Arguments& a) {
        const std::string* username = a.size() > 0 ? asText(a[0]) : nullptr;
        const std::string* password = a.size() > 1 ? asText(a[1]) : nullptr;
        std::optional<bool> rememberMe = a.size() > 2 ? asFlag(a[2]) : std::nullopt;
        if (!username || !password || !rememberMe) throw Error("SubmitCredentials needs a credentials record");
        enterSubmitCredentials(*username, *password, *rememberMe);
    });
    registerHandler("enterRememberMeLogin", [this](const Arguments&) { enterRememberMeLogin(); });
    registerHandler("enterLoginResponse", [this](const Arguments&) { enterLoginResponse(); });
    registerHandler("enterGetTFACode", [this](const Arguments&) { enterGetTFACode(); });
    registerHandler("enterSubmitTFACode", [this](const Arguments&) { enterSubmitTFACode(); });
    registerHandler("enterDelayed", [this](const Arguments& a) {
        std::optional<std::int64_t> seconds = a.empty() ? std::nullopt : asInteger(a[0]);
        if (!seconds) throw Error("Delayed needs the wait in seconds");
        enterDelayed(*seconds);
    });
    registerHandler("enterCheckQueue", [this](const Arguments&) { enterCheckQueue(); });
    registerHandler("enterLaunchGame", [this](const Arguments&) { enterLaunchGame(); });
}

PKVLauncher::~PKVLauncher() {
    // A failed patch run leaves its patcher behind; its HTTP client and temporary directory still go.
    if (auto held = std::move(patcher)) {
        try {
            held->release();
        } catch (...) {
        }
    }
}

const Platform& PKVLauncher::os() const { return seams_.platform ? *seams_.platform : platform(); }

void PKVLauncher::start() {
    sendOutput(statusMessage(""));
    request("CheckForUpdates");
}

void PKVLauncher::sendOutput(const Message& message) { output.put(message); }

void PKVLauncher::enterOff() {
    connection.reset();
    sendOutput(LAUNCHER_EXIT);
}

// ---- Version check, credentials, patching ------------------------------------------------------------

void PKVLauncher::enterCheckForUpdates() {
    std::string osName = os().osName();
    if (version && osName != "win32") {
        const std::string& url = settings().launcherInfoUrl(osName);
        std::optional<http::FetchResult> fetched;
        try {
            fetched = seams_.fetch(url, launcherInfoFetchOptions());
        } catch (const TransportError&) {
        } catch (const TlsError&) {
        }
        if (!fetched || fetched->status < 200 || fetched->status > 299) {
            sendOutput(statusMessage(texts::UnableToCheckForUpdates));
            dontClearMessage = true;
            request("GetCredentials");
            return;
        }

        json::Json document;
        try {
            if (fetched->bodyError) throw json::JsonError("Launcher-version body unreadable: " + *fetched->bodyError);
            document = json::parseJsonBytes(fetched->body);
        } catch (const json::JsonError&) {
            sendOutput(errorMessage(texts::jsonParseError()));
            request("GetCredentials");
            return;
        }

        if (!document.is_array() || document.empty() || !document[0].is_object()) {
            throw Error("The launcher-version information is not an array of objects: " + url);
        }
        const json::Json& info = document[0];
        std::string published = "0.0.0";
        if (const json::Json* v = member(info, "version")) {
            if (!v->is_string()) throw Error("The published launcher version is not text: " + url);
            published = v->get<std::string>();
        }
        if (versionCmp(published, *version)) {
            Value notes = noValue();
            if (const json::Json* n = member(info, "rnotes"); n && !n->is_null()) {
                if (!n->is_string()) throw Error("The launcher's release notes are not text: " + url);
                notes = n->get<std::string>();
            }
            std::string page = settings().DefaultDownloadLocation;
            if (const json::Json* u = member(info, "update")) {
                if (!u->is_string()) throw Error("The launcher's download page is not text: " + url);
                page = u->get<std::string>();
            }
            sendOutput(Message{codeValue(LAUNCHER_VERSION_UPDATE), Value{published}, notes, Value{page}});
            request("Off");
            return;
        }
    }
    request("GetCredentials");
}

void PKVLauncher::enterGetCredentials() {
    if (dontClearMessage) {
        dontClearMessage = false;
    } else {
        sendOutput(statusMessage(texts::PromptForCredentials));
    }
    if (!credentials) {
        Message value = input.take();
        credentials = Credentials::fromMessage(value);
        if (!credentials) throw Error("Expected a credentials record from the window, got " + describeKind(value));
    }
    request("Patch");
}

void PKVLauncher::enterPatch() {
    try {
        patcher = seams_.patcherFactory(output);
        patcher->run();
    } catch (...) {
        patchFailed(std::current_exception());
        return;
    }
    const Credentials attempt = *credentials;
    // Everything from here on, down to the next Patch state, fails into this state's handler.
    requestGuarded("SubmitCredentials", {Value{attempt.username}, Value{attempt.password}, Value{attempt.rememberMe}},
                   [this](std::exception_ptr failure) { patchFailed(failure); });
}

void PKVLauncher::exitPatch() {
    if (auto held = std::move(patcher)) held->release();
    sendOutput(progressHideMessage());
}

void PKVLauncher::patchFailed(std::exception_ptr failure) {
    log.error("Exception occurred during patching", failure);
    sendOutput(statusMessage(texts::GUI_UpdateCheckFailed()));
}

// ---- Login exchange ----------------------------------------------------------------------------------

void PKVLauncher::openConnection() {
    const HostPort& service = settings().SSLConnection;
    connection = Connection{service.host, service.port, std::nullopt};
}

void PKVLauncher::sendRequest(const std::string& form, const http::Headers& headers) {
    connection->answer = seams_.post(connection->host, connection->port, settings().LoginPostLocation, headers, form,
                                     accountServicePostOptions());
}

void PKVLauncher::enterSubmitCredentials(const std::string& username, const std::string& password,
                                         bool rememberMe) {
    sendOutput(statusMessage(texts::GUI_Authing));
    openConnection();
    std::optional<std::string> saved = store_.get_cookie_for_login(username);
    bool cookieLogin = saved && *saved == password;
    std::string form = cookieLogin ? encodeForm({{"cookie", password}})
                                   : encodeForm({{"username", username},
                                                 {"password", password},
                                                 {"persistent", rememberMe ? "true" : "false"}});
    sendRequest(form, HEADERS);
    request(cookieLogin ? "RememberMeLogin" : "LoginResponse");
}

std::optional<json::Json> PKVLauncher::parseWebServerResponse() {
    if (!connection || !connection->answer) throw Error("No answer from the account service to read");
    AccountAnswer answer = readAccountAnswer(*connection->answer, settings().SSLConnection.host);
    switch (answer.kind) {
        case AccountAnswer::Kind::ServiceDown:
            sendOutput(errorMessage(texts::accountServerDown()));
            credentials.reset();
            request("GetCredentials");
            return std::nullopt;
        case AccountAnswer::Kind::ErrorStatus:
            sendOutput(errorMessage(texts::non200Response(answer.status)));
            credentials.reset();
            request("GetCredentials");
            return std::nullopt;
        case AccountAnswer::Kind::Unreadable:
            sendOutput(errorMessage(texts::jsonParseError()));
            request("Off");
            return std::nullopt;
        case AccountAnswer::Kind::Parsed:
            break;
    }
    connection.reset();
    if (!answer.value.is_object()) throw Error("The account service's answer is not a JSON object");
    return std::move(answer.value);
}

void PKVLauncher::rejectLogin(const json::Json& answer) {
    sendOutput(errorMessage(shownAnswerText(answer, "banner", texts::ERR_InvalidLogin)));
    credentials.reset();
}

void PKVLauncher::enterRememberMeLogin() {
    auto answer = parseWebServerResponse();
    if (!answer) return;
    const json::Json* success = member(*answer, "success");
    bool accepted = success && success->is_string() && success->get<std::string>() == "true";
    const json::Json* server = member(*answer, "gameserver");
    bool noServer = !server || (server->is_string() && server->get<std::string>() == "no-server");
    if (!accepted || noServer) {
        rejectLogin(*answer);
        request("GetCredentials");
        return;
    }
    cookie = credentials->password;
    gameserver = answerText(*answer, "gameserver", "no-server");
    request("LaunchGame");
}

void PKVLauncher::enterLoginResponse() {
    auto answer = parseWebServerResponse();
    if (!answer) return;
    const json::Json* successMember = member(*answer, "success");
    std::optional<std::string> success = "false";
    if (successMember) success = successMember->is_string() ? std::optional(successMember->get<std::string>()) : std::nullopt;

    if (success == "true") {
        cookie = answerText(*answer, "cookie", "NoCookieGiven");
        gameserver = answerText(*answer, "gameserver", "NoServerGiven");
        request("LaunchGame");
    } else if (success == "false") {
        rejectLogin(*answer);
        sendOutput(LAUNCHER_CLEAR_PASSWORD);
        request("GetCredentials");
    } else if (success == "partial") {
        authToken = answerToken(*answer, "responseToken");
        authBanner = shownAnswerText(*answer, "banner", "");
        request("GetTFACode");
    } else if (success == "delayed") {
        std::int64_t seconds = queueWait(*answer);
        sendOutput(statusMessage(texts::fill(texts::GUI_Queue, static_cast<long long>(seconds))));
        queueToken = answerToken(*answer, "queueToken");
        request("Delayed", {Value{seconds}});
    } else {
        // An outcome the service is not known to give: the attempt fails like a rejection, so the
        // player gets the controls back instead of a window stuck greyed out.
        rejectLogin(*answer);
        request("GetCredentials");
    }
}

void PKVLauncher::enterGetTFACode() {
    if (!authToken) {
        sendOutput(errorMessage(texts::tfaWithoutToken()));
        request("Off");
        return;
    }
    sendOutput(statusMessage(""));
    sendOutput(Message{codeValue(LAUNCHER_REQUEST_TFA), Value{authBanner.value_or("")}});
    Message reply = input.take();
    Value code = reply.empty() ? noValue() : reply[0];
    if (isNoValue(code)) {
        appToken.reset();
        credentials.reset();
        request("GetCredentials");
        return;
    }
    const std::string* text = asText(code);
    if (!text || reply.size() != 1) throw Error("Expected a two-step code from the window, got " + describeKind(reply));
    appToken = *text;
    request("SubmitTFACode");
}

void PKVLauncher::enterSubmitTFACode() {
    sendOutput(statusMessage(texts::GUI_Authing));
    openConnection();
    sendRequest(encodeForm({{"appToken", appToken.value_or("")}, {"authToken", authToken.value_or("")}}),
                {{"Content-type", kFormContentType}});
    request("LoginResponse");
}

void PKVLauncher::enterDelayed(std::int64_t timeDelay) {
    if (!queueToken) {
        sendOutput(errorMessage(texts::delayWithoutToken()));
        request("Off");
        return;
    }
    os().sleepSeconds(std::max(static_cast<double>(timeDelay), kShortestQueueWaitSeconds));
    request("CheckQueue");
}

void PKVLauncher::enterCheckQueue() {
    openConnection();
    sendRequest(encodeForm({{"queueToken", *queueToken}}), {{"Content-type", kFormContentType}});
    request("LoginResponse");
}

// ---- Game launch -------------------------------------------------------------------------------------

void PKVLauncher::enterLaunchGame() {
    if (!credentials || !cookie || !gameserver) throw Error("LaunchGame without a successful login");
    const Credentials attempt = *credentials;
    if (attempt.rememberMe) {
        store_.save_login(attempt.username, *cookie);
        sendOutput(Message{codeValue(LAUNCHER_SAVE_USER), Value{attempt.username}, Value{*cookie}});
    }

    Environment environment = processes_.currentEnvironment();
    setVariable(environment, "PKV_PLAYCOOKIE", *cookie);
    setVariable(environment, "PKV_GAMESERVER", *gameserver);
    if (attempt.rememberMe) {
        setVariable(environment, "PKV_PERSISTCOOKIE", "1");
    } else {
        removeVariable(environment, "PKV_PERSISTCOOKIE");
    }

    const std::string& base = settings().PatcherBaseDir;
    processes_.changeDirectory(base);
    GameStart game;
    game.workingDirectory = base;
    game.environment = std::move(environment);
    std::string osName = os().osName();
    game.executable = gameExecutable(osName, settings().getPlatform(os()));
    if (osName == "win32") {
        game.creationFlags = kCreateNoWindow;
    } else {
        processes_.addOwnerExecute(joinPath(base, "PKVEngine"));
        game.outputToTerminal = processes_.outputIsTerminal();
    }
    std::unique_ptr<GameProcess> running = processes_.start(game);

    sendOutput(statusMessage(texts::GUI_PlayGameFarewell));
    os().sleepSeconds(kHideDelaySeconds);
    sendOutput(LAUNCHER_HIDE);

    std::optional<std::int64_t> exitCode;
    try {
        while (!(exitCode = running->exitCode())) os().sleepSeconds(kGameTestSeconds);
    } catch (...) {
        // The supervision ends here too: the player must get the window back to read what happened.
        sendOutput(LAUNCHER_SHOW);
        throw;
    }

    if (*exitCode == 0 || *exitCode == 19) {
        sendOutput(LAUNCHER_SHOW);
        sendOutput(LAUNCHER_ENABLE_CONTROLS);
        dontClearMessage = true;
        if (*exitCode == 0) {
            if (!attempt.rememberMe) sendOutput(LAUNCHER_CLEAR_PASSWORD);
            sendOutput(statusMessage(texts::GUI_PlayAgain));
        } else {
            store_.remove_login(attempt.username);
            sendOutput(statusMessage(texts::fill(texts::GUI_LoginAgain, attempt.username)));
            sendOutput(LAUNCHER_CLEAR_PASSWORD);
        }
        credentials.reset();
        os().sleepSeconds(kAfterGameSeconds);
        request("GetCredentials");
        return;
    }

    sendOutput(LAUNCHER_SHOW);
    sendOutput(Message{codeValue(LAUNCHER_PLAY_RETRY), Value{*exitCode}});
    Message answer = input.take();
    bool again = !answer.empty() && asFlag(answer[0]) == true;
    request(again ? "GetCredentials" : "Off");
}

}  // namespace pkv
