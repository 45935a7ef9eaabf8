// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pkv {

// A process environment in the OS's order: (name, value) pairs.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Sets or replaces a variable (names compare without case on Windows, as the OS does).
void setVariable(Environment& env, const std::string& name, const std::string& value);
void removeVariable(Environment& env, const std::string& name);
std::optional<std::string> findVariable(const Environment& env, const std::string& name);

// Windows' CREATE_NO_WINDOW: a console program runs without a console window.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// How to start the game engine.
struct GameStart {
    std::string executable;  // as handed to the OS, e.g. "./PKVEngine"
    std::string workingDirectory;
    Environment environment;  // the whole environment of the game
    // Linux and macOS: the game writes to the launcher's standard output and error and leads a new
    // process session; otherwise both go to the null device and it stays in the launcher's session.
    // Standard input is the null device either way.
    bool outputToTerminal = false;
    // Windows: process creation flags. No standard stream is redirected and no handle is inherited.
    std::uint32_t creationFlags = 0;

    bool operator==(const GameStart&) const = default;
};

// The executable that starts the game for an OS name and platform name: on Windows "./PKVEngine64"
// for "win64" and "./PKVEngine" otherwise (the OS adds ".exe"); elsewhere "./PKVEngine".
std::string gameExecutable(const std::string& osName, const std::string& platformName);
// That executable's file in the installation, as the manifest names it: "PKVEngine64.exe" or
// "PKVEngine.exe" on Windows, "PKVEngine" elsewhere.
std::string engineFileName(const std::string& osName, const std::string& platformName);

// A started game.
class GameProcess {
public:
    virtual ~GameProcess() = default;
    // Without waiting: no value while the game runs, else its exit code. A game ended by a signal
    // gives minus the signal's number; on Windows the code is read as an unsigned 32-bit number.
    virtual std::optional<std::int64_t> exitCode() = 0;
};

// What the game launch asks of the operating system. The process uses the real one (`processStarter()`);
// tests substitute their own.
class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;
    // The launcher's own environment.
    virtual Environment currentEnvironment() const;
    // Makes `path` the launcher's own working directory. Throws FileSystemError.
    virtual void changeDirectory(const std::string& path);
    // Adds the owner-execute bit to the file's mode when it is clear; other bits stay. Throws FileSystemError.
    virtual void addOwnerExecute(const std::string& path);
    // Whether both the launcher's standard output and standard error are terminals.
    virtual bool outputIsTerminal() const;
    // Starts the game. Throws Error (FileSystemError when the executable cannot be run).
    virtual std::unique_ptr<GameProcess> start(const GameStart& spec);
};

ProcessStarter& processStarter();

}  // namespace pkv
