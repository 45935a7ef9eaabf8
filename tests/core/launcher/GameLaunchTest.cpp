// SPDX-License-Identifier: Apache-2.0
// The game launch with real engine programs: what the engine receives (environment, arguments,
// directory, streams, session, descriptors) and how its exit code is read.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WorkerHarness.h"
#include "logging/Logger.h"
#include "messages/Texts.h"
#include "patcher/Sha1.h"
#include "settings/Settings.h"
#include "support/LogCapture.h"

namespace pkv::test {
namespace {

// A file that cannot be opened gives an empty string, so a record the engine never wrote shows up
// as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newline that ends the text adds no empty last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Descriptors of this process that a started program inherits (not close-on-exec), above the three
// standard ones.
std::set<int> inheritableDescriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        int fd = std::atoi(e->d_name);
        // The listing includes the descriptor opendir itself holds, and atoi would turn "." and
        // ".." into 0.
        if (e->d_name[0] == '.' || fd == own || fd < 3) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// What one start of the engine recorded.
struct EngineRun {
    std::string dir;
    std::map<std::string, std::string> env;
    std::string argc, argv0, cwd, sid, pid;
    std::vector<std::string> streams;  // targets of descriptors 0, 1, 2
    std::set<int> otherFds;            // descriptors above 2 it was given
};

// Runs the worker against a shell script that stands in for the engine. Each start of the script
// writes what it was given into a directory of its own under records, which engineRun reads back.
// The login service, store, patcher and fetch are replaced through the worker's seams, so a test
// sets those up first, then starts the worker and sends credentials.
class GameLaunch : public ::testing::Test {
public:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        startDir = cwd;
        char real[PATH_MAX];
        // The script reports its directory with pwd -P, which resolves symbolic links, so the
        // expected path must be resolved too.
        ASSERT_TRUE(realpath(base.path().c_str(), real));
        baseDir = real;
        installLauncherSettings(baseDir, "127.0.0.1:9", "127.0.0.1:9");
        records = joinPath(baseDir, "records");
        ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
        // No execute bit is set: the launch has to add it before the script can run.
        writeEngine(0640);
        os.realSleep = 0.005;
        worker.seams.platform = &os;
        worker.seams.store = &store;
        worker.seams.post = service.seam();
        worker.seams.patcherFactory = scriptedPatchers(std::make_shared<PatcherScript>());
        worker.seams.fetch = [](const std::string&, const http::FetchOptions&) {
            return http::FetchResult{200, R"([{"version": "1.5.9"}])", std::nullopt};
        };
    }
    void TearDown() override {
        // The launch moved this process into the game's directory.
        EXPECT_EQ(chdir(startDir.c_str()), 0);
    }

