// Finding the D-Bus session bus without starting one, and keeping the libraries from starting one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Runs `check` in a child process (the environment change is one-way) and returns whether it held.
bool inChild(const std::function<bool()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(check() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SessionBus, FoundWithoutStartingOne) {
    test::TempDir withBus, withoutBus;
    bindSocket(withBus.file("bus"));
    withoutBus.write("bus", "a file, not a socket");
    struct Case {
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
            return sessionBusFound() == c.found;
        }));
    }
}

TEST(SessionBus, AutolaunchPreventedAndTheGameGetsTheGivenEnvironment) {
    test::TempDir runtime;
    struct Case {
        std::optional<std::string> address;
        bool prevented;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"unix:path=/run/user/1000/bus", false},
                          Case{std::string(kNoSessionBusAddress), false}}) {
        SCOPED_TRACE(c.address.value_or("(unset)"));
        EXPECT_TRUE(inChild([&] {
            setOrUnset("DBUS_SESSION_BUS_ADDRESS", c.address);
            ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
            if (preventSessionBusAutolaunch() != c.prevented) return false;
            const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            std::optional<std::string> expectedNow = c.prevented ? kNoSessionBusAddress : c.address;
            if ((now ? std::optional<std::string>(now) : std::nullopt) != expectedNow) return false;
            if (preventSessionBusAutolaunch()) return false;  // once is enough
            return findVariable(ProcessStarter().currentEnvironment(), "DBUS_SESSION_BUS_ADDRESS") == c.address;
        }));
    }
}

}  // namespace
}  // namespace pkv
