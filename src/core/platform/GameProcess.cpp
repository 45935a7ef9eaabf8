// SPDX-License-Identifier: Apache-2.0
#include "platform/GameProcess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "errors/Error.h"
#include "platform/SessionBus.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

#include "platform/WindowsProcess.h"
#include "platform/WindowsText.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <crt_externs.h>
#endif

namespace pkv {
namespace {

// Builds an environment, starts the game engine as a child process and polls for its end. The
// variable functions search the environment list linearly through one name comparison, so they
// agree on which entries match. A GameStart carries that list into start(), which on POSIX turns
// it into spawn actions, attributes and C arrays, then wraps the new pid in a GameProcess for
// polling. Windows passes environment reading and starting on to helpers. Operating system
// failures on the POSIX side surface as exceptions carrying the error text.
bool sameName(const std::string& a, const std::string& b) {
#ifdef _WIN32
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
#else
    return a == b;
#endif
}

#ifndef _WIN32

char** processEnvironment() {
#ifdef __APPLE__
    return *_NSGetEnviron();
#else
    return environ;
#endif
}

class PosixGame : public GameProcess {
public:
    explicit PosixGame(pid_t pid) : pid_(pid) {}

    // waitpid with WNOHANG gives 0 while the child runs, which becomes no value. A successful wait
    // reaps the child, so a second wait could not find it; the result is therefore kept in code_
    // and later calls return it without asking the system. An exit with status 3 gives 3, and a
    // death by SIGKILL (9) gives -9, so the sign tells the two apart.
    std::optional<std::int64_t> exitCode() override {
        if (code_) return code_;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) throw Error(std::string("Cannot test whether the game has ended: ") + std::strerror(errno));
        if (r == 0) return std::nullopt;
        if (WIFEXITED(status)) {
            code_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            code_ = -static_cast<std::int64_t>(WTERMSIG(status));
        } else {
            return std::nullopt;
        }
        return code_;
    }

private:
    pid_t pid_;
    std::optional<std::int64_t> code_;
};

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn family returns its error number instead of setting errno, so rc itself is turned
// into text and stored in the exception.
void check(int rc, const char* what, const std::string& path) {
    if (rc != 0) throw FileSystemError(std::string(what) + ": " + std::strerror(rc), path, rc);
}

#endif

}  // namespace

// Replaces the value of the first match in place, keeping its position and the spelling of its
// name; a name not yet present goes to the end.
void setVariable(Environment& env, const std::string& name, const std::string& value) {
    for (auto& entry : env) {
        if (sameName(entry.first, name)) {
            entry.second = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

// Drops every matching entry, duplicates included, and keeps the order of the rest. An absent name
// changes nothing.
void removeVariable(Environment& env, const std::string& name) {
    env.erase(std::remove_if(env.begin(), env.end(), [&](const auto& e) { return sameName(e.first, name); }),
              env.end());
}

std::optional<std::string> findVariable(const Environment& env, const std::string& name) {
    for (const auto& entry : env) {
        if (sameName(entry.first, name)) return entry.second;
    }
    return std::nullopt;
}

std::string gameExecutable(const std::string& osName, const std::string& platformName) {
    if (osName == "win32") return platformName == "win64" ? "./PKVEngine64" : "./PKVEngine";
    return "./PKVEngine";
}

// Cuts the leading "./" off the start command, so each string gameExecutable() returns must begin
// with those two characters. For "win32" and "win64", "./PKVEngine64" becomes "PKVEngine64" and
// then "PKVEngine64.exe".
std::string engineFileName(const std::string& osName, const std::string& platformName) {
    std::string name = gameExecutable(osName, platformName).substr(2);
    return osName == "win32" ? name + ".exe" : name;
}

#ifdef _WIN32

Environment ProcessStarter::currentEnvironment() const { return windowsCurrentEnvironment(); }

void ProcessStarter::changeDirectory(const std::string& path) {
    if (!SetCurrentDirectoryW(widen(path).c_str())) {
        throw FileSystemError("Cannot enter the game's directory", path, static_cast<int>(GetLastError()));
    }
}

// Windows has no owner-execute mode bit, so there is nothing to set.
void ProcessStarter::addOwnerExecute(const std::string&) {}

bool ProcessStarter::outputIsTerminal() const { return _isatty(1) && _isatty(2); }

std::unique_ptr<GameProcess> ProcessStarter::start(const GameStart& spec) { return startWindowsGame(spec); }

#else

Environment ProcessStarter::currentEnvironment() const {
    Environment env;
    for (char** p = processEnvironment(); p && *p; ++p) {
        std::string entry = *p;
        // Only the first '=' separates name from value: "A=b=c" gives "A" and "b=c". An entry
        // without one is skipped.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    restoreGivenSessionBusAddress(env);
    return env;
}

void ProcessStarter::changeDirectory(const std::string& path) {
    if (chdir(path.c_str()) != 0) throw FileSystemError("Cannot enter the game's directory", path, errno);
}

void ProcessStarter::addOwnerExecute(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw FileSystemError("Cannot read the game's mode", path, errno);
    if (st.st_mode & S_IXUSR) return;
    // The mask strips the file type bits from st_mode and keeps permissions along with the set-id
    // and sticky bits: 0644 becomes 0744.
    if (chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) {
        throw FileSystemError("Cannot make the game executable", path, errno);
    }
}

bool ProcessStarter::outputIsTerminal() const { return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO); }

std::unique_ptr<GameProcess> ProcessStarter::start(const GameStart& spec) {
    SpawnSetup setup;
    // Opened in the child only, so the launcher itself holds no descriptor for them.
    check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "Cannot prepare the game's input", spec.executable);
    if (!spec.outputToTerminal) {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
              "Cannot prepare the game's output", spec.executable);
        // File actions run in the order they were added, so standard output already points at the
        // null device when standard error is made a duplicate of it.
        check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO),
              "Cannot prepare the game's output", spec.executable);
    }
    // The change happens in the child alone; the launcher's directory stays as it is. When empty,
    // the child inherits the launcher's current directory.
    if (!spec.workingDirectory.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory.c_str()),
              "Cannot prepare the game's directory", spec.workingDirectory);
    }

    // The game starts with no blocked signals and default broken-pipe handling, whatever the
    // launcher's threads have set up for themselves.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.outputToTerminal) flags |= POSIX_SPAWN_SETSID;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so a launcher that ignores these would
    // otherwise pass that on to the game.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // The mask and the default set stored above take effect only through their bits in these
    // flags.
    check(posix_spawnattr_setflags(&setup.attributes, flags), "Cannot prepare the game's start", spec.executable);

    std::vector<std::string> entries;
    entries.reserve(spec.environment.size());
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one entry a variable
    for (const auto& [name, value] : spec.environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    // envp points into the strings of entries, so entries must be complete before this loop and
    // stay untouched until posix_spawn returns. The null pointer appended afterwards marks the end
    // of the array.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv needs writable characters, which the const spec cannot give, hence the copy.
    std::string executable = spec.executable;
    char* argv[] = {executable.data(), nullptr};

    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv, envp.data());
    check(rc, "Cannot start the game", spec.executable);
    return std::make_unique<PosixGame>(pid);
}

#endif

ProcessStarter& processStarter() {
    static ProcessStarter real;
    return real;
}

}  // namespace pkv