    // Writes the script and sets its permission bits explicitly, so the process umask does not
    // affect them.
    void writeEngine(mode_t mode) {
        // The run number is the count of run directories so far: run0, then run1. Inside a command
        // substitution $$ is still the script's own process, so readlink sees the script's streams
        // and not the substitution's pipe. Field 6 of the stat file is the session id; cutting at
        // spaces works because the program name has none. With no action file the script exits
        // with 0.
        std::string script =
            "#!/bin/sh\n"
            "d='" +
            records +
            "'\n"
            "r=\"$d/run$(ls \"$d\" | grep -c '^run')\"\n"
            "mkdir \"$r\"\n"
            "env > \"$r/env\"\n"
            "echo $# > \"$r/argc\"\n"
            "echo \"$0\" > \"$r/argv0\"\n"
            "pwd -P > \"$r/cwd\"\n"
            "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
            "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > \"$r/streams\"\n"
            "ls -l /proc/self/fd > \"$r/fds\"\n"
            "cut -d' ' -f6 /proc/$$/stat > \"$r/sid\"\n"
            "echo $$ > \"$r/pid\"\n"
            "echo 'engine says hi'\n"
            "a=$(cat \"$d/action\" 2>/dev/null || echo 0)\n"
            "case $a in kill) kill -TERM $$;; *) exit $a;; esac\n";
        std::string path = joinPath(baseDir, "PKVEngine");
        std::ofstream(path) << script;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // The action stays in force for later starts until it is overwritten. It is either an exit
    // code or the word kill, which makes the script end itself with SIGTERM.
    void nextAction(const std::string& action) { std::ofstream(joinPath(records, "action")) << action << "\n"; }

    // Runs count from 0. Call it only after taking the messages that follow the engine's exit, or
    // the records may be incomplete. Single-value fields keep their final newline, which is why
    // the tests compare with "0\n" and the like.
    EngineRun engineRun(int n) {
        EngineRun run;
        run.dir = joinPath(records, "run" + std::to_string(n));
        for (const auto& line : lines(readFile(joinPath(run.dir, "env")))) {
            // Splits at the first equals sign, so a value may contain more of them.
            auto eq = line.find('=');
            if (eq != std::string::npos) run.env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        run.argc = readFile(joinPath(run.dir, "argc"));
        run.argv0 = readFile(joinPath(run.dir, "argv0"));
        run.cwd = readFile(joinPath(run.dir, "cwd"));
        run.sid = readFile(joinPath(run.dir, "sid"));
        run.pid = readFile(joinPath(run.dir, "pid"));
        run.streams = lines(readFile(joinPath(run.dir, "streams")));
        for (const auto& line : lines(readFile(joinPath(run.dir, "fds")))) {
            auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            std::string target = line.substr(arrow + 4);
            // While listing, ls holds its own directory open, shown as a target such as
            // /proc/1234/fd. The engine was not given that one.
            if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd") {
                continue;  // the listing's own directory
            }
            // In a line ending "12:00 7 -> /x", arrow is the space after the 7. The search
            // backwards from the 7 finds the space before it, and the text between the two is the
            // descriptor number.
            auto space = line.rfind(' ', arrow - 1);
            int fd = std::atoi(line.substr(space + 1, arrow - space - 1).c_str());
            if (fd > 2) run.otherFds.insert(fd);
        }
        return run;
    }

    // Logs in (accepted) and takes the messages up to the hidden window.
    void launch(const std::string& user, bool rememberMe, const std::string& cookie = "C00KIE") {
        // The answer must be in place before the credentials go out, because the login they start
        // consumes it.
        service.answer(R"({"success": "true", "cookie": ")" + cookie + R"(", "gameserver": "gs.example:7198"})");
        worker.sendCredentials(user, "secret", rememberMe);
    }

    std::string startDir;
    std::string baseDir;
    std::string records;
    TempDir base;
    TestPlatform os;
    FakeStore store;
    FakeService service;
    // Declared last and so destroyed first, while the platform, store and service its seams refer
    // to, and the directory, still exist.
    WorkerRun worker;
};

TEST_F(GameLaunch, EngineGetsTheLoginInItsEnvironmentAndNothingElseOfTheLaunchers) {
    // With both streams on a terminal the engine would get that terminal and a new session, and
    // the checks for /dev/null and the launcher's session could not hold.
    if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) GTEST_SKIP() << "run with output to a terminal";
    ::setenv("PKV_LAUNCHER_TEST_VARIABLE", "kept", 1);
    ::setenv("PKV_PERSISTCOOKIE", "stale", 1);
    // The run log is one of the launcher's own descriptors; the game must not get it.
    LogSink::openFile(joinPath(baseDir, "run.log"));
    // Whatever started the test program may have left descriptors open in it, so the expected set
    // is measured and not assumed to be empty.
    std::set<int> inheritable = inheritableDescriptors();

    worker.start();
    launch("ann", true);
    // Two messages come from the worker's start and eleven from a complete launch, thirteen in
    // all: eleven are taken here and two below. The later launch therefore takes just eleven.
    auto first = worker.take(11);
    // Must stop the test on failure, since the lines below index into the list.
    ASSERT_EQ(first.size(), 11u);
    EXPECT_EQ(first[7], (SavedUser{"ann", "C00KIE"}));
    EXPECT_EQ(std::vector<ToWindow>(first.begin() + 8, first.end()),
              (std::vector<ToWindow>{status(texts::GUI_PlayGameFarewell), HideWindow{}, ShowWindow{}}));
    EXPECT_EQ(worker.take(2), (std::vector<ToWindow>{EnableControls{}, status(texts::GUI_PlayAgain)}));
    LogSink::close();

    EngineRun run = engineRun(0);
    EXPECT_EQ(run.env["PKV_PLAYCOOKIE"], "C00KIE");
    EXPECT_EQ(run.env["PKV_GAMESERVER"], "gs.example:7198");
    // The variable was set to "stale" above, so 1 shows that the launch replaces an inherited
    // value.
    EXPECT_EQ(run.env["PKV_PERSISTCOOKIE"], "1");
    EXPECT_EQ(run.env["PKV_LAUNCHER_TEST_VARIABLE"], "kept");
    EXPECT_EQ(run.argc, "0\n");
    // For a script the kernel passes on the path given to exec, so this shows the engine is
    // started by a path relative to the game's directory.
    EXPECT_EQ(run.argv0, "./PKVEngine\n");
    EXPECT_EQ(run.cwd, baseDir + "\n");
    EXPECT_EQ(run.streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(run.sid, std::to_string(getsid(0)) + "\n") << "stays in the launcher's session";
    EXPECT_EQ(run.otherFds, inheritable) << "only what the launcher itself inherited";

    // The owner may now run it; nothing else changed.
    struct stat st {};
    ASSERT_EQ(stat(joinPath(baseDir, "PKVEngine").c_str(), &st), 0);
    // The mask drops the file type bits. 0640 plus the owner's execute bit 0100 is 0740.
    EXPECT_EQ(st.st_mode & 07777, 0740u);
    // The launcher now works in the game's directory.
    char cwd[PATH_MAX];
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), baseDir.c_str());

