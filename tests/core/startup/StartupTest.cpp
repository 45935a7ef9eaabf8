// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "errors/Error.h"
#include "logging/LogDirectory.h"
#include "logging/Logger.h"
#include "messages/Texts.h"
#include "settings/Settings.h"
#include "startup/Startup.h"
#include "support/ExpectedMessages.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;

// Exercises the start of the launcher: opening the run log, turning failures into messages, and
// ending the process. Most tests point PATCHER_BASE at a temporary folder, build Settings from
// this build description and call openRunLog or runWithTopLevelHandler. The log sink and the
// installed settings are shared by the whole process, so tests that open a run log here close it
// before reading files. Cases that end the process or change its user run in a child, whose exit
// status carries the result back.
BuildInfo testBuild() {
    BuildInfo b = BuildInfo::compiledIn();
    b.version = "1.5.9";
    b.packaged = false;
    return b;
}

TEST(Startup, RunLogIsCreatedUnderTheBaseAndStartsWithTheVersion) {
    test::TempDir base;
    test::FakePlatform p;
    p.env["PATCHER_BASE"] = base.path();
    p.pid = 4242;
    Settings s(testBuild(), p);
    // With the new log there would be 21 files. Pruning brings them down to 16, and the search
    // below makes sure that the new one is among those left.
    for (int i = 0; i < 20; ++i) base.write("logs_launcher/old" + std::to_string(i) + ".log", "x");
    openRunLog(s, p);
    LogSink::close();
    std::vector<fs::path> logs;
    for (auto& e : fs::directory_iterator(base.file("logs_launcher"))) logs.push_back(e.path());
    EXPECT_EQ(logs.size(), 16u);
    // The process id ends the file name, which tells this run's log from the old ones without
    // knowing the time in it.
    auto ours = std::find_if(logs.begin(), logs.end(), [](const fs::path& q) {
        return q.filename().string().find("_4242.log") != std::string::npos;
    });
    ASSERT_NE(ours, logs.end());
    std::string text = test::TempDir::read(ours->string());
    // The pattern covers the text from start to end, so the version line must be the only one in a
    // fresh log. One to three digits are accepted after the comma.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4},\d{1,3} root INFO Starting v1\.5\.9\n$)")))
        << text;
}

TEST(Startup, AGameFolderThatDoesNotExistIsSaidSoInPlainWords) {
    test::TempDir outer;
    test::FakePlatform p;
    // Two levels are missing, so creating either of them on the way would show in the last check.
    p.env["PATCHER_BASE"] = outer.file("missing/game");
    Settings s(testBuild(), p);
    try {
        openRunLog(s, p);
        FAIL();
    } catch (const FileSystemError&) {
        EXPECT_EQ(startupFailureText(std::current_exception()),
                  "The game folder " + outer.file("missing/game") + " does not exist");
    }
    EXPECT_FALSE(fs::exists(outer.file("missing"))) << "nothing is created on the way";
}

// Another user who can write the installation puts a link where the run logs go: pruning and writing
// through it would delete and fill the folder it names. Start-up stops, saying so, and touches nothing.
TEST(Startup, ALinkAtTheLogFolderOrTheRunLogIsRefusedInPlainWords) {
    for (bool atFolder : {true, false}) {
        SCOPED_TRACE(atFolder ? "log folder" : "run log");
        test::TempDir base;
        test::FakePlatform p;
        p.env["PATCHER_BASE"] = base.path();
        p.pid = 4242;
        // The run log's name has the start's second in it: a fixed clock names the same file here and there.
        p.wallClock = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
        Settings s(testBuild(), p);
        // Thirty files are more than the 16 logs that pruning leaves, so pruning through a link to
        // this folder would lose some of them.
        for (int i = 0; i < 30; ++i) base.write("elsewhere/file" + std::to_string(i), "kept");
        std::string link = base.file("logs_launcher");
        if (!atFolder) {
            fs::create_directory(link);
            // The link must have the exact name that openRunLog will choose, so it is built from
            // the same clock and process id.
            link += "/" + runLogFileName(p.now(), p.processId());
        }
        fs::create_symlink(atFolder ? base.file("elsewhere") : base.file("elsewhere/file0"), link);
        try {
            openRunLog(s, p);
            ADD_FAILURE() << "not refused";
        } catch (const FileSystemError&) {
            const std::string text = startupFailureText(std::current_exception());
            // rfind with position 0 matches only at the start, so this checks the beginning of the
            // message and leaves its ending open.
            EXPECT_EQ(text.rfind((atFolder ? "The log folder " : "The run log ") + link + " is a link", 0), 0u) << text;
        }
        LogSink::close();
        int kept = 0;
        // Counting only files that still read "kept" catches both a deleted file and one that was
        // written to, such as file0 behind the run log's link.
        for (auto& e : fs::directory_iterator(base.file("elsewhere"))) kept += test::TempDir::read(e.path()) == "kept";
        EXPECT_EQ(kept, 30);
    }
}

