#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/GameProcess.h"

namespace pkv {

using EnvironmentEntries = Environment;

// A program start on Windows: no standard stream redirected, no handle inherited.
struct WindowsProcessSpec {
    // Run as the whole command line; Windows resolves a relative name such as "./PKVEngine64"
    // against the current directory and adds ".exe".
    std::string program;
    std::string workingDirectory;
    EnvironmentEntries environment;  // the complete environment of the new process
    std::uint32_t creationFlags = kCreateNoWindow;
};

// The program as the command line Windows parses: one argument, quoted when it holds a space, a tab
// or a quote, with the quoting rules of the C runtime.
std::string windowsCommandLine(const std::string& program);

// The entries as Windows wants an environment block: names compared without letter case, the last
// of equal names kept, sorted by upper-cased name; one "name=value" per entry. Entries whose name is
// empty or holds "=" (other than Windows' own "=C:" drive entries) cannot be expressed and are dropped.
EnvironmentEntries windowsEnvironmentOrder(const EnvironmentEntries& entries);

// Windows reports exit codes as unsigned 32-bit numbers (0xC0000005 is 3221225477, not negative).
inline std::int64_t windowsExitCode(std::uint32_t code) { return static_cast<std::int64_t>(code); }

// A started process. Dropping it closes the handle; the process runs on.
class WindowsProcess {
public:
    virtual ~WindowsProcess() = default;
    // The exit code once the process has ended; nothing while it runs. Never waits.
    virtual std::optional<std::int64_t> exitCodeIfEnded() = 0;
};

#ifdef _WIN32
// The launcher's own environment, as entries.
EnvironmentEntries windowsCurrentEnvironment();
// Starts the program with CreateProcessW (the environment passed as UTF-16). Throws FileSystemError.
std::unique_ptr<WindowsProcess> startWindowsProcess(const WindowsProcessSpec& spec);
#endif

}  // namespace pkv
