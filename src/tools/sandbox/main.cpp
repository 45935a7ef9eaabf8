// SPDX-License-Identifier: Apache-2.0
// pellwick-sandbox: the game operator's services on 127.0.0.1, for development, demos and tests.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "GameContent.h"
#include "SandboxOptions.h"
#include "SandboxServer.h"
#include "platform/Platform.h"

#ifndef PKV_SANDBOX_CONTENT_DIR
// Runs the sandbox in the foreground until a stop signal comes. Options are parsed first, and help
// and version return before anything is created. Then the order matters: the content directory is
// settled, the stop signals are blocked, the state directory is locked, and after that the server
// is built and started. The main thread sleeps in sigwait and then stops the server. The exit
// status is 2 for bad options, 1 for a failure and 0 otherwise.
#define PKV_SANDBOX_CONTENT_DIR ""
#endif
#ifndef PKV_SANDBOX_VERSION
#define PKV_SANDBOX_VERSION ""
#endif

int main(int argc, char** argv) {
    using namespace pkv::sandbox;
    SandboxOptions options;
    Asked asked = Asked::Run;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), asked);
    } catch (const std::invalid_argument& e) {
        std::cerr << "pellwick-sandbox: " << e.what() << "\nTry 'pellwick-sandbox --help' for the options.\n";
        return 2;
    }
    if (asked == Asked::Help) {
        std::cout << usage();
        return 0;
    }
    if (asked == Asked::Version) {
        std::cout << "pellwick-sandbox " << PKV_SANDBOX_VERSION << '\n';
        return 0;
    }
    try {
        if (options.contentDir.empty()) {
            // A relative default is the installed demo game's place beside the executable's directory.
            std::filesystem::path builtIn(PKV_SANDBOX_CONTENT_DIR);
            if (builtIn.is_relative()) {
                builtIn = (std::filesystem::path(pkv::platform().executableDirectory()) / builtIn).lexically_normal();
            }
            options.contentDir = builtIn.string();
        }

        // Every thread made from here on inherits the blocked signals; main takes them with sigwait.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
        // process.
        std::signal(SIGPIPE, SIG_IGN);

        std::filesystem::create_directories(options.stateDir);
        std::string lockPath = (std::filesystem::path(options.stateDir) / "lock").string();
        // The lock belongs to the open descriptor, not to the file's existence. A lock file left
        // by a crashed run does not block the next one, and lockFd must stay open while the server
        // runs.
        int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            std::cerr << "pellwick-sandbox: another sandbox is using " << options.stateDir << '\n';
            return 1;
        }

        SandboxServer server(options, GameContent::load(options.contentDir));
        server.start();
        std::cout << "pellwick-sandbox: ready; CA "
                  << std::filesystem::absolute(options.stateDir / std::filesystem::path("ca.pem")).string();
        for (HostId id : kAllHosts) std::cout << ' ' << hostName(id) << '=' << server.port(id);
        // endl flushes, so a script reading this line through a pipe gets the ports at once.
        std::cout << " control=" << server.controlPort() << std::endl;

        int sig = 0;
        sigwait(&stopSignals, &sig);
        std::cout << "pellwick-sandbox: stopping (signal " << sig << ")" << std::endl;
        server.stop();
        ::close(lockFd);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pellwick-sandbox: " << e.what() << '\n';
        return 1;
    }
}
