// SPDX-License-Identifier: Apache-2.0
// Finding the D-Bus session bus without starting one, and keeping the libraries from starting one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/GameProcess.h"
#include "platform/SessionBus.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

// Checks how a session bus is found from DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR, and how an
// unusable one is replaced in the environment by kNoSessionBusAddress. The parent makes the
// sockets and listeners first, then runs each case in a forked child, which inherits them and sets
// its own variables. A child reports back through its exit status alone, so the checks there
// return a bool instead of using the test macros. The parent's environment stays as it was from
// case to case.
void setOrUnset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// A socket file where a per-user bus would listen.
void bindSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left out of the copy, so the path stays
    // terminated even when it fills the field.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor leaves it on disk. Nothing
    // listens on it, so a lookup that finds it goes by the kind of file and not by a connection.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Runs `check` in a child process (the environment change is one-way) and returns whether it held.
bool inChild(const std::function<bool()>& check) {
    pid_t pid = ::fork();
    // _exit skips destructors, exit handlers and the flushing of copied stdio buffers, so the
    // child neither removes the parent's temporary directories nor prints its pending output
    // twice.
    if (pid == 0) ::_exit(check() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as a failed check, the same as a
    // check that returned false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SessionBus, FoundWithoutStartingOne) {
    test::TempDir withBus, withoutBus;
    bindSocket(withBus.file("bus"));
    withoutBus.write("bus", "a file, not a socket");
    struct Case {
        // An absent value unsets the variable, while an empty string sets it to nothing. The rows
        // try both, and both must fall through to the runtime directory.
        std::optional<std::string> address, runtimeDir;
        bool found;
    };
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", std::nullopt, true},
        {"unix:path=/nowhere", withoutBus.path(), true},  // given: it is the one to use, reachable or not
        {std::nullopt, withBus.path(), true},
        {"", withBus.path(), true},
        {std::nullopt, withoutBus.path(), false},
        {std::nullopt, std::nullopt, false},
        {"", "", false},
        {std::string(kNoSessionBusAddress), withoutBus.path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.value_or("(unset)") + " / " + c.runtimeDir.value_or("(unset)"));
        EXPECT_TRUE(inChild([&] {
            setOrUnset("DBUS_SESSION_BUS_ADDRESS", c.address);
            setOrUnset("XDG_RUNTIME_DIR", c.runtimeDir);
            // A failed expectation in the child would not reach the parent's result, so the
            // comparison is returned and judged outside.
            return sessionBusFound() == c.found;
        }));
    }
}

// A listening socket; with `answer`, a process that answers the first line of every connection with it.
class Listener {
public:
    Listener(const std::string& path, std::optional<std::string> answer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        // Once the socket listens, the kernel completes connections by itself, up to the backlog.
        // A client of a silent listener therefore connects and then waits for an answer that does
        // not come.
        EXPECT_EQ(::listen(fd_, 4), 0);
        if (!answer) return;
        server_ = ::fork();
        // The child serves on the inherited descriptor in an endless loop, so it stays until the
        // destructor kills it.
        if (server_ == 0) {
            for (;;) {
                int client = ::accept(fd_, nullptr, nullptr);
                char buffer[64];
                (void)::read(client, buffer, sizeof buffer);
                (void)::write(client, answer->data(), answer->size());
                ::close(client);
            }
        }
    }
    ~Listener() {
        // The test of the sign matters: with -1, kill would signal every process the user may
        // signal. A forked test child leaves through _exit and so does not get here to stop the
        // parent's server.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        ::close(fd_);
    }

private:
    int fd_ = -1;
    pid_t server_ = -1;
};

TEST(SessionBus, NoBusOrASilentOneIsNotUsedAndTheGameGetsTheGivenEnvironment) {
    using namespace std::chrono_literals;
    test::TempDir dir, runtime, silentRuntime;
    Listener answering(dir.file("answering"), "REJECTED EXTERNAL\r\n");
    Listener silent(dir.file("silent"), std::nullopt);
    Listener silentPerUser(silentRuntime.file("bus"), std::nullopt);
    const std::string silentAddress = "unix:path=" + dir.file("silent");
    struct Case {
        std::string what;
        std::optional<std::string> address;
        std::string runtimeDir;
        // Whether the variable must hold kNoSessionBusAddress afterwards. This is separate from
        // the warning: having no bus at all is replaced silently, a silent bus with a warning.
        bool replaced;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"no bus", std::nullopt, runtime.path(), true, std::nullopt},
        {"an empty address", "", runtime.path(), true, std::nullopt},
        {"a bus that answers", "unix:path=" + dir.file("answering") + ",guid=0123", runtime.path(), false,
         std::nullopt},
        {"a bus that does not answer", silentAddress, runtime.path(), true,
         "The D-Bus session bus at " + silentAddress + " did not answer within 300 ms: D-Bus is not used in this run"},
        {"the second of a list answers", "unix:path=" + dir.file("gone") + ";unix:path=" + dir.file("answering"),
         runtime.path(), false, std::nullopt},
        {"a per-user bus that does not answer", std::nullopt, silentRuntime.path(), true,
         "The D-Bus session bus at unix:path=" + silentRuntime.file("bus") +
             " did not answer within 300 ms: D-Bus is not used in this run"},
        {"nothing listens: the libraries fail at once", "unix:path=" + dir.file("gone"), runtime.path(), false,
         std::nullopt},
        {"a transport it cannot test", "tcp:host=127.0.0.1,port=9", runtime.path(), false, std::nullopt},
        {"already the launcher's", std::string(kNoSessionBusAddress), runtime.path(), false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(inChild([&] {
            setOrUnset("DBUS_SESSION_BUS_ADDRESS", c.address);
            ::setenv("XDG_RUNTIME_DIR", c.runtimeDir.c_str(), 1);
            // A bus that answers gets all the time a loaded machine takes; a silent one the 300 ms named.
            const auto wait = c.warning ? 300ms : 30000ms;
            // The steady clock is not moved by changes to the system time, so the limit below
            // measures the wait itself.
            auto started = std::chrono::steady_clock::now();
            if (avoidUnusableSessionBus(wait) != c.warning) return false;
            if (std::chrono::steady_clock::now() - started > 10s) return false;  // D-Bus's own wait is 25 s
            auto now = [] {
                const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                return value ? std::optional<std::string>(value) : std::nullopt;
            };
            // Where nothing is replaced, the variable must be exactly as given, including the case
            // of a list of addresses.
            if (now() != (c.replaced ? kNoSessionBusAddress : c.address)) return false;
            if (c.replaced && sessionBusFound()) return false;
            auto before = now();
            // A second call must find nothing left to do: no warning again, and the variable
            // unchanged.
            if (avoidUnusableSessionBus(wait) || now() != before) return false;
            // The environment for a started game must carry the address as it was given, not the
            // replacement, and no variable at all where none was set.
            return findVariable(ProcessStarter().currentEnvironment(), "DBUS_SESSION_BUS_ADDRESS") == c.address;
        }));
    }
}

}  // namespace
}  // namespace pkv
