// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QApplication>
#include <QLibrary>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "errors/Error.h"
#include "gui/LauncherApplication.h"
#include "gui/LauncherFrame.h"
#include "launcher/RunLauncher.h"
#include "messages/Texts.h"
#include "settings/Settings.h"
#include "startup/Startup.h"
#include "support/ExpectedMessages.h"
#include "support/FakePlatform.h"
#include "support/TempDir.h"
#include "updater/SelfUpdate.h"
#include "updater/Updater.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;

const std::string kPemOnDisk =
    "-----BEGIN PUBLIC KEY-----\r\nMIIBtzCCASsGByqGSM44BAEwggEeAoGBAP\r\n-----END PUBLIC KEY-----\r\n";
// The same key once its line endings have been read as text, which is the form expected in the
// set_dsa_pub_pem call.
const std::string kPemAsText =
    "-----BEGIN PUBLIC KEY-----\nMIIBtzCCASsGByqGSM44BAEwggEeAoGBAP\n-----END PUBLIC KEY-----\n";

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned, because a byte from 0x80 up could be negative as a plain char and index
    // before the start of the digits. The letter a, 0x61, gives "61".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A NUL-terminated narrow string as the stand-in records it.
std::string narrowBytes(const std::string& text) { return hexOf(text + '\0'); }

// A NUL-terminated UTF-16LE string of ASCII text.
std::string wideBytes(const std::string& ascii) {
    std::string bytes;
    // The terminator is part of the loop and gets its own zero byte: "ab" becomes 61 00 62 00 00
    // 00. This holds for ASCII only, where the high byte of each UTF-16 unit is zero.
    for (char c : ascii + '\0') {
        bytes += c;
        bytes += '\0';
    }
    return hexOf(bytes);
}

std::string addressOf(Updater::EntryPoint entry) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<std::uintptr_t>(entry);
    return out.str();
}

// The launcher's start-up as main wires it, with the self-update calls where they go.
[[noreturn]] void launcherMain(const Settings& s, const Platform& p) {
    try {
        // Comes before the run log, so a library that cannot be loaded ends start-up with no log
        // folder made.
        auto sparkle = loadSelfUpdateLibrary(s, p);
        openRunLog(s, p);
        LauncherQueues queues = startWorker(run_launcher);
        // QApplication keeps references to argc and argv, so both have to live as long as app
        // does.
        int argc = 1;
        char name[] = "pellwick-launcher";
        char* argv[] = {name, nullptr};
        gui::LauncherApplication app(argc, argv);
        gui::LauncherFrame frame(QString::fromUtf8(texts::GUI_WindowTitle), queues.launcherToGui, queues.guiToLauncher);
        // Needs the queue from startWorker and runs once the frame exists, so a request to close
        // made during the update check has a window to reach.
        initialiseSelfUpdate(sparkle, queues.launcherToGui, s);
        // Status 99 differs from the 0 and 1 that the death tests expect, so a window that stays
        // open fails the test and does not hang it.
        QTimer::singleShot(20000, [] { exitProcess(99); });  // bounds the test if the window never closes
        exitProcess(app.exec());
    } catch (...) {
        std::cerr << "pellwick-launcher: " << describeFailure(std::current_exception()) << '\n';
        exitProcess(1);
    }
}

// A development run on Windows: the stand-in lies at PATCHER_BASE/WinSparkle.dll and the key under
// RESOURCES_BASE. Each test loads a fresh copy of the stand-in with its own record.
class SelfUpdate : public ::testing::Test {
protected:
    // Declared ahead of recordPath, whose initialiser calls base.file; members are initialised in
    // order of declaration.
    test::TempDir base;
    test::FakePlatform platform_;
    std::string recordPath = base.file("calls.txt");

    void SetUp() override {
        fs::copy_file(FAKE_WINSPARKLE_PATH, base.file("WinSparkle.dll"));
        base.write("resources/dsa_pub.pem", kPemOnDisk);
        platform_.os = "win32";
        platform_.arch = "AMD64";
        platform_.env["PATCHER_BASE"] = base.path();
        platform_.env["RESOURCES_BASE"] = base.path();
        ::setenv("FAKE_WINSPARKLE_RECORD", recordPath.c_str(), 1);
        ::unsetenv("FAKE_WINSPARKLE_ON_CHECK");
    }