    // A later launch without remember-me: no PKV_PERSISTCOOKIE at all.
    launch("bob", false, "OTHER");
    EXPECT_EQ(worker.take(11).back(), status(texts::GUI_PlayAgain));
    EngineRun second = engineRun(1);
    EXPECT_EQ(second.env["PKV_PLAYCOOKIE"], "OTHER");
    // The test put this variable into the process environment at the start, so its absence shows
    // that the launch takes it out and does not merely skip setting it.
    EXPECT_EQ(second.env.count("PKV_PERSISTCOOKIE"), 0u);
    ::unsetenv("PKV_LAUNCHER_TEST_VARIABLE");
    ::unsetenv("PKV_PERSISTCOOKIE");
}

// An ordinary exit code is passed on as it is, and death by a signal as the negative signal
// number: SIGTERM is 15, hence -15. Code 19 is a case of its own: no retry is offered, the saved
// login is removed and the player has to log in again.
TEST_F(GameLaunch, ExitCodesAsTheSystemReportsThem) {
    // One answer for each of the three engine starts. Credentials are sent only once; the two
    // later starts come from RetryAnswer.
    for (int i = 0; i < 3; ++i) service.answer(R"({"success": "true", "cookie": "C", "gameserver": "g"})");
    auto patchers = std::make_shared<PatcherScript>();
    // Replaces the fixture's factory so that the test holds the script and can read how many
    // patchers were made and which check each used.
    worker.seams.patcherFactory = scriptedPatchers(patchers);
    nextAction("3");
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    auto got = worker.take(11);
    EXPECT_EQ(got.back(), PlayRetry{3}) << describe(got);

    nextAction("kill");
    worker.send(RetryAnswer{true});
    got = worker.take(10);
    EXPECT_EQ(got.front(), status(kPrompt));
    EXPECT_EQ(got.back(), PlayRetry{-15}) << describe(got);

    nextAction("19");
    worker.send(RetryAnswer{true});
    got = worker.take(12);
    EXPECT_EQ(std::vector<ToWindow>(got.end() - 4, got.end()),
              (std::vector<ToWindow>{ShowWindow{}, EnableControls{}, status(texts::fill(texts::GUI_LoginAgain, "ann")),
                                     ClearPassword{}}))
        << describe(got);
    EXPECT_EQ(store.calls().back(), "remove_login ann");
    EXPECT_EQ(patchers->made, 3);
    // Another try after a crash repairs: its patch run reads every file instead of trusting the records.
    EXPECT_EQ(patchers->checks(), (std::vector<DigestCheck>{DigestCheck::UseRecords, DigestCheck::ReadEveryFile,
                                                            DigestCheck::ReadEveryFile}));
}

