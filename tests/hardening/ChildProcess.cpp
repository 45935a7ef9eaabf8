// SPDX-License-Identifier: Apache-2.0
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "launcher/PatcherSetup.h"
#include "launcher/WindowReports.h"
#include "messages/MessageQueue.h"
#include "patcher/Patcher.h"
#include "platform/Platform.h"
#include "savedlogins/SavedLoginStore.h"
#include "settings/Settings.h"

// Starts this test program again as a child process, watches for its end and holds the work two of
// those children do. The parent calls spawnSelf, may wait on the pipe with readByte, and finally
// passes the pid to waitChild, which reaps it. In the child, patchChild makes one patch run and
// returns, while storeChild keeps saving until it is killed or its announcement fails.
extern char** environ;

namespace pkv::test {

Child spawnSelf(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool pipeOutput) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Written after the inherited variables, so the caller's value wins when a name is in both.
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

    std::vector<std::string> argStrings{"/proc/self/exe"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These hold pointers into argStrings and envStrings, so both must be complete by now: a later
    // push_back could move the strings.
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2] = {-1, -1};
    // Close-on-exec keeps both original ends out of the child; the copy made by dup2 lacks the
    // flag and survives.
    if (pipeOutput && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is not the announcement pipe: the libraries' start-up lines go there.
    if (pipeOutput) posix_spawn_file_actions_adddup2(&actions, fds[1], kAnnouncementFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    int rc = posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeOutput) {
        // While the parent held this end open, readByte would not see the end of the pipe when the
        // child dies.
        close(fds[1]);
        child.outputFd = fds[0];
    }
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    return child;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1000;
    }
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool childEnded(pid_t pid) {
    // WNOWAIT leaves the child to be reaped by waitChild. With WNOHANG the call also succeeds
    // while the child runs, but si_pid then stays 0.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool readByte(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    // 0.5 seconds becomes 500 ms. A closed pipe also wakes poll, and read then returns 0, hence
    // false.
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char c;
    return read(fd, &c, 1) == 1;
}

int patchChild(int argc, char** argv) {
    if (argc < 4) return 2;
    BuildInfo build;
    build.version = "1.5.9";
    std::string host = argv[2];
    build.hosts = {host, host, host, host, host};
    build.extraCaFile = argv[3];
    const PatcherConfig config = patcherConfig(Settings(build, platform()), platform());
    MessageQueue output;
    WindowReports reports(output);
    try {
        Patcher patcher(config, reports);
        patcher.run();
        patcher.release();
    } catch (...) {
        return 1;
    }
    return 0;
}

int storeChild(int argc, char** argv) {
    if (argc < 4) return 2;
    struct Discard : std::streambuf {
        // Returning the character reports it as written, so the stream does not fail.
        int overflow(int c) override { return c; }
    } discard;
    std::ostream quiet(&discard);
    SavedLoginStore store(SavedLoginStore::Options{argv[2], nullptr, &quiet, {}});
    store.get_saved_logins();
    const std::string run = argv[3];
    for (long i = 0;; ++i) {
        // Fifty accounts whose cookies keep changing; the first save is announced on kAnnouncementFd.
        store.save_login("user" + std::to_string(i % 50), "cookie-" + run + "-" + std::to_string(i));
        // 7 and 50 share no factor, so fifty rounds select every account: user0, user7, user14 and
        // so on.
        store.select_login("user" + std::to_string((i * 7) % 50));
        if (i == 0) {
            char ready = '1';
            if (write(kAnnouncementFd, &ready, 1) != 1) return 3;
        }
    }
}

}  // namespace pkv::test
