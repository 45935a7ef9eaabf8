// SPDX-License-Identifier: Apache-2.0
// The worker's flow against in-process stand-ins for the account service, the patcher, the store and
// the OS: failure scoping, the patcher's life, the Windows launch choices, exit codes and stack use.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>

#include "WorkerHarness.h"
#include "launcher/LauncherState.h"
#include "launcher/LauncherVersion.h"
#include "launcher/LoginForm.h"
#include "messages/Texts.h"
#include "patcher/PatcherErrors.h"
#include "settings/Settings.h"
#include "support/LogCapture.h"

namespace pkv::test {
namespace {

class LauncherFlow : public ::testing::Test {
public:
    // The settings are installed before the seams are filled, and the worker is not started here,
    // so a test can still change a seam, queue answers or edit `versionInfo` before it calls
    // `start()`.
    void SetUp() override {
        installLauncherSettings(base.path(), "127.0.0.1:9", "127.0.0.1:9");
        worker.seams.platform = &os;
        worker.seams.store = &store;
        worker.seams.processes = &starter;
        worker.seams.post = service.seam();
        worker.seams.patcherFactory = scriptedPatchers(patchers);
        // The lambda reads `versionInfo` when it is called, not when it is installed. The default
        // answer carries the version that counts as current, so the check passes and the flow goes
        // on to the credentials prompt.
        worker.seams.fetch = [this](const std::string& url, const http::FetchOptions&) {
            fetchedUrls.push_back(url);
            return http::FetchResult{200, versionInfo, std::nullopt};
        };
    }