// Points this process's standard output (and error) at a pseudo-terminal for a while.
class TerminalStreams {
public:
    // On failure slave_ stays -1 and ready() returns false. O_NOCTTY keeps the terminal from
    // becoming this process's controlling one, and O_CLOEXEC keeps these two descriptors out of
    // the engine. The master does not block, so that written() can stop once nothing is left to
    // read.
    TerminalStreams() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        name_ = ptsname(master_);
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~TerminalStreams() {
        restore();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return slave_ >= 0; }
    const std::string& name() const { return name_; }
    // Both streams are saved even if only one is redirected. Call restore() before attaching
    // again, or the saved copies are overwritten and the original streams lost.
    void attach(bool output, bool error) {
        // Text still buffered belongs to the old target and must go out before the switch.
        std::fflush(nullptr);
        // The copy gets a number of 3 or more and is close-on-exec, so the engine does not inherit
        // it. The descriptors dup2 makes below lack that flag and do pass to a started program.
        savedOut_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        savedErr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (output) dup2(slave_, STDOUT_FILENO);
        if (error) dup2(slave_, STDERR_FILENO);
    }
    // May be called repeatedly: a saved descriptor is set to -1 once put back, so the destructor's
    // call does nothing more after a test has restored.
    void restore() {
        std::fflush(nullptr);
        if (savedOut_ >= 0) dup2(savedOut_, STDOUT_FILENO), close(savedOut_), savedOut_ = -1;
        if (savedErr_ >= 0) dup2(savedErr_, STDERR_FILENO), close(savedErr_), savedErr_ = -1;
    }
    // Reading uses up the text, so each call returns only what arrived since the one before. With
    // nothing waiting, read returns -1 and the loop ends.
    std::string written() {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    int savedOut_ = -1;
    int savedErr_ = -1;
    std::string name_;
};

TEST_F(GameLaunch, GameWritesToTheTerminalInANewSessionOnlyWhenBothStreamsAreTerminals) {
    TerminalStreams terminal;
    ASSERT_TRUE(terminal.ready());
    worker.start();
    // Takes the two messages of the worker's start, so that each launch below accounts for exactly
    // eleven.
    ASSERT_EQ(worker.take(2).size(), 2u);

    // Only standard output a terminal: the game's output is dropped, and it stays in our session.
    terminal.attach(true, false);
    launch("ann", false);
    auto got = worker.take(11);
    // The streams are put back before the checks, so that a failure is reported on the real output
    // and not into the pseudo-terminal.
    terminal.restore();
    EXPECT_EQ(got.back(), status(texts::GUI_PlayAgain)) << describe(got);
    EngineRun detached = engineRun(0);
    EXPECT_EQ(detached.streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(detached.sid, std::to_string(getsid(0)) + "\n");
    // This also empties the terminal, so the text found after the second launch can only come from
    // that launch.
    EXPECT_EQ(terminal.written().find("engine says hi"), std::string::npos);

    // Both: the game writes to the terminal and leads a session of its own.
    terminal.attach(true, true);
    launch("ann", false);
    got = worker.take(11);
    terminal.restore();
    EXPECT_EQ(got.back(), status(texts::GUI_PlayAgain)) << describe(got);
    EngineRun attached = engineRun(1);
    // Standard input is /dev/null even when the output goes to the terminal.
    EXPECT_EQ(attached.streams, (std::vector<std::string>{"/dev/null", terminal.name(), terminal.name()}));
    // A process leads its session when the session id equals its own process id.
    EXPECT_EQ(attached.sid, attached.pid);
    EXPECT_NE(terminal.written().find("engine says hi"), std::string::npos);
}

// The update check read the engine whole and found the manifest's digest; another user who can write the
// installation swaps it before the login ends. It is not started, and the failure says why.
TEST_F(GameLaunch, AnEngineChangedAfterTheUpdateCheckIsNotStarted) {
    auto script = std::make_shared<PatcherScript>();
    // Taken from the file as SetUp wrote it, before onRun replaces the contents.
    script->digests["PKVEngine"] = sha1Hex(readFile(joinPath(baseDir, "PKVEngine")));
    worker.seams.patcherFactory = scriptedPatchers(script);
    test::LogCapture log;
    service.answer(R"({"success": "true"})");
    worker.start();
    script->onRun = [&](int) {
        // Rewriting the file keeps its path and permissions and changes only the contents. If the
        // new script were started, it would leave the file "swapped" as evidence.
        std::ofstream(joinPath(baseDir, "PKVEngine")) << "#!/bin/sh\ntouch '" << joinPath(records, "swapped") << "'\n";
    };
    worker.sendCredentials("ann", "pw", false);
    auto got = worker.take(8);
    EXPECT_EQ(got.back(), EnableControls{}) << describe(got);
    // The controls are enabled first and the failure text follows, so the text is the ninth
    // message.
    EXPECT_EQ(worker.next(), status(texts::GUI_UpdateCheckFailed()));
    EXPECT_NE(access(joinPath(records, "swapped").c_str(), F_OK), 0) << "the swapped engine ran";
    bool said = false;
    for (const auto& record : log.records()) {
        said = said || record.find("The game engine PKVEngine was changed after the update check") != std::string::npos;
    }
    EXPECT_TRUE(said);
}

TEST_F(GameLaunch, MissingEngineFailsIntoThePatchHandlerBeforeTheFarewell) {
    ASSERT_EQ(unlink(joinPath(baseDir, "PKVEngine").c_str()), 0);
    service.answer(R"({"success": "true"})");
    worker.start();
    worker.sendCredentials("ann", "pw", false);
    // In a launch that succeeds the eighth message is SavedUser and the farewell comes ninth. Here
    // EnableControls is eighth and the failure text takes the farewell's place.
    auto got = worker.take(8);
    EXPECT_EQ(got.back(), EnableControls{}) << "the player may try again: " << describe(got);
    EXPECT_EQ(worker.next(), status(texts::GUI_UpdateCheckFailed()));
}

}  // namespace
}  // namespace pkv::test
