// SPDX-License-Identifier: Apache-2.0
#include "PublishProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

// POSIX leaves this declaration to the program. Passing it on gives the child the test's
// environment, including the XDG_CACHE_HOME that the publish tests set.
extern char** environ;

namespace pkv::test {

PublishProcess::PublishProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argStrings{PKV_PUBLISH_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers lead into argStrings, so they are taken only once that list is complete, and it
    // must outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of other children; one holding a write end would
    // delay end of file. The copies dup2 makes as 1 and 2 lose the flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
}

PublishProcess::~PublishProcess() {
    if (!ended_) {
        kill();
        wait();
    }
    for (int fd : {out_.fd, err_.fd}) {
        if (fd >= 0) ::close(fd);
    }
}

// True also when nothing arrived in time, so callers keep their own deadline. poll skips an entry
// whose descriptor is -1.
bool PublishProcess::readSome(int milliseconds) {
    pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
    if (out_.fd < 0 && err_.fd < 0) return false;
    if (::poll(fds, 2, milliseconds) <= 0) return true;
    for (auto [p, stream] : {std::pair{&fds[0], &out_}, std::pair{&fds[1], &err_}}) {
        // A hang-up is reported though only POLLIN was asked for; the read then returns 0 and the
        // stream is closed.
        if (p->revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(stream->fd, buffer, sizeof buffer);
        if (n > 0) {
            stream->text.append(buffer, static_cast<std::size_t>(n));
        } else {
            ::close(stream->fd);
            stream->fd = -1;
        }
    }
    return true;
}

// Both streams are drained whichever is searched, so the child cannot block on a full pipe. Text
// read earlier counts too.
bool PublishProcess::waitFor(const std::string& text, const Stream& stream, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (stream.text.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || !readSome(50)) return false;
    }
    return true;
}

void PublishProcess::kill() {
    // After wait() the process id may belong to another process, so no signal is sent.
    if (!ended_) ::kill(pid_, SIGKILL);
}

int PublishProcess::wait() {
    if (ended_) return status_;
    // A run that hangs is ended after two minutes rather than holding the test forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
    while (readSome(100)) {
        if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    // Exit code 2 gives 2; a death by SIGKILL gives -SIGKILL.
    status_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    return status_;
}

}  // namespace pkv::test