    // Takes exactly as many messages as are expected, so a surplus message is not noticed here but
    // shows up as the first one of the next call. Calls in a row therefore check one unbroken
    // sequence. The check is non-fatal: the test goes on after a mismatch.
    void expectMessages(const std::vector<ToWindow>& expected) {
        auto got = worker.take(expected.size());
        EXPECT_EQ(got, expected) << "got:" << describe(got) << "\nexpected:" << describe(expected);
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives
    // everything that may still write into it.
    TempDir base;
    TestPlatform os;
    FakeStore store;
    FakeStarter starter;
    FakeService service;
    // Shared with the factory installed in `SetUp`. Its `made` counter runs on across workers that
    // share the script, so tests that expect `patchRun(1)` in every case set it back to 0 or use a
    // script of their own.
    std::shared_ptr<PatcherScript> patchers = std::make_shared<PatcherScript>();
    std::string versionInfo = R"([{"version": "1.5.9"}])";
    std::vector<std::string> fetchedUrls;
    WorkerRun worker;  // last, so it ends before the parts it uses go
};

// The published version comes first, the running one second. 1.5.10 is newer than 1.5.9 because 10
// > 9 as numbers, though it sorts lower as text; leading zeros carry no weight, so 1.5.0010 counts
// as 1.5.10. With a different number of parts the answer is false even for 2.0.0.0.
TEST(VersionComparison, PartsCompareAsNumbersAndOnlyWhenTheirCountsAgree) {
    struct Case {
        const char* published;
        bool newer;
    } cases[] = {
        {"1.5.10", true},   {"1.6.0", true},   {"2.0.0", true},   {"1.5.9", false},
        {"01.5.9", false},  {"1.4.12", false}, {"1.6", false},    {"2.0.0.0", false},
        {"1.5.9.1", false}, {"0.0.0", false},  {"1.5.09", false}, {"1.5.0010", true},
    };
    for (const auto& c : cases) EXPECT_EQ(versionCmp(c.published, "1.5.9"), c.newer) << c.published;
    // A part that is not a whole number fails once it has to be compared.
    EXPECT_THROW(versionCmp("1.a.9", "1.5.9"), Error);
    // The first parts are equal, so the empty middle part has to be compared with 5, and an empty
    // part is no number.
    EXPECT_THROW(versionCmp("1..9", "1.5.9"), Error);
    EXPECT_FALSE(versionCmp("1.4.x", "1.5.9"));  // decided before the letter is read
    EXPECT_FALSE(versionCmp("1.x", "1.5.9"));    // other part count: never read
}

// The state machine's diagnostic lines print these names.
TEST(LauncherState, EveryStateHasItsFixedName) {
    // The table is written by hand, and the loop checks only the rows it has: a state added to the
    // enum needs a row here to be covered.
    const std::vector<std::pair<LauncherState, std::string_view>> names = {
        {LauncherState::Off, "Off"},
        {LauncherState::CheckForUpdates, "CheckForUpdates"},
        {LauncherState::GetCredentials, "GetCredentials"},
        {LauncherState::Patch, "Patch"},
        {LauncherState::SubmitCredentials, "SubmitCredentials"},
        {LauncherState::LoginResponse, "LoginResponse"},
        {LauncherState::RememberMeLogin, "RememberMeLogin"},
        {LauncherState::GetTFACode, "GetTFACode"},
        {LauncherState::SubmitTFACode, "SubmitTFACode"},
        {LauncherState::Delayed, "Delayed"},
        {LauncherState::CheckQueue, "CheckQueue"},
        {LauncherState::LaunchGame, "LaunchGame"},
    };
    for (const auto& [state, name] : names) EXPECT_EQ(stateName(state), name);
}

TEST(LoginForm, EncodesValuesAsTheAccountServiceExpects) {
    // A space becomes a plus sign, the two UTF-8 bytes of the accented letter are escaped one by
    // one with upper-case hex digits, and the pairs keep their order. `~`, `_`, `.` and `-` stay
    // as they are, while `*` is escaped. In the literal, the `~` ends the `\xA9` escape; a hex
    // digit in its place would be read as part of it.
    EXPECT_EQ(encodeForm({{"username", "Ann Lee"}, {"password", "caf\xC3\xA9~*a_b.c-d/+&="}, {"persistent", "false"}}),
              "username=Ann+Lee&password=caf%C3%A9~%2Aa_b.c-d%2F%2B%26%3D&persistent=false");
    // An empty value still sends its name and the equals sign.
    EXPECT_EQ(encodeForm({{"cookie", ""}}), "cookie=");
}

TEST_F(LauncherFlow, WindowsSkipsTheVersionCheckAndStartsTheEngineOfItsPlatformWithoutAWindow) {
    struct Case {
        const char* arch;
        bool marker;
        const char* executable;
    } cases[] = {{"AMD64", false, "./PKVEngine64"},
                 {"AMD64", true, "./PKVEngine"},
                 {"x86", false, "./PKVEngine"},
                 {"ARM64", false, "./PKVEngine64"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arch + std::string(c.marker ? " with marker" : ""));
        // Platform, starter and service are new for each case, so the check for exactly one
        // started game counts this case alone.
        TestPlatform windows;
        windows.os = "win32";
        windows.arch = c.arch;
        windows.useRealFileSystem = false;
        // With the real file system switched off, the marker exists only as this entry. It is what
        // turns the AMD64 choice from `PKVEngine64` to `PKVEngine`.
        if (c.marker) windows.existingEntries.insert(joinPath(settings().PatcherBaseDir, ".use_32bit"));
        FakeStarter winStarter;
        FakeService winService;
        winService.answer(R"({"success": "true", "cookie": "C", "gameserver": "gs:1"})");
        std::vector<std::string> fetched;
        WorkerRun run;
        // The store and the patcher factory stay those of the fixture. The patcher numbers
        // therefore run on from case to case, and the checks below look at the first two messages
        // and the last one, which do not carry a number.
        run.seams = worker.seams;
        run.seams.platform = &windows;
        run.seams.processes = &winStarter;
        run.seams.post = winService.seam();
        // Answers with an empty result instead of failing, so an unwanted fetch is reported by the
        // check that `fetched` is empty.
        run.seams.fetch = [&](const std::string& url, const http::FetchOptions&) {
            fetched.push_back(url);
            return http::FetchResult{};
        };
        run.start();
        run.sendCredentials("ann", "pw", false);
        // Thirteen is the full run: two messages on start, four from the patch run, the Authing
        // status, then farewell, hide, show, controls, cleared password and the closing status.
        auto got = run.take(13);
        // Fatal, because the iterator range and `back()` below need the messages to be there.
        ASSERT_EQ(got.size(), 13u);
        EXPECT_EQ(std::vector<ToWindow>(got.begin(), got.begin() + 2),
                  (std::vector<ToWindow>{status(""), status(kPrompt)}));
        EXPECT_EQ(got.back(), status(texts::GUI_PlayAgain));
        EXPECT_TRUE(fetched.empty());
        ASSERT_EQ(winStarter.started().size(), 1u);
        GameStart game = winStarter.started()[0];
        EXPECT_EQ(game.executable, c.executable);
        EXPECT_EQ(game.creationFlags, 0x08000000u);
        EXPECT_FALSE(game.outputToTerminal);
        // The executable is a path relative to this directory, which is why the call list checked
        // below must have the directory change before the start.
        EXPECT_EQ(game.workingDirectory, settings().PatcherBaseDir);
        EXPECT_EQ(findVariable(game.environment, "PKV_PLAYCOOKIE"), "C");
        EXPECT_EQ(findVariable(game.environment, "PKV_GAMESERVER"), "gs:1");
        // No mode to fix on Windows.
        EXPECT_EQ(winStarter.calls(), (std::vector<std::string>{"chdir " + settings().PatcherBaseDir,
                                                                std::string("start ") + c.executable}));
    }
}

TEST_F(LauncherFlow, FailedPatchRunSaysWhatFailedAndGoStartsANewAttempt) {
    LogCapture logs;
    // The argument is the number of the patcher being run: the first one fails and the second gets
    // through. The path names a file, `/game/data.bin`, while the status shown to the player names
    // its folder, `/game`.
    patchers->onRun = [](int n) {
        if (n == 1) throw FileSystemError("disk full", "/game/data.bin", 28);
    };
    // Queued before the start but not used by the first attempt, which fails before anything is
    // sent. The answer is still there for the second attempt.
    service.answer(R"({"success": "true", "cookie": "C", "gameserver": "g"})");
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    // The failure is shown in the player's words, the controls come back and leaving the state hides the
    // progress bar; nothing is sent to the account service.
    expectMessages({status(""), status(kPrompt), patcherNote("made", 1), patcherNote("ran", 1), EnableControls{},
                    status(texts::fill(texts::DiskFullDuringUpdate, "/game")), patcherNote("released", 1),
                    ProgressUpdate::hide()});
    EXPECT_TRUE(service.sent.empty());
    EXPECT_TRUE(logs.contains("PKVLauncher ERROR Exception occurred during patching"));
    bool traced = false;
    // The failure's own text may stand in any captured record, so all of them are searched.
    for (const auto& r : logs.records()) traced = traced || r.find("disk full") != std::string::npos;
    EXPECT_TRUE(traced) << "the record carries the failure";

    // Go: a new attempt with a new patcher, the failure's status left until the next one.
    worker.sendCredentials("ann", "pw", false);
    expectMessages(join({patchRun(2), {status(texts::GUI_Authing), status(texts::GUI_PlayGameFarewell)}}));
}

// The type of the exception picks the text, and for `FileSystemError` the error number does too:
// EACCES gives the not-writable text, where the disk-full test above gets another one from the
// same type. `UnreachableError` for a single server and a plain `Error` both end in the general
// text; only `NoServerReachedError` speaks of the connection.
TEST_F(LauncherFlow, FailuresOnThePlayersSideAreSaidInThePlayersWords) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string status;
    } cases[] = {
        {"too little space, found before writing",
         [] { throw NotEnoughSpaceError("/home/ann/Pellwick Oskaval", 23, 1); },
         "Not enough free space in /home/ann/Pellwick Oskaval to update the game: it needs 23 MiB and 1 MiB are "
         "free. Free some space, then press Go to try again."},
        {"too little space for the whole update, found before the first transfer",
         [] { throw NotEnoughSpaceForUpdateError("/home/ann/Pellwick Oskaval", "/home", 530, 11); },
         "Not enough free space to update the game: it needs 530 MiB on /home, 11 MiB free. Free some space, then "
         "press Go to try again."},
        {"a folder the launcher may not write",
         [] { throw FileSystemError("Cannot create", "/srv/games/Pellwick/data.bin", EACCES); },
         texts::fill(texts::FolderNotWritableForUpdate, "/srv/games/Pellwick")},
        {"no server reached at all",
         [] { throw NoServerReachedError("Could not resolve host", "https://cdn.example/mirrors.txt"); },
         "The launcher could not reach any of the game's servers. Check your internet connection, then press Go "
         "to try again."},
        {"one server not reached, after others answered",
         [] { throw UnreachableError("Couldn't connect", "https://login.example/api"); },
         texts::GUI_UpdateCheckFailed()},
        {"anything else", [] { throw Error("Invalid bzip2 stream"); }, texts::GUI_UpdateCheckFailed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = std::make_unique<WorkerRun>();
        auto script = std::make_shared<PatcherScript>();
        // Captures the case by reference. That holds because the worker running it is destroyed at
        // the end of the same loop pass.
        script->onRun = [&](int) { c.fail(); };
        run->seams = worker.seams;
        run->seams.patcherFactory = scriptedPatchers(script);
        run->start();
        run->sendCredentials("ann", "pw", false);
        // Indexes 0 to 3 are the two start messages and the patcher's made and ran notes; the
        // controls come back at 4 and the status follows at 5. The patcher's release and the
        // hidden progress bar come after these six and are not read here.
        auto got = run->take(6);
        EXPECT_EQ(got[4], EnableControls{}) << describe(got);
        EXPECT_EQ(got[5], status(c.status));
    }
}

// From the login request to the start of the game, a failure ends the attempt but not the worker:
// the controls come back, the general status is shown, one error record is logged, and the worker
// waits for the next Go.
TEST_F(LauncherFlow, FailuresAfterThePatchRunAreHandledTheSameWay) {
    struct Case {
        const char* label;
        // Queues the answers or sets the hook that makes this case fail. It runs after the
        // leftovers of the case before have been cleared.
        std::function<void(LauncherFlow&)> arrange;
        std::vector<ToWindow> beforeFailure;  // after the first attempt's Authing status
    };
    std::vector<Case> cases = {
        {"unreachable service", [](LauncherFlow& t) { t.service.fail("connection refused"); }, {}},
        {"answer not an object", [](LauncherFlow& t) { t.service.answer("[1, 2]"); }, {}},
        {"eta not a whole number",
         [](LauncherFlow& t) { t.service.answer(R"({"success": "delayed", "eta": "soon", "queueToken": "q"})"); },
         {}},
        {"eta a fraction in text",
         [](LauncherFlow& t) { t.service.answer(R"({"success": "delayed", "eta": "2.5", "queueToken": "q"})"); },
         {}},
        {"game cannot start",
         [](LauncherFlow& t) {
             t.service.answer(R"({"success": "true", "cookie": "C", "gameserver": "g"})");
             // The expected messages hold no farewell status and no `HideWindow`: both are sent
             // only once the game has started, so here there is no window to bring back.
             t.starter.onStart = [] { throw FileSystemError("Cannot start the game", "./PKVEngine", 2); };
         },
         {}},
        {"cookie not text",
         [](LauncherFlow& t) { t.service.answer(R"({"success": "true", "cookie": 7, "gameserver": "g"})"); },
         {}},
        // A failure in a later attempt of the same run, after a rejection sent the flow back.
        {"second attempt unreachable",
         [](LauncherFlow& t) {
             // The rejection sends the flow back to the prompt, where the second credentials are
             // already waiting. The failure then hits attempt two, after its own patch run and
             // Authing status.
             t.service.answer(R"({"success": "false"})");
             t.service.fail("connection reset");
         },
         join({{error(texts::ERR_InvalidLogin), ClearPassword{}, status(kPrompt)},
               patchRun(2),
               {status(texts::GUI_Authing)}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh worker per case, over the same stand-ins.
        auto run = std::make_unique<WorkerRun>();
        service.answers.clear();
        starter.onStart = nullptr;
        patchers->made = 0;
        c.arrange(*this);
        run->seams = worker.seams;
        LogCapture logs;
        run->start();
        run->sendCredentials("ann", "pw", false);
        // Sent ahead of time and taken when the worker returns to its prompt. In the other cases
        // this would count as the next Go and start another attempt after the failure.
        if (!c.beforeFailure.empty()) run->sendCredentials("ann", "pw2", false);
        auto expected = join({{status(""), status(kPrompt)},
                              patchRun(1),
                              {status(texts::GUI_Authing)},
                              c.beforeFailure,
                              {EnableControls{}, status(texts::GUI_UpdateCheckFailed())}});
        auto got = run->take(expected.size());
        EXPECT_EQ(got, expected) << "got:" << describe(got);
        EXPECT_FALSE(run->ends(0.2)) << "the worker waits for the player's next Go";
        // The capture is new for each case, so this proves one record per failure, not merely that
        // some record exists.
        EXPECT_EQ(logs.count("PKVLauncher ERROR Exception occurred during patching"), 1);
    }
}

TEST_F(LauncherFlow, FailedExitTestShowsTheWindowAgain) {
    service.answer(R"({"success": "true", "cookie": "C", "gameserver": "g"})");
    // The third field makes the test for the game's exit fail. By then the window is hidden, so
    // the failure path has to send `ShowWindow` before it gives the controls back; otherwise the
    // player would be left without a window.
    starter.games.push_back({0, 2, true});
    LogCapture logs;
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    expectMessages(join({{status(""), status(kPrompt)},
                         patchRun(1),
                         {status(texts::GUI_Authing), status(texts::GUI_PlayGameFarewell), HideWindow{}, ShowWindow{},
                          EnableControls{}, status(texts::GUI_UpdateCheckFailed())}}));
    EXPECT_TRUE(logs.contains("PKVLauncher ERROR Exception occurred during patching"));
}

// What arrives at a wait is named by its kind only: a credentials record holds a password.
TEST_F(LauncherFlow, UnexpectedValueFromTheWindowIsNamedByItsKindOnly) {
    // The same marker text serves as the password in the first part and as the two-step code in
    // the second, so one search covers both.
    auto mentionsSecret = [](const std::vector<std::string>& records) {
        for (const auto& r : records) {
            if (r.find("hunter2") != std::string::npos) return true;
        }
        return false;
    };
    {
        SCOPED_TRACE("two-step wait gets a credentials record");
        service.answer(R"({"success": "partial", "responseToken": "t"})");
        LogCapture logs;
        worker.start();
        worker.sendCredentials("ann", "pw", false);
        // Sent before the worker asks for a code, so this record is what it finds at the two-step
        // wait. The patch run has already taken place, and the failure is therefore handled like
        // any other one in an attempt.
        worker.sendCredentials("ann", "hunter2", true);
        auto got = worker.take(10);
        EXPECT_EQ(got[8], TfaRequest{""}) << describe(got);
        EXPECT_EQ(got.back(), EnableControls{}) << describe(got);
        EXPECT_EQ(worker.next(), status(texts::GUI_UpdateCheckFailed()));
        bool named = false;
        for (const auto& r : logs.records()) {
            named = named || r.find("got a credentials record") != std::string::npos;
        }
        EXPECT_TRUE(named);
        EXPECT_FALSE(mentionsSecret(logs.records()));
    }
    {
        SCOPED_TRACE("credentials wait gets a code");
        WorkerRun run;
        run.seams = worker.seams;
        LogCapture logs;
        run.start();
        // Here the wrong kind arrives before any patch run, so the failure goes to the top-level
        // handler: an error notice, and the worker ends.
        run.send(TfaAnswer{"hunter2"});
        auto got = run.take(3);
        EXPECT_EQ(got.back(), (ErrorNotice{texts::ERR_UnknownTraceback, true})) << describe(got);
        // The crash file is read only after the worker has ended, so the first line cannot be
        // caught half written.
        ASSERT_TRUE(run.ends());
        EXPECT_TRUE(logs.contains("root ERROR A crash has been encountered"));
        EXPECT_FALSE(mentionsSecret(logs.records()));
        std::ifstream crash(joinPath(settings().PatcherBaseDir, "crash.txt"));
        std::string first;
        std::getline(crash, first);
        EXPECT_NE(first.find("got a two-step answer"), std::string::npos) << first;
    }
}

TEST_F(LauncherFlow, FailureBeforeTheFirstPatchGoesToTheTopLevelHandler) {
    // Each text is valid JSON of the wrong shape: no list, an empty list, an entry that is no
    // object, a version that is no text, and a version whose middle part has to be compared but is
    // no number. Text that is not JSON at all is treated more mildly, as the next test shows.
    for (const char* info : {"{}", "[]", "[1]", R"([{"version": 159}])", R"([{"version": "1.a.9"}])"}) {
        SCOPED_TRACE(info);
        WorkerRun run;
        run.seams = worker.seams;
        run.seams.fetch = [&](const std::string&, const http::FetchOptions&) {
            return http::FetchResult{200, info, std::nullopt};
        };
        LogCapture logs;
        run.start();
        auto got = run.take(2);
        EXPECT_EQ(got, (std::vector<ToWindow>{status(""), ErrorNotice{texts::ERR_UnknownTraceback, true}}))
            << describe(got);
        ASSERT_TRUE(run.ends());
        EXPECT_TRUE(logs.contains("root ERROR A crash has been encountered"));
        EXPECT_EQ(patchers->made, 0);
    }
}

TEST_F(LauncherFlow, VersionCheckOutcomes) {
    struct Case {
        const char* label;
        std::optional<http::FetchResult> answer;  // none: the fetch fails
        std::vector<ToWindow> expected;
        // Tells the two endings apart: true if the worker stays alive waiting for the player,
        // false if it ends after `ExitWindow`.
        bool waitsForCredentials;
    };
    // A failed fetch or an error status shows its notice in place of the prompt; an unreadable
    // body shows an error and then the prompt. A body that broke off with status 200 counts as
    // unreadable, not as unreachable. Only the first list entry matters, so the stray 5 is
    // ignored. A newer version without an `update` entry falls back to the default download
    // location.
    std::vector<Case> cases = {
        {"unreachable", std::nullopt, {status(""), status(texts::UnableToCheckForUpdates)}, true},
        {"error status",
         http::FetchResult{404, "nope", std::nullopt},
         {status(""), status(texts::UnableToCheckForUpdates)},
         true},
        {"not JSON",
         http::FetchResult{200, "<html>", std::nullopt},
         {status(""), error(texts::jsonParseError()), status(kPrompt)},
         true},
        {"body broken off",
         http::FetchResult{200, R"([{"vers)", std::string("stalled")},
         {status(""), error(texts::jsonParseError()), status(kPrompt)},
         true},
        {"same version",
         http::FetchResult{200, R"([{"version": "1.5.9"}, 5])", std::nullopt},
         {status(""), status(kPrompt)},
         true},
        {"no version",
         http::FetchResult{200, R"([{"rnotes": "x"}])", std::nullopt},
         {status(""), status(kPrompt)},
         true},
        {"newer, bare",
         http::FetchResult{200, R"([{"version": "1.5.10"}])", std::nullopt},
         {status(""), VersionUpdate{"1.5.10", std::nullopt, settings().DefaultDownloadLocation}, ExitWindow{}},
         false},
        {"newer, full",
         http::FetchResult{200, R"([{"version": "2.0.0", "rnotes": "Faster.", "update": "https://x/dl"}])",
                           std::nullopt},
         {status(""), VersionUpdate{"2.0.0", "Faster.", "https://x/dl"}, ExitWindow{}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WorkerRun run;
        run.seams = worker.seams;
        std::vector<std::string> urls;
        run.seams.fetch = [&](const std::string& url, const http::FetchOptions& options) {
            urls.push_back(url);
            EXPECT_TRUE(options.headers.empty());
            EXPECT_TRUE(options.followRedirects);
            if (!c.answer) throw TransportError("refused", url);
            return *c.answer;
        };
        run.start();
        auto got = run.take(c.expected.size());
        EXPECT_EQ(got, c.expected) << describe(got);
        // Checks the number of fetches as well as the address: one per start, even when it fails.
        EXPECT_EQ(urls, std::vector<std::string>{settings().JSONLauncherDict.at("linux")});
        if (c.waitsForCredentials) {
            EXPECT_FALSE(run.next(0.05)) << "nothing more until the player sends credentials";
            EXPECT_FALSE(run.ends(0));
        } else {
            ASSERT_TRUE(run.ends());
        }
    }
}

TEST_F(LauncherFlow, ASlowVersionCheckSaysWhatTheLauncherWaitsFor) {
    std::promise<void> answer;
    // A shared future can be copied, so the fetch lambda holds its own copy and remains copyable
    // itself.
    std::shared_future<void> answered = answer.get_future().share();
    // With a limit of zero the notice is due at once, and the fetch cannot return before
    // `set_value`. The order of the messages thus does not depend on timing.
    worker.seams.slowVersionCheck = std::chrono::milliseconds(0);
    worker.seams.fetch = [answered](const std::string&, const http::FetchOptions&) {
        answered.wait();
        return http::FetchResult{200, R"([{"version": "1.5.9"}])", std::nullopt};
    };
    worker.start();
    expectMessages({status(""), status(texts::CheckingLauncherVersion)});
    // Reached even if the check above failed, since that check is non-fatal. Without it the worker
    // would stay blocked in the fetch.
    answer.set_value();
    expectMessages({status(kPrompt)});
}

TEST_F(LauncherFlow, EachPatchMakesANewPatcherReleasedBeforeTheProgressBarHides) {
    service.answer(R"({"success": "false", "banner": "No such account."})");
    service.answer(R"({"success": "true", "cookie": "C", "gameserver": "g"})");
    worker.start();
    worker.sendCredentials("ann", "wrong", false);
    // Waits in the worker's queue until the rejection has brought the flow back to the prompt.
    worker.sendCredentials("ann", "right", false);
    expectMessages(join({{status(""), status(kPrompt)},
                         patchRun(1),
                         {status(texts::GUI_Authing), error("No such account."), ClearPassword{}, status(kPrompt)},
                         patchRun(2),
                         {status(texts::GUI_Authing), status(texts::GUI_PlayGameFarewell)}}));
}

// Only the texts "true", "false", "partial" and "delayed" are used as known values in these tests;
// the JSON boolean true is not the text "true" and lands here too. Unlike a rejection, this
// outcome sends no `ClearPassword`.
TEST_F(LauncherFlow, UnknownSuccessValueGivesTheControlsBack) {
    for (const char* answer : {R"({"success": true})", R"({"success": "maybe", "banner": "Hm."})"}) {
        SCOPED_TRACE(answer);
        FakeService svc;
        svc.answer(answer);
        WorkerRun run;
        run.seams = worker.seams;
        run.seams.post = svc.seam();
        patchers->made = 0;
        run.start();
        run.sendCredentials("ann", "pw", false);
        // The service's banner is shown if there is one, otherwise the standard text for a failed
        // login.
        std::string shown = std::string(answer).find("Hm.") != std::string::npos ? "Hm." : texts::ERR_InvalidLogin;
        auto got = run.take(9);
        EXPECT_EQ(got, join({{status(""), status(kPrompt)},
                             patchRun(1),
                             {status(texts::GUI_Authing), error(shown), status(kPrompt)}}))
            << describe(got);
        // Credentials were dropped: the worker waits for the player again.
        EXPECT_FALSE(run.next(0.05));
        EXPECT_EQ(patchers->made, 1);
    }
}

// One worker plays four games in a row, with exit codes 0, 19, -11 and 0. The patcher numbers 1 to
// 4 in the expected messages tie each stretch to its attempt.
TEST_F(LauncherFlow, GameExitCodesDecideWhatComesNext) {
    const std::vector<ToWindow> launch = {status(texts::GUI_PlayGameFarewell), HideWindow{}};
    // Exit 0, remember-me off: the password box is cleared and the run waits for the player.
    starter.games = {{0, 3}, {19, 1}, {-11, 2}, {0, 1}};
    for (int i = 0; i < 4; ++i) service.answer(R"({"success": "true", "cookie": "C1", "gameserver": "g"})");
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    expectMessages(join({{status(""), status(kPrompt)},
                         patchRun(1),
                         {status(texts::GUI_Authing)},
                         launch,
                         {ShowWindow{}, EnableControls{}, ClearPassword{}, status(texts::GUI_PlayAgain)}}));
    // Tested at start, then every 1.5 s; 1.5 s pass after the last message before the next wait.
    eventually([&] { return os.sleeps().size() >= 4; });
    // The script `{0, 3}` lets the third exit test see the end, which gives two waits of 1.5
    // between the tests. The last 1.5 follows the final message, so it may not be recorded yet
    // when that message is read; hence the polling above.
    EXPECT_EQ(os.sleeps(), (std::vector<double>{0.25, 1.5, 1.5, 1.5}));
    EXPECT_FALSE(worker.next(0.05)) << "no prompt replaces the farewell status";

    // Exit 19 with remember-me: saved first, forgotten at the end.
    worker.sendCredentials("bob", "pw", true);
    expectMessages(
        join({patchRun(2),
              {status(texts::GUI_Authing), SavedUser{"bob", "C1"}},
              launch,
              {ShowWindow{}, EnableControls{}, status(texts::fill(texts::GUI_LoginAgain, "bob")), ClearPassword{}}}));
    // Only the last two calls are compared, as earlier attempts share this store. What is saved is
    // the service's cookie, not the password.
    auto calls = store.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"save_login bob C1", "remove_login bob"}));

    // A crash: the retry question; yes starts a new attempt with the same credentials at once.
    worker.sendCredentials("cy", "pw", false);
    expectMessages(join({patchRun(3), {status(texts::GUI_Authing)}, launch, {ShowWindow{}, PlayRetry{-11}}}));
    // The worker stands at the retry question and accepts this answer there. No credentials are
    // sent for the fourth attempt.
    worker.send(RetryAnswer{true});
    expectMessages(join({{status(kPrompt)},
                         patchRun(4),
                         {status(texts::GUI_Authing)},
                         launch,
                         {ShowWindow{}, EnableControls{}, ClearPassword{}, status(texts::GUI_PlayAgain)}}));
    auto forms = service.sent;
    ASSERT_EQ(forms.size(), 4u);
    // The retry submits the same form again, which shows that the credentials were kept over the
    // crash.
    EXPECT_EQ(forms[3].body, forms[2].body);

    auto games = starter.started();
    ASSERT_EQ(games.size(), 4u);
    EXPECT_EQ(findVariable(games[1].environment, "PKV_PERSISTCOOKIE"), "1");
    // Without remember-me the variable is absent altogether, not set to another value.
    EXPECT_EQ(findVariable(games[2].environment, "PKV_PERSISTCOOKIE"), std::nullopt);
    EXPECT_EQ(games[0].executable, "./PKVEngine");
    // Outside Windows the engine file is made executable for its owner, by its full path, before
    // it is started. The Windows test sees no such call.
    EXPECT_EQ(starter.calls()[1], "owner-execute " + joinPath(settings().PatcherBaseDir, "PKVEngine"));
}

TEST_F(LauncherFlow, CrashAnsweredNoEndsWithExit) {
    starter.games = {{1, 1}};
    starter.terminal = true;
    // The answer has neither cookie nor game server. The login still succeeds, and the game gets
    // the two placeholder texts checked below.
    service.answer(R"({"success": "true"})");
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    // Drops the start messages, the patch run and the Authing status, which other tests compare in
    // full.
    worker.take(7);
    expectMessages({status(texts::GUI_PlayGameFarewell), HideWindow{}, ShowWindow{}, PlayRetry{1}});
    worker.send(RetryAnswer{false});
    expectMessages({ExitWindow{}});
    ASSERT_TRUE(worker.ends());
    GameStart game = starter.started().at(0);
    EXPECT_TRUE(game.outputToTerminal);
    EXPECT_EQ(findVariable(game.environment, "PKV_PLAYCOOKIE"), "NoCookieGiven");
    EXPECT_EQ(findVariable(game.environment, "PKV_GAMESERVER"), "NoServerGiven");
    // The game's environment holds the usual variables as well, not just those added for the
    // login.
    EXPECT_EQ(findVariable(game.environment, "PATH"), "/usr/bin");
}

TEST_F(LauncherFlow, LongLoginQueueKeepsTheWorkerStackFlat) {
    // Three state changes per round: LoginResponse, Delayed, CheckQueue.
    constexpr int kRounds = 34000;
    for (int i = 0; i < kRounds; ++i) {
        // The raw string stops inside the token's value, and the number and closing characters are
        // appended: round 5 gives the token `q5`. Each round has a token of its own, so the last
        // request shows which one was used.
        service.answer(R"({"success": "delayed", "eta": 2, "queueToken": "q)" + std::to_string(i) + "\"}");
    }
    service.answer(R"({"success": "true", "cookie": "C", "gameserver": "g"})");
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    ASSERT_EQ(worker.take(7).back(), status(texts::GUI_Authing));
    for (int i = 0; i < kRounds; ++i) {
        std::optional<ToWindow> m = worker.next();
        // Fatal, so a broken sequence stops at its first bad round instead of reporting thousands.
        ASSERT_EQ(m, status(texts::fill(texts::GUI_Queue, 2LL))) << "round " << i;
    }
    expectMessages({status(texts::GUI_PlayGameFarewell), HideWindow{}, ShowWindow{}, EnableControls{}, ClearPassword{},
                    status(texts::GUI_PlayAgain)});
    // One login request plus one queue check per delayed answer, 34001 in all. The last one
    // carries `q33999`, the token from the newest answer rather than the first.
    ASSERT_EQ(service.sent.size(), kRounds + 1u);
    EXPECT_EQ(service.sent.back().body, "queueToken=q" + std::to_string(kRounds - 1));
    // Over 34000 rounds the limit leaves well under one byte per round, so even a single nested
    // call per round would exceed it.
    EXPECT_LT(service.deepest - service.shallowest, 2048u) << "the stack grew with the queue";
}

}  // namespace
}  // namespace pkv::test
