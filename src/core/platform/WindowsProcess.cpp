// SPDX-License-Identifier: Apache-2.0
#include "platform/WindowsProcess.h"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>

#include "errors/Error.h"
#include "platform/WindowsText.h"
#endif

namespace pkv {
namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string windowsCommandLine(const std::string& program) {
    if (!program.empty() && program.find_first_of(" \t\"") == std::string::npos) return program;
    // Backslashes double only before a quote (or the closing quote).
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : program) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

Environment windowsEnvironmentOrder(const Environment& entries) {
    Environment kept;
    for (const auto& [name, value] : entries) {
        // "=C:" style names carry the current directory of each drive and start with "=".
        bool driveEntry = name.size() > 1 && name[0] == '=' && name.find('=', 1) == std::string::npos;
        if (name.empty() || (!driveEntry && name.find('=') != std::string::npos)) continue;
        std::string key = upper(name);
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return upper(e.first) == key; });
        if (same != kept.end()) {
            *same = {name, value};
        } else {
            kept.emplace_back(name, value);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return upper(a.first) < upper(b.first); });
    return kept;
}

#ifdef _WIN32
namespace {

// Dropping it closes the handle; the game runs on.
class Win32Game : public GameProcess {
public:
    explicit Win32Game(HANDLE process) : process_(process) {}
    ~Win32Game() override { CloseHandle(process_); }
    Win32Game(const Win32Game&) = delete;
    Win32Game& operator=(const Win32Game&) = delete;

    std::optional<std::int64_t> exitCode() override {
        // Waiting with no time is the test; the exit code alone cannot tell 259 from "still active".
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) {
            throw Error("Cannot read the exit code of a process: " + windowsErrorText(GetLastError()));
        }
        // Windows' exit codes are unsigned 32-bit numbers: 0xC0000005 is 3221225477, not negative.
        return static_cast<std::int64_t>(code);
    }

private:
    HANDLE process_;
};

}  // namespace

Environment windowsCurrentEnvironment() {
    Environment entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        // A leading "=" belongs to the name ("=C:=C:\games").
        auto eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        entries.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

std::unique_ptr<GameProcess> startWindowsGame(const GameStart& game) {
    std::wstring block;
    for (const auto& [name, value] : windowsEnvironmentOrder(game.environment)) {
        block += widen(name + "=" + value);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';

    std::wstring commandLine = widen(windowsCommandLine(game.executable));  // CreateProcessW may write to it
    std::wstring directory = widen(game.workingDirectory);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The block is UTF-16, which Windows must be told; the caller's flags go through unchanged.
    DWORD flags = game.creationFlags | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, block.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
        DWORD error = GetLastError();
        throw FileSystemError(
            "Cannot start " + game.executable + " in " + game.workingDirectory + ": " + windowsErrorText(error),
            game.executable, static_cast<int>(error));
    }
    CloseHandle(info.hThread);
    return std::make_unique<Win32Game>(info.hProcess);
}
#endif

}  // namespace pkv