    // Works from platform_ as it is at the time of the call, so a test changes the system, folders
    // or variables first and calls this afterwards.
    Settings makeSettings(bool packaged = false) const {
        BuildInfo b = BuildInfo::compiledIn();
        b.version = "1.5.9";
        b.packaged = packaged;
        b.packagedFilesDir = ".";
        return Settings(b, platform_);
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(fs::exists(recordPath) ? test::TempDir::read(recordPath) : std::string());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits (bounded) for the stand-in's own thread to finish.
    void joinLibraryThread() const {
        // Opening the same path again yields the copy that is already loaded, not a second one, so
        // the join acts on the thread which that copy started.
        QLibrary lib(QString::fromStdString(base.file("WinSparkle.dll")));
        ASSERT_TRUE(lib.load());
        auto join = reinterpret_cast<void (*)()>(lib.resolve("fake_winsparkle_join"));
        ASSERT_NE(join, nullptr);
        join();
    }
};

using SelfUpdateDeathTest = SelfUpdate;

TEST_F(SelfUpdate, ConstructionHandsWinSparkleItsSettingsInOrderAndTheCheckFollows) {
    Settings s = makeSettings();
    auto sparkle = loadSelfUpdateLibrary(s, platform_);
    ASSERT_NE(sparkle, nullptr);
    EXPECT_EQ(sparkle->location, base.path() + "/WinSparkle.dll");
    MessageQueue toGui;
    Updater updater(toGui, sparkle, s);
    updater.checkForUpdates();

    // Asking again with the same key returns the pointers that the constructor registered. The
    // count of 2 shows that these lookups added nothing.
    std::string canShutdown = addressOf(updater.wrapCallback(Updater::Operation::canShutdown, Updater::CType::int_));
    std::string shutdown = addressOf(updater.wrapCallback(Updater::Operation::requestShutdown));
    EXPECT_EQ(updater.cachedEntryPoints(), 2u);
    ASSERT_EQ(s.DefaultAppcast, "https://" + BuildInfo::compiledIn().hosts.download + "/launcher/windows/appcast.xml");
    // The order matters as much as the values: every setting and both callbacks are handed over
    // before init, and the check comes last.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "set_appcast_url " + narrowBytes(s.DefaultAppcast),
                           "set_app_details " + wideBytes("Pellwick Oskaval") + " " + wideBytes("Pellwick Launcher") +
                               " " + wideBytes("1.5.9"),
                           "set_dsa_pub_pem " + narrowBytes(kPemAsText),
                           "set_can_shutdown_callback " + canShutdown,
                           "set_shutdown_request_callback " + shutdown,
                           "init",
                           "check_update_without_ui",
                       }));
    EXPECT_TRUE(toGui.empty());
}

TEST_F(SelfUpdate, SameCallbackKeyGivesTheIdenticalEntryPointBoundToItsHook) {
    Settings s = makeSettings();
    auto sparkle = loadSelfUpdateLibrary(s, platform_);
    MessageQueue toGui;
    Updater updater(toGui, sparkle, s);
    using Op = Updater::Operation;
    using T = Updater::CType;

    auto canShutdown = updater.wrapCallback(Op::canShutdown, T::int_);
    // An empty argument list is the default, so naming it gives the same key. Likewise, T::none
    // below is the default result type.
    EXPECT_EQ(updater.wrapCallback(Op::canShutdown, T::int_, {}), canShutdown);
    // Both entry points date from the constructor, so the calls in this part find them and add
    // none.
    EXPECT_EQ(updater.cachedEntryPoints(), 2u);
    auto shutdown = updater.wrapCallback(Op::requestShutdown);
    EXPECT_EQ(updater.wrapCallback(Op::requestShutdown, T::none), shutdown);
    EXPECT_EQ(updater.cachedEntryPoints(), 2u);

    // Another key is another entry point.
    auto canShutdownNoResult = updater.wrapCallback(Op::canShutdown);
    // The result type is part of the key: canShutdown without a result is a third entry point,
    // although the operation is the same.
    EXPECT_NE(canShutdownNoResult, canShutdown);
    EXPECT_NE(canShutdownNoResult, shutdown);
    EXPECT_EQ(updater.cachedEntryPoints(), 3u);
    // A signature with an argument is refused for this operation.
    EXPECT_THROW(updater.wrapCallback(Op::canShutdown, T::int_, {T::int_}), Error);

    // EntryPoint is called without a result below, so the pointer is cast back to the
    // int-returning type it was made for before its answer is read. The answer 1 permits closing,
    // and asking puts nothing on the queue.
    EXPECT_EQ(reinterpret_cast<int (*)()>(canShutdown)(), 1);
    EXPECT_TRUE(toGui.empty());
    shutdown();
    EXPECT_EQ(toGui.tryTake(), ToWindow{ExitWindow{}});
    EXPECT_TRUE(toGui.empty());

    // A second hook's entry points call that hook, not the first.
    MessageQueue otherQueue;
    Updater other(otherQueue, sparkle, s);
    auto otherShutdown = other.wrapCallback(Op::requestShutdown);
    EXPECT_NE(otherShutdown, shutdown);
    // Both hooks share one loaded library but have separate queues, so the message must appear in
    // the second queue while the first stays empty.
    otherShutdown();
    EXPECT_TRUE(toGui.empty());
    EXPECT_EQ(otherQueue.tryTake(), ToWindow{ExitWindow{}});
}

