// SPDX-License-Identifier: Apache-2.0
// The real worker on its own thread against a real HTTPS server on 127.0.0.1 (test CA): every answer
// of the account service and of the launcher-version information, the bytes it was sent, and the
// messages on the queue in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "LoopbackWorkerRun.h"
#include "WorkerHarness.h"
#include "launcher/PatcherSetup.h"
#include "messages/Texts.h"
#include "releasesig/SignedRelease.h"
#include "settings/Settings.h"
#include "support/LogCapture.h"
#include "support/TlsServer.h"

namespace pkv::test {
namespace {

namespace fs = std::filesystem;

// UTF-16LE without a byte-order mark, for an ASCII text.
std::string utf16le(const std::string& ascii) {
    // Each ASCII character becomes two bytes, its code and then zero, so "{" is sent as 7B 00.
    // With no byte-order mark, the reader has to tell the encoding from the bytes themselves.
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Sorted, so a comparison does not depend on the order in which the headers were sent. Spelling
// and repeats are kept, so a header sent twice or in another case shows up. Capitals sort before
// small letters, which puts Content-Length ahead of Content-type.
std::vector<std::string> headerNames(const Request& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    std::sort(names.begin(), names.end());
    return names;
}

// One launcher run against its own server: the account service answers from a script.
class NetRun : public LoopbackWorkerRun {
public:
    // The answers are used up in order, one for each login request. The default version
    // information names 1.5.9, the version the harness installs, so a test that is not about
    // updates gets straight to the prompt.
    explicit NetRun(std::vector<Response> loginAnswers,
                    std::optional<Response> info = jsonAnswer(R"([{"version": "1.5.9"}])")) {
        // Shared with the server's threads, which may outlive this object's own members.
        struct Script {
            // Held while an answer is taken, because the handler runs on the server's threads.
            std::mutex mutex;
            std::deque<Response> answers;
        };
        auto script = std::make_shared<Script>();
        script->answers.assign(loginAnswers.begin(), loginAnswers.end());
        // The handler captures the shared pointer by value, so the script lives as long as the
        // server keeps the handler.
        server.handle(kLoginTarget, [script](const Request&) {
            std::lock_guard lock(script->mutex);
            // One request more than the script foresees gets a 500 instead of blocking. The worker
            // then reports a non-OK answer, and the comparison of messages fails visibly.
            if (script->answers.empty()) return Response::text(500, "no more answers");
            Response r = std::move(script->answers.front());
            script->answers.pop_front();
            return r;
        });
        // Without a value no handler is added here, which leaves the test free to add its own for
        // the same target before the worker starts.
        if (info) server.handle(kInfoTarget, *info);
    }

    std::vector<Request> logins() const { return requestsTo(kLoginTarget); }
};

// What follows an accepted login when the game starts and ends normally. ClearPassword belongs to
// a login without remember-me; the saved-cookie test takes it out again.
const std::vector<ToWindow> kPlayed = {
    status(texts::GUI_PlayGameFarewell), HideWindow{}, ShowWindow{}, EnableControls{}, ClearPassword{},
    status(texts::GUI_PlayAgain)};

// One row of the login table. The loop puts the startup messages and the patch run in front of
// `expected`, so a row lists only what comes after them.
struct LoginCase {
    const char* label;
    std::vector<Response> answers;
    // A TfaAnswer holding a code submits it, and an empty one cancels the two-step login and leads
    // back to the prompt.
    std::vector<ToWorker> inputs;    // sent after the credentials (two-step replies)
    std::vector<ToWindow> expected;  // after the patch run
    // The first body is the same for every row and is checked in the loop. The later ones are
    // form-encoded too: the code "123 456" goes out as 123+456, next to the token from the
    // previous answer.
    std::vector<std::string> forms;  // request bodies after the first, in order
    // Waits and Plays both expect a silent worker that is still there for the player, and Plays
    // also checks what the game was given. Ends expects the worker's thread to finish.
    enum { Waits, Ends, Plays } end;
    // Only this many of the recorded waits are compared, so an empty list checks nothing about
    // waiting.
    std::vector<double> sleeps = {};                // queue waits, before any of the game's
    std::pair<std::string, std::string> game = {};  // cookie and game server the game got
};

// Sent before the first request and again after a two-step code, but not before the repeated
// requests of a queue, where the queue status takes its place.
const ToWindow authing = status("Contacting the Quillet Council...");
// Takes whole seconds, as the player sees them: an eta of 7.9 is shown as 7.
ToWindow queueStatus(long long seconds) { return status(texts::fill(texts::GUI_Queue, seconds)); }
const std::string accepted = R"({"success": "true", "cookie": "CK", "gameserver": "gs:7198"})";

// Runs each row against a fresh server and worker, then checks in turn the messages, how the run
// ends, the requests received, the queue waits and the game's environment.
TEST(LauncherLogin, EveryAnswerOfTheAccountServiceInItsState) {
    // Needed before the table is built, since its rows already call the text functions. Each
    // NetRun installs its own settings later, but the status host is the same in both.
    installLauncherSettings("/nonexistent", "web.invalid", "dl.invalid");  // the status page every run shows
    // The queue rows fix how an eta is read. It is shown as given but waited for at least one
    // second: 0 and -3 both wait 1. A fraction is cut (7.9 waits 7), a number in a string counts
    // ("12" waits 12), and a missing eta means 5. Tokens may be numbers as well: 42 is sent back
    // as authToken=42. Only the string "true" is a success; a JSON true ends in the invalid-login
    // error, and there the password box is not cleared.
    const std::vector<LoginCase> cases = {
        {"accepted",
         {jsonAnswer(accepted)},
         {},
         join({{authing}, kPlayed}),
         {},
         LoginCase::Plays,
         {},
         {"CK", "gs:7198"}},
        {"accepted without cookie and server",
         {jsonAnswer(R"({"success": "true"})")},
         {},
         join({{authing}, kPlayed}),
         {},
         LoginCase::Plays,
         {},
         {"NoCookieGiven", "NoServerGiven"}},
        {"rejected with banner",
         {jsonAnswer(R"({"success": "false", "banner": "Banned until Tuesday."})")},
         {},
         {authing, error("Banned until Tuesday."), ClearPassword{}, status(kPrompt)},
         {},
         LoginCase::Waits},
        {"rejected without banner",
         {jsonAnswer(R"({"success": "false"})")},
         {},
         {authing, error(texts::ERR_InvalidLogin), ClearPassword{}, status(kPrompt)},
         {},
         LoginCase::Waits},
        {"two-step with token and banner",
         {jsonAnswer(R"({"success": "partial", "responseToken": "T0K", "banner": "Code from the app:"})"),
          jsonAnswer(accepted)},
         {TfaAnswer{"123 456"}},
         join({{authing, status(""), TfaRequest{"Code from the app:"}, authing}, kPlayed}),
         {"appToken=123+456&authToken=T0K"},
         LoginCase::Plays,
         {},
         {"CK", "gs:7198"}},
        {"two-step without banner, cancelled",
         {jsonAnswer(R"({"success": "partial", "responseToken": 42})")},
         {TfaAnswer{}},
         {authing, status(""), TfaRequest{""}, status(kPrompt)},
         {},
         LoginCase::Waits},
        {"two-step asked again for a wrong code",
         {jsonAnswer(R"({"success": "partial", "responseToken": 42})"),
          jsonAnswer(R"({"success": "partial", "responseToken": "43", "banner": "Try again:"})")},
         {TfaAnswer{"1"}},
         {authing, status(""), TfaRequest{""}, authing, status(""), TfaRequest{"Try again:"}},
         {"appToken=1&authToken=42"},
         LoginCase::Waits},
        {"two-step without token",
         {jsonAnswer(R"({"success": "partial", "banner": "x"})")},
         {},
         {authing, error("ERR005: Cannot input Two-Step Login code while there is no token!"), ExitWindow{}},
         {},
         LoginCase::Ends},
        {"queue, eta 0",
         {jsonAnswer(R"({"success": "delayed", "eta": 0, "queueToken": "Q1"})"), jsonAnswer(accepted)},
         {},
         join({{authing, queueStatus(0)}, kPlayed}),
         {"queueToken=Q1"},
         LoginCase::Plays,
         {1},
         {"CK", "gs:7198"}},
        {"queue, eta -3",
         {jsonAnswer(R"({"success": "delayed", "eta": -3, "queueToken": "Q1"})"), jsonAnswer(accepted)},
         {},
         join({{authing, queueStatus(-3)}, kPlayed}),
         {"queueToken=Q1"},
         LoginCase::Plays,
         {1},
         {"CK", "gs:7198"}},
        {"queue, eta 7.9, twice",
         {jsonAnswer(R"({"success": "delayed", "eta": 7.9, "queueToken": "Q1"})"),
          jsonAnswer(R"({"success": "delayed", "eta": "12", "queueToken": "Q 2"})"), jsonAnswer(accepted)},
         {},
         join({{authing, queueStatus(7), queueStatus(12)}, kPlayed}),
         {"queueToken=Q1", "queueToken=Q+2"},
         LoginCase::Plays,
         {7, 12},
         {"CK", "gs:7198"}},
        {"queue, no eta",
         {jsonAnswer(R"({"success": "delayed", "queueToken": "Q1"})"), jsonAnswer(accepted)},
         {},
         join({{authing, queueStatus(5)}, kPlayed}),
         {"queueToken=Q1"},
         LoginCase::Plays,
         {5},
         {"CK", "gs:7198"}},
        {"queue without token",
         {jsonAnswer(R"({"success": "delayed", "eta": 3})")},
         {},
         {authing, queueStatus(3), error("ERR007: Attempted to delay login without a queue token!"), ExitWindow{}},
         {},
         LoginCase::Ends},
        {"503",
         {Response::text(503, "busy")},
         {},
         {authing, error("ERR006: We're having a hard time contacting the Account Server. Try again soon!"),
          status(kPrompt)},
         {},
         LoginCase::Waits},
        {"500",
         {Response::text(500, "oops")},
         {},
         {authing, error("ERR002: Non-OK (500) response received when authenticating."), status(kPrompt)},
         {},
         LoginCase::Waits},
        {"404",
         {Response::empty(404)},
         {},
         {authing, error(texts::non200Response(404)), status(kPrompt)},
         {},
         LoginCase::Waits},
        {"closed before a status line",
         {Response::closeBeforeStatus()},
         {},
         {authing, error(texts::accountServerDown()), status(kPrompt)},
         {},
         LoginCase::Waits},
        {"garbage status line",
         {Response::rawBytes("SPLENDID 200 YES\r\n\r\n{}")},
         {},
         {authing, error(texts::accountServerDown()), status(kPrompt)},
         {},
         LoginCase::Waits},
        {"reset",
         {Response::resetBeforeStatus()},
         {},
         {authing, EnableControls{}, status(texts::GUI_UpdateCheckFailed())},
         {},
         LoginCase::Waits},
        {"body not JSON",
         {Response::ok("<html>Welcome</html>")},
         {},
         {authing, error("ERR001: Error parsing JSON."), ExitWindow{}},
         {},
         LoginCase::Ends},
        {"body broken off",
         {jsonAnswer(accepted).closeMidBody(10)},
         {},
         {authing, error(texts::jsonParseError()), ExitWindow{}},
         {},
         LoginCase::Ends},
        {"UTF-16 body",
         {Response::text(200, utf16le(accepted))},
         {},
         join({{authing}, kPlayed}),
         {},
         LoginCase::Plays,
         {},
         {"CK", "gs:7198"}},
        {"success as JSON true",
         {jsonAnswer(R"({"success": true, "cookie": "CK"})")},
         {},
         {authing, error(texts::ERR_InvalidLogin), status(kPrompt)},
         {},
         LoginCase::Waits},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new run for each row, so no answers, recorded waits or messages carry over from the
        // row before.
        NetRun run(c.answers);
        run.worker.start();
        // The name and password hold the characters that form encoding treats differently: the
        // space becomes a plus sign, the two UTF-8 bytes of the accented letter become %C3%A9, the
        // tilde stays and the asterisk becomes %2A.
        run.worker.sendCredentials("Ann Lee", "caf\xC3\xA9~*", false);
        // Queued at once, without waiting for the TfaRequest. The worker takes its input in order,
        // so the credentials have to be sent first.
        for (const auto& input : c.inputs) run.worker.send(input);
        // For "rejected with banner" this makes 2 startup messages, 4 of the patch run and 4 of
        // the row, 10 in all. The patcher number is 1 because each run makes its first patcher.
        auto expected = join({{status(""), status(kPrompt)}, patchRun(1), c.expected});
        auto got = run.worker.take(expected.size());
        EXPECT_EQ(got, expected) << "got:" << describe(got) << "\nexpected:" << describe(expected);

        if (c.end == LoginCase::Ends) {
            EXPECT_TRUE(run.worker.ends());
        } else {
            // A short silence is enough here, as the messages expected before it have already
            // arrived.
            EXPECT_FALSE(run.worker.next(0.1)) << "then waits for the player";
        }

        auto logins = run.logins();
        // One login with credentials and one request for each follow-up body. An ASSERT, because
        // the loop below uses the request's position to index `forms`; a mismatch leaves the test
        // at once.
        ASSERT_EQ(logins.size(), 1 + c.forms.size());
        std::set<int> connections;
        for (std::size_t i = 0; i < logins.size(); ++i) {
            const Request& r = logins[i];
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.version, "HTTP/1.1");
            EXPECT_EQ(r.header("Content-type"), "application/x-www-form-urlencoded");
            connections.insert(r.connection);
            // Only the first request carries the credentials and a User-Agent. The follow-ups
            // identify the attempt by their token and go without that header.
            if (i == 0) {
                EXPECT_EQ(r.body, "username=Ann+Lee&password=caf%C3%A9~%2A&persistent=false");
                EXPECT_EQ(headerNames(r),
                          (std::vector<std::string>{"Content-Length", "Content-type", "Host", "User-Agent"}));
                EXPECT_EQ(r.header("User-Agent"), settings().UserAgent);
            } else {
                // Shifted by one, since the first request has no entry in `forms`: the second
                // request is compared with forms[0].
                EXPECT_EQ(r.body, c.forms[i - 1]);
                EXPECT_EQ(headerNames(r), (std::vector<std::string>{"Content-Length", "Content-type", "Host"}));
            }
        }
        // The set drops repeats, so its size equals the number of requests only when no connection
        // served two of them.
        EXPECT_EQ(connections.size(), logins.size()) << "a new connection for each request";

        std::vector<double> sleeps = run.os.sleeps();
        // Cuts off the waits made later while the game runs, but never pads. With {7, 12}
        // expected, a run that waited only for 7 keeps its single entry and fails the comparison.
        sleeps.resize(std::min(sleeps.size(), c.sleeps.size()));
        EXPECT_EQ(sleeps, c.sleeps);
        if (c.end == LoginCase::Plays) {
            // The messages up to the play-again status have been taken by now, so the game has
            // already been started and has ended.
            ASSERT_EQ(run.starter.started().size(), 1u);
            const Environment env = run.starter.started()[0].environment;
            EXPECT_EQ(findVariable(env, "PKV_PLAYCOOKIE"), c.game.first);
            EXPECT_EQ(findVariable(env, "PKV_GAMESERVER"), c.game.second);
        }
    }
}

// When the password box holds exactly the saved cookie, the login sends that cookie alone. Success
// then needs a game server in the answer; a cookie in the answer is ignored, and the game gets the
// saved one. A partial answer does not open the two-step dialog but counts as a rejection, with
// its banner as the error.
TEST(LauncherLogin, SavedCookieEqualToThePasswordLogsInWithTheCookie) {
    struct Case {
        const char* label;
        std::string answer;
        std::vector<ToWindow> expected;
    } cases[] = {
        {"accepted", R"({"success": "true", "gameserver": "gs:1", "cookie": "IGNORED"})",
         join({{authing, SavedUser{"ann", "SAVED-C"}}, kPlayed})},
        {"no game server", R"({"success": "true"})", {authing, error(texts::ERR_InvalidLogin), status(kPrompt)}},
        {"partial counts as failure",
         R"({"success": "partial", "responseToken": "t", "banner": "Nope"})",
         {authing, error("Nope"), status(kPrompt)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NetRun run({jsonAnswer(c.answer)});
        // Has to be in the store before the worker looks the name up for this login.
        run.store.put("ann", "SAVED-C");
        run.worker.start();
        run.worker.sendCredentials("ann", "SAVED-C", true);
        auto expected = join({{status(""), status(kPrompt)}, patchRun(1), c.expected});
        // Only the accepted row ends with the play-again status. Its messages contain a
        // ClearPassword from kPlayed, so the search finds an element and the erase is valid.
        if (expected.back() == status(texts::GUI_PlayAgain)) {
            // Remember-me keeps the password box.
            expected.erase(std::find(expected.begin(), expected.end(), ClearPassword{}));
        }
        auto got = run.worker.take(expected.size());
        EXPECT_EQ(got, expected) << "got:" << describe(got);
        EXPECT_FALSE(run.worker.next(0.1));
        auto logins = run.logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].body, "cookie=SAVED-C");
        EXPECT_EQ(logins[0].header("User-Agent"), settings().UserAgent);
        // The two failing rows start no game and have nothing to check here.
        if (!run.starter.started().empty()) {
            EXPECT_EQ(findVariable(run.starter.started()[0].environment, "PKV_PLAYCOOKIE"), "SAVED-C");
            EXPECT_EQ(findVariable(run.starter.started()[0].environment, "PKV_GAMESERVER"), "gs:1");
        }
    }
    // A saved cookie that differs from the password box: a password login.
    NetRun run({jsonAnswer(R"({"success": "false"})")});
    run.store.put("ann", "SAVED-C");
    run.worker.start();
    run.worker.sendCredentials("ann", "typed", true);
    // Waits for the whole exchange: 2 startup messages, 4 of the patch run and 4 of the rejection.
    // Once they are here the request has reached the server, so the recorded logins can be read.
    run.worker.take(10);
    ASSERT_EQ(run.logins().size(), 1u);
    // The remember-me choice goes to the service as `persistent`, true here and false in the table
    // test.
    EXPECT_EQ(run.logins()[0].body, "username=ann&password=typed&persistent=true");
}

// Logs in and expects the login's network failure to end the attempt as a failed patch run does: logged,
// the update-check-failed status, the controls back for the next attempt.
void expectLoginFailureEndsTheRun(NetRun& run) {
    // Created before the worker starts, so it is in place for whatever the worker logs.
    LogCapture logs;
    run.worker.start();
    run.worker.sendCredentials("ann", "pw", false);
    // Two startup messages, four of the patch run and three of the failed login make nine.
    auto got = run.worker.take(9);
    EXPECT_EQ(got, join({{status(""), status(kPrompt)},
                         patchRun(1),
                         {authing, EnableControls{}, status(texts::GUI_UpdateCheckFailed())}}))
        << describe(got);
    EXPECT_FALSE(run.worker.next(0.1)) << "then waits for the player";
    EXPECT_TRUE(logs.contains("PKVLauncher ERROR Exception occurred during patching"));
}

// The version information still comes from the good server, so the run gets past startup and the
// patch run, and only the login fails. A refused connection and a certificate that is not accepted
// have to look the same to the player.
TEST(LauncherLogin, UnreachableServiceFailsIntoThePatchHandler) {
    int deadPort;
    {
        // Lives only for this block. Its port number is kept after the server is gone, so a
        // connection to it is refused.
        TlsServer gone;
        deadPort = gone.port();
    }
    for (bool untrusted : {false, true}) {
        SCOPED_TRACE(untrusted ? "untrusted certificate" : "refused");
        TlsServer::Options options;
        options.untrustedCertificate = true;
        TlsServer strange(options);
        NetRun run({});
        std::string host = "127.0.0.1:" + std::to_string(untrusted ? strange.port() : deadPort);
        // Must follow the construction of the run, which installs settings of its own, and come
        // before the worker starts. Only the web host changes; the download host and the CA file
        // stay those of the run's server.
        installLauncherSettings(run.base.path(), host, run.server.host() + ":" + std::to_string(run.server.port()),
                                run.server.caFile());
        expectLoginFailureEndsTheRun(run);
        // The TLS handshake fails before any HTTP is sent, so the credentials never reach the
        // server with the untrusted certificate.
        EXPECT_EQ(strange.requestCount(), 0u);
    }
}

// A build with release keys and a manifest host that serves no signed release: the real patcher refuses
// the release while it is made, and the player meets it as any failed update, with the controls back.
TEST(LauncherLogin, RefusedReleaseEndsTheAttemptAsAFailedUpdate) {
    // A good login answer is ready, so a run that wrongly went on would show up as a login request
    // below.
    NetRun run({jsonAnswer(R"({"success": "true", "cookie": "C", "gameserver": "gs:1"})")});
    // Works on a copy of the settings the run has just installed, which keeps the loopback hosts,
    // and installs it again before the worker starts.
    Settings keyed = settings();
    keyed.PatchManifestUrl = run.server.url("/content/patchmanifest.txt");
    keyed.MirrorListSources = {run.server.url("/api/mirrors")};
    keyed.ReleaseKeys = {ReleaseSigningKey::generate().publicKey().text()};
    installSettings(keyed);
    run.server.handle("/api/mirrors", jsonAnswer("[]"));
    // Only the manifest itself is served. Nothing handles the address with .sig at its end, so the
    // check finds the signature missing there.
    run.server.handle("/content/patchmanifest.txt", Response::ok("{}"));
    // Replaces the scripted patcher from the run's constructor, so the notes "made", "ran" and
    // "released" do not appear among the messages.
    run.worker.seams.patcherFactory = defaultPatcherFactory();
    LogCapture logs;
    run.worker.start();
    run.worker.sendCredentials("ann", "pw", false);
    // Two startup messages, two for the fetches and three that end the attempt make seven.
    auto got = run.worker.take(7);
    EXPECT_EQ(got, join({{status(""), status(kPrompt)},
                         {status(texts::GUI_FetchingMirrors), status(texts::GUI_FetchingManifest)},
                         {EnableControls{}, status(texts::GUI_UpdateCheckFailed()), ProgressUpdate::hide()}}))
        << describe(got);
    EXPECT_FALSE(run.worker.next(0.1)) << "then waits for the player";
    EXPECT_TRUE(logs.contains("Patcher ERROR Release refused by the signed document check: missing at " +
                              run.server.url("/content/patchmanifest.txt.sig")));
    EXPECT_EQ(run.logins().size(), 0u) << "no login without an update";
    EXPECT_TRUE(fs::is_empty(run.base.path())) << "nothing in the installation";
}

// Differs from the "body broken off" row above: there the connection closes, the worker reports a
// JSON error and ends. Here the body stops coming, which counts as a network failure and leaves
// the worker ready for another attempt.
TEST(LauncherLogin, AnswerThatStallsMidBodyIsATransportFailure) {
    NetRun run({Response::ok(accepted).idleMidBody(5, 60000)});
    // Passes everything on to the real post and changes only the stall limit, to one second, so
    // the test does not sit through the configured one.
    run.worker.seams.post = [](const std::string& host, int port, const std::string& path, const http::Headers& h,
                               const std::string& body, const http::PostOptions& o) {
        // The options arrive as a const reference, so the shorter limit goes into a copy.
        http::PostOptions quick = o;
        quick.stallTimeoutSeconds = 1;
        return http::postOnNewConnection(host, port, path, h, body, quick);
    };
    expectLoginFailureEndsTheRun(run);
}

TEST(LauncherVersionCheck, PublishedVersionDecidesTheStart) {
    const ToWindow update = VersionUpdate{"1.5.10", "Notes.", "https://dl/"};
    struct Case {
        const char* label;
        std::optional<Response> info;  // none: no such document (404)
        std::vector<ToWindow> expected;
        // True when the worker's thread finishes after these messages, false when it stays for
        // credentials.
        bool ends;
    };
    std::vector<Case> cases = {
        {"newer",
         jsonAnswer(R"([{"version": "1.5.10", "rnotes": "Notes.", "update": "https://dl/"}, {"version": "9"}])"),
         {status(""), update, ExitWindow{}},
         true},
        {"newer through a redirect", std::nullopt, {status(""), update, ExitWindow{}}, true},
        {"equal", jsonAnswer(R"([{"version": "1.5.9"}])"), {status(""), status(kPrompt)}, false},
        {"older", jsonAnswer(R"([{"version": "1.4.12"}])"), {status(""), status(kPrompt)}, false},
        {"fewer parts", jsonAnswer(R"([{"version": "1.6"}])"), {status(""), status(kPrompt)}, false},
        {"more parts", jsonAnswer(R"([{"version": "2.0.0.0"}])"), {status(""), status(kPrompt)}, false},
        {"no version", jsonAnswer(R"([{"update": "https://dl/"}])"), {status(""), status(kPrompt)}, false},
        {"not JSON",
         Response::ok("<!doctype html>"),
         {status(""), error(texts::jsonParseError()), status(kPrompt)},
         false},
        {"not found", Response::text(404, "[]"), {status(""), status(texts::UnableToCheckForUpdates)}, false},
        {"not an array",
         jsonAnswer(R"({"version": "1.5.10"})"),
         {status(""), ErrorNotice{texts::ERR_UnknownTraceback, true}},
         true},
        {"letter in the version",
         jsonAnswer(R"([{"version": "1.b.10"}])"),
         {status(""), ErrorNotice{texts::ERR_UnknownTraceback, true}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NetRun run({}, c.info);
        // The redirect row: the usual target answers 302 and the information lies at another path
        // of the same server. Both handlers have to be in place before the worker starts, as it
        // asks straight away.
        if (!c.info) {
            run.server.handle(kInfoTarget, Response::redirect(302, "/elsewhere/info.json"));
            run.server.handle("/elsewhere/info.json",
                              jsonAnswer(R"([{"version": "1.5.10", "rnotes": "Notes.", "update": "https://dl/"}])"));
        }
        run.worker.start();
        auto got = run.worker.take(c.expected.size());
        EXPECT_EQ(got, c.expected) << describe(got);
        if (c.ends) {
            EXPECT_TRUE(run.worker.ends());
        } else {
            EXPECT_FALSE(run.worker.next(0.1)) << "waits for credentials";
        }
        auto requests = run.server.requests();
        ASSERT_FALSE(requests.empty());
        // The first request is the one to the usual target, also in the redirect row, where a
        // second one follows. Unlike a login it names no User-Agent.
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, kInfoTarget);
        EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
    }
}

// A version check that fails on the network does not stop the launcher: the patch run and the
// login go ahead as usual.
TEST(LauncherVersionCheck, UnreachableOrUntrustedInformationLeavesItsStatus) {
    int deadPort;
    {
        TlsServer gone;
        deadPort = gone.port();
    }
    TlsServer::Options options;
    options.untrustedCertificate = true;
    TlsServer strange(options);
    // Offers 9.9.9, which would bring up an update notice if the answer were read despite the
    // certificate.
    strange.handle(kInfoTarget, jsonAnswer(R"([{"version": "9.9.9"}])"));
    for (int port : {deadPort, strange.port()}) {
        NetRun run({jsonAnswer(accepted)});
        std::string web = run.server.host() + ":" + std::to_string(run.server.port());
        // Here only the download host is changed. The web host remains the run's own server, so
        // the login can still be reached.
        installLauncherSettings(run.base.path(), web, "127.0.0.1:" + std::to_string(port), run.server.caFile());
        run.worker.start();
        // The status stays in place of the prompt, and credentials are waited for.
        EXPECT_EQ(run.worker.take(2), (std::vector<ToWindow>{status(""), status(texts::UnableToCheckForUpdates)}));
        run.worker.sendCredentials("ann", "pw", false);
        auto got = run.worker.take(5);
        // Four messages of the patch run and the first of the login are enough to show that the
        // attempt proceeds.
        EXPECT_EQ(got, join({patchRun(1), {authing}})) << describe(got);
    }
    // This server outlives both passes of the loop, so the count covers the two together.
    EXPECT_EQ(strange.requestCount(), 0u);
}

}  // namespace
}  // namespace pkv::test
