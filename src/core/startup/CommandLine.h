// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace pkv {

// The launcher defines no command-line options of its own: its arguments go to Qt's application
// object. `--version` prints the version alone and `--help` the version and that there are no options,
// before any window, display or file is needed; any other argument that looks like an option, and is
// not one of Qt's own, is refused.
enum class CommandLineAction { Start, PrintVersion, PrintHelp, Refuse };

struct CommandLineReading {
    CommandLineAction action = CommandLineAction::Start;
    std::string refused;  // the refused argument
};

// `args`: the arguments after the program name.
CommandLineReading readCommandLine(const std::vector<std::string>& args);

// "pellwick-launcher " + the version.
std::string versionLine();
// The line saying that the launcher takes no options.
std::string noOptionsLine();

}  // namespace pkv