TEST_F(SelfUpdate, ShutdownRequestFromTheLibrarysThreadPutsOnlyLauncherExit) {
    ::setenv("FAKE_WINSPARKLE_ON_CHECK", "shutdown", 1);
    Settings s = makeSettings();
    MessageQueue toGui;
    toGui.put(StatusLine{texts::PromptForCredentials});  // the worker is waiting for credentials
    Updater updater(toGui, loadSelfUpdateLibrary(s, platform_), s);
    updater.checkForUpdates();
    // The shutdown request comes from the library's thread, so the queue and the record are
    // complete only after this join.
    joinLibraryThread();

    // The older status line comes out first and intact: the exit message is added behind it and
    // does not replace it.
    EXPECT_EQ(toGui.tryTake(), StatusLine{texts::PromptForCredentials});
    std::optional<ToWindow> exit = toGui.tryTake();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, ToWindow{ExitWindow{}});
    EXPECT_TRUE(toGui.empty());
    auto c = calls();
    // Guards the index c.size() - 2, which would wrap around for a shorter list.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2], "can_shutdown_callback -> 1 on the library's thread");
    EXPECT_EQ(c.back(), "shutdown_request_callback on the library's thread");
}

TEST_F(SelfUpdate, NothingIsLoadedOrCalledOutsideWindows) {
    // With the file gone, an attempt to load it would fail and not pass unnoticed.
    fs::remove(base.file("WinSparkle.dll"));
    for (const char* os : {"linux", "darwin", "freebsd"}) {
        platform_.os = os;
        Settings s = makeSettings();
        EXPECT_EQ(loadSelfUpdateLibrary(s, platform_), nullptr) << os;
        MessageQueue toGui;
        // Without a library there is no updater, and the null result is not an error.
        EXPECT_EQ(initialiseSelfUpdate(nullptr, toGui, s), nullptr);
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(SelfUpdate, LibraryComesFromThePackagedFilesWhenPackagedAndFromTheBaseInADevelopmentRun) {
    platform_.exeDir = "/opt/pellwick";
    // PATCHER_BASE is still set here, so this also shows that a packaged build takes the library
    // from beside its executable and not from the base.
    EXPECT_EQ(sparkleLibraryLocation(makeSettings(true)), "/opt/pellwick/WinSparkle.dll");
    EXPECT_EQ(sparkleLibraryLocation(makeSettings(false)), base.path() + "/WinSparkle.dll");
    platform_.env.erase("PATCHER_BASE");
    // Without the variable the base is "./", and joining the name with a slash leaves the double
    // slash in the path.
    EXPECT_EQ(sparkleLibraryLocation(makeSettings(false)), ".//WinSparkle.dll");

    // The library name is a seam: here it names the stand-in among the packaged files.
    fs::path standIn(FAKE_WINSPARKLE_PATH);
    platform_.exeDir = standIn.parent_path().string();
    auto sparkle = loadSelfUpdateLibrary(makeSettings(true), platform_, standIn.filename().string());
    ASSERT_NE(sparkle, nullptr);
    EXPECT_EQ(sparkle->location, standIn.string());
}

TEST_F(SelfUpdate, KeyIsReadAsTextWithEveryLineEndingMadeNewline) {
    // "\r\n" counts as one line ending, and so does a lone "\r". In "a\n\r\nb" there are two
    // endings, so two newlines remain. A text without a final newline does not gain one.
    for (auto [onDisk, asText] : std::vector<std::pair<std::string, std::string>>{{"a\r\nb\r\n", "a\nb\n"},
                                                                                  {"a\rb", "a\nb"},
                                                                                  {"a\n\r\nb", "a\n\nb"},
                                                                                  {"", ""},
                                                                                  {"no newline", "no newline"}}) {
        EXPECT_EQ(readPublicKeyText(base.write("k.pem", onDisk)), asText);
    }
}

TEST_F(SelfUpdateDeathTest, CleanupRunsExactlyOnceWhicheverWayTheProcessEnds) {
    Settings s = makeSettings();
    struct Ending {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*end)();
        int status;
    };
    for (const Ending& ending : {
             Ending{"exitProcess(0)", [] { exitProcess(0); }, 0},
             Ending{"exitProcess(1)", [] { exitProcess(1); }, 1},
             Ending{"exit(0)", [] { std::exit(0); }, 0},
         }) {
        fs::remove(recordPath);
        // The library is loaded inside the child, and its cleanup runs as that child exits. The
        // record is a file, so it outlives the child and can be read here.
        EXPECT_EXIT(
            {
                MessageQueue toGui;
                initialiseSelfUpdate(loadSelfUpdateLibrary(s, platform_), toGui, s);
                ending.end();
            },
            ::testing::ExitedWithCode(ending.status), "")
            << ending.name;
        auto c = calls();
        EXPECT_EQ(std::count(c.begin(), c.end(), "cleanup"), 1) << ending.name;
        ASSERT_FALSE(c.empty());
        // Being last as well as single, cleanup did not run ahead of any other library call.
        EXPECT_EQ(c.back(), "cleanup") << ending.name;
    }
}

TEST_F(SelfUpdateDeathTest, ExitRequestWhileTheWorkerWaitsClosesTheWindowWithStatusZero) {
    ::setenv("FAKE_WINSPARKLE_ON_CHECK", "shutdown", 1);
    Settings s = makeSettings();
    // The whole launcher runs in the child. The library's request closes the window, app.exec
    // returns, and its value becomes the exit status.
    EXPECT_EXIT(
        {
            installSettings(s);
            ScopedPlatform scoped(platform_);
            launcherMain(s, platform_);
        },
        ::testing::ExitedWithCode(0), "");
    auto c = calls();
    // Needed before taking c.end() - 5, which would be out of range on a shorter list.
    ASSERT_GE(c.size(), 5u);
    // The last two places are certain even though two threads write: cleanup joins the library's
    // thread before it records itself, so that thread's lines always come first.
    EXPECT_EQ(std::vector<std::string>(c.end() - 5, c.end()),
              (std::vector<std::string>{"init", "check_update_without_ui",
                                        "can_shutdown_callback -> 1 on the library's thread",
                                        "shutdown_request_callback on the library's thread", "cleanup"}));
    EXPECT_EQ(std::count(c.begin(), c.end(), "cleanup"), 1);
    EXPECT_TRUE(fs::is_directory(base.file("logs_launcher")));
}

TEST_F(SelfUpdateDeathTest, LibraryThatCannotBeLoadedEndsStartupBeforeTheLogDirectory) {
    // The first round has no file at all, and the second has one that is no library. Both must end
    // in the same message and status.
    for (bool present : {false, true}) {
        fs::remove(base.file("WinSparkle.dll"));
        if (present) base.write("WinSparkle.dll", "MZ, but not a library");
        Settings s = makeSettings();
        EXPECT_EXIT(
            {
                installSettings(s);
                ScopedPlatform scoped(platform_);
                launcherMain(s, platform_);
            },
            ::testing::ExitedWithCode(1), "pellwick-launcher: pkv::Error: Cannot load .*/WinSparkle.dll");
        // The child stopped while loading the library, which comes before openRunLog in
        // launcherMain.
        EXPECT_FALSE(fs::exists(base.file("logs_launcher")));
        // Repeated in this process to show that the failure is an exception, which launcherMain
        // turns into status 1.
        EXPECT_THROW(loadSelfUpdateLibrary(s, platform_), Error);
    }
}

TEST_F(SelfUpdateDeathTest, UnreadableKeyEndsStartupAfterTheWindowWithoutInitialisingOrCleaningUp) {
    fs::remove(base.file("resources/dsa_pub.pem"));
    Settings s = makeSettings();
    EXPECT_EXIT(
        {
            installSettings(s);
            ScopedPlatform scoped(platform_);
            launcherMain(s, platform_);
        },
        ::testing::ExitedWithCode(1),
        "pellwick-launcher: pkv::FileSystemError: The update signing key cannot be read: Cannot open "
        ".*resources/dsa_pub.pem");
    auto c = calls();
    // The key is read after the application details and before the key call, so exactly two calls
    // were made. Neither init nor cleanup is among them: a library that was never initialised is
    // not cleaned up either.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].rfind("set_appcast_url ", 0), 0u);
    EXPECT_EQ(c[1].rfind("set_app_details ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(base.file("logs_launcher")));  // start-up got past its first steps
}

}  // namespace
}  // namespace pkv