// Root writes anywhere: as root, the run is made by another user in a child process.
TEST(Startup, AGameFolderTheLauncherMayNotWriteStartsWithoutARunLog) {
    test::TempDir outer;
    const std::string game = outer.file("game");
    fs::create_directories(game);
    ::chmod(game.c_str(), 0555);
    ::chmod(outer.path().c_str(), 0755);
    test::FakePlatform p;
    p.env["PATCHER_BASE"] = game;
    Settings s(testBuild(), p);
    ::testing::internal::CaptureStderr();
    // Giving up root cannot be undone within a process, so it happens in a child. The child leaves
    // through _exit, which skips the exit handlers and the test runner inherited from the parent.
    pid_t child = ::fork();
    if (child == 0) {
        // The exit status tells the outcomes apart: 3 if the user could not be changed, 2 if a run
        // log was opened after all, 1 for an exception and 0 for the expected message.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        try {
            auto noRunLog = openRunLog(s, p);
            if (noRunLog) std::cerr << *noRunLog << std::endl;
            ::_exit(noRunLog ? 0 : 2);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // Capturing began before the fork, so the child's message lands in the same capture. The
    // folder's mode is put back before the first assertion, which would leave the test on failure.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::chmod(game.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "start-up failed";
    EXPECT_TRUE(err.starts_with(texts::fill(texts::FolderNotWritableForUpdate, game))) << err;
    EXPECT_FALSE(fs::exists(game + "/logs_launcher"));
}

TEST(Startup, FailureEscapingTheFlowBecomesTheFatalErrorMessageLogAndCrashFile) {
    test::TempDir base;
    test::FakePlatform p;
    p.env["PATCHER_BASE"] = base.path();
    // runWithTopLevelHandler receives no settings, so the installed ones decide where crash.txt
    // goes.
    installSettings(Settings(testBuild(), p));
    test::LogCapture capture;
    MessageQueue toGui;
    ::testing::internal::CaptureStderr();
    runWithTopLevelHandler([] { throw Error("version document is not an array"); }, toGui);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(toGui.tryTake(), (ErrorNotice{"Encountered a fatal error. Details saved to crash.txt", true}));
    EXPECT_TRUE(toGui.empty());
    // The log gets just this one line; the details of the failure go to standard error and the
    // crash file.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"root ERROR A crash has been encountered"});
    EXPECT_NE(err.find("pkv::Error: version document is not an array"), std::string::npos) << err;
    std::string crash = test::TempDir::read(base.file("crash.txt"));
    // The file opens with the type and text of the exception, and the indented "at" lines of the
    // trace come after them.
    EXPECT_EQ(crash.rfind("pkv::Error: version document is not an array\n", 0), 0u) << crash;
    EXPECT_NE(crash.find("    at "), std::string::npos);
}

TEST(Startup, FlowThatEndsNormallySendsNothing) {
    MessageQueue toGui;
    runWithTopLevelHandler([] {}, toGui);
    EXPECT_TRUE(toGui.empty());
}

TEST(StartupDeathTest, ProcessEndsAtOnceWhileTheWorkerWaitsOnItsQueue) {
    // The statement runs in a child process, so the worker and the hook exist only there. The
    // hook's text on standard error proves that hooks run before the process ends.
    EXPECT_EXIT(
        {
            bool hookRan = false;
            addExitHook([&] {
                hookRan = true;
                std::fputs("hook\n", stderr);
            });
            LauncherQueues q = startWorker([](InputQueue& in, MessageQueue& out) {
                out.put(ShowWindow{});
                // Nothing is ever put on this queue, so an exitProcess that waited for the worker
                // to return would hang here.
                in.take();  // blocks for ever
            });
            q.launcherToGui.take();
            exitProcess(0);
        },
        ::testing::ExitedWithCode(0), "hook");
}

}  // namespace
}  // namespace pkv
