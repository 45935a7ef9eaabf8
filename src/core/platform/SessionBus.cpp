// SPDX-License-Identifier: Apache-2.0
#include "platform/SessionBus.h"

#include <cstdlib>

#if !defined(_WIN32) && !defined(__APPLE__)
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/Sockets.h"
#define PKV_SESSION_BUS 1
#endif

namespace pkv {
namespace {

// What the launcher replaced, for the game's environment. Written once before any thread exists.
struct Replaced {
    bool replaced = false;
    // No value means the variable was unset, which differs from set but empty: the first is undone
    // by removing it, the second by setting it to "" again.
    std::optional<std::string> given;
};
Replaced& replaced() {
    // Allocated and never freed, so the record stays valid even while static objects are being
    // destroyed.
    static Replaced* r = new Replaced;
    return *r;
}

#ifdef PKV_SESSION_BUS
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string perUserBusAddress() {
    auto runtimeDir = environmentValue("XDG_RUNTIME_DIR");
    if (!runtimeDir || runtimeDir->empty()) return {};
    std::string path = *runtimeDir + "/bus";
    struct stat st {};
    // A leftover plain file or directory named "bus" does not count, only a socket does.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    return "unix:path=" + path;
}

// The bus address as the D-Bus libraries find it, short of autolaunch; empty when they would autolaunch.
std::string effectiveAddress() {
    auto given = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (given && !given->empty()) return *given;
    return perUserBusAddress();
}

// A D-Bus address value with its %XX escapes undone.
std::string unescape(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(std::strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// Only Silent makes the caller give up the bus. Unreachable moves on to the next address of the
// list; Untested ends the search and leaves the address as it was given.
enum class Answer { Answered, Silent, Unreachable, Untested };

// Connects to one unix-socket address and asks for the authentication mechanisms, the first thing a
// client says; a bus daemon answers with a line at once.
Answer askUnixAddress(const std::string& entry, std::chrono::milliseconds timeout) {
    // "unix:path=/run/user/1000/bus" or "unix:abstract=/tmp/dbus-x,guid=..."
    std::string path;
    bool abstract = false;
    // Skips "unix:". In "unix:abstract=/tmp/dbus-x,guid=..." the first pair then runs up to the
    // comma and yields "/tmp/dbus-x"; the guid pair matches neither key and is ignored.
    std::size_t start = 5;
    while (start < entry.size()) {
        std::size_t end = entry.find(',', start);
        if (end == std::string::npos) end = entry.size();
        std::string pair = entry.substr(start, end - start);
        if (pair.rfind("path=", 0) == 0) path = unescape(pair.substr(5));
        if (pair.rfind("abstract=", 0) == 0) {
            path = unescape(pair.substr(9));
            abstract = true;
        }
        start = end + 1;
    }
    sockaddr_un address{};
    if (path.empty() || path.size() + (abstract ? 1 : 0) >= sizeof address.sun_path) return Answer::Untested;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    // An abstract name starts with a zero byte and is delimited by the length alone, so the length
    // must be exact: "/tmp/dbus-x" has 11 characters and counts as 12 bytes after the offset.
    // Passing the whole structure's size would name a different socket.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));

    int fd = static_cast<int>(openUninheritedSocket(AF_UNIX, SOCK_STREAM, 0));
    if (fd < 0) return Answer::Untested;
    Answer answer = Answer::Silent;
    // A unix socket connects at once or fails at once (a full listen queue aside, which the poll bounds).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        answer = Answer::Unreachable;
    } else {
        static const char hello[] = {'\0', 'A', 'U', 'T', 'H', '\r', '\n'};
        // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise
        // SIGPIPE would end the process by default.
        if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) {
            answer = Answer::Unreachable;
        }
        // Fixed once before the loop, so interrupted polls and replies arriving in pieces use up
        // the same allowance instead of renewing it.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (answer == Answer::Silent) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[256];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                answer = Answer::Unreachable;  // closed: the libraries fail at once too
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
            // Any complete line will do, even a refusal: it proves that the daemon is responding.
            if (line.find('\n') != std::string::npos) answer = Answer::Answered;
        }
    }
    ::close(fd);
    return answer;
}

// The first address the D-Bus libraries would use decides: they try the entries of a list in order.
Answer askBus(const std::string& address, std::chrono::milliseconds timeout) {
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t end = address.find(';', start);
        if (end == std::string::npos) end = address.size();
        std::string entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        // Another transport, such as tcp, is not probed, and later entries are not looked at,
        // since the libraries would try this one first.
        if (entry.rfind("unix:", 0) != 0) return Answer::Untested;
        Answer answer = askUnixAddress(entry, timeout);
        // With "unix:path=/a;unix:path=/b", /b is asked only when /a is unreachable. Each entry
        // asked gets the full timeout.
        if (answer != Answer::Unreachable) return answer;
    }
    return Answer::Unreachable;
}
#endif

}  // namespace

bool sessionBusFound() {
#ifdef PKV_SESSION_BUS
    auto given = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (given && !given->empty()) return *given != kNoSessionBusAddress;
    return !perUserBusAddress().empty();
#else
    return false;
#endif
}

std::optional<std::string> avoidUnusableSessionBus(std::chrono::milliseconds timeout) {
#ifdef PKV_SESSION_BUS
    auto given = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    // Already replaced, by an earlier call or by the parent process. Going on could record the
    // placeholder as the given value.
    if (given && *given == kNoSessionBusAddress) return std::nullopt;
    std::string address = effectiveAddress();
    std::optional<std::string> warning;
    if (!address.empty()) {
        // An unreachable bus is left alone too, because connecting to it fails at once and holds
        // nobody up.
        if (askBus(address, timeout) != Answer::Silent) return std::nullopt;
        warning = "The D-Bus session bus at " + address + " did not answer within " + std::to_string(timeout.count()) +
                  " ms: D-Bus is not used in this run";
    }
    if (::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1) != 0) return std::nullopt;
    // Recorded only after setenv succeeded, so a restore never undoes a change that was not made.
    replaced() = Replaced{true, given};
    return warning;
#else
    (void)timeout;
    return std::nullopt;
#endif
}

void restoreGivenSessionBusAddress(Environment& env) {
    const Replaced& r = replaced();
    if (!r.replaced) return;
    if (r.given) {
        setVariable(env, "DBUS_SESSION_BUS_ADDRESS", *r.given);
    } else {
        removeVariable(env, "DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace pkv
