// SPDX-License-Identifier: Apache-2.0
#include "startup/CommandLine.h"

#include <gtest/gtest.h>

namespace pkv {
namespace {

// Feeds argument lists to readCommandLine and checks both the chosen action and the argument it
// names as refused, which stays empty unless the action is Refuse.
struct Case {
    std::vector<std::string> args;
    CommandLineAction action;
    std::string refused;
};

TEST(CommandLine, HelpAndVersionPrintQtOptionsPassOthersAreRefused) {
    // The argument after an option that takes a value is never judged: "-not-an-option" passes as
    // the window title, whereas "-x" after "-platform offscreen" is refused because the value has
    // already been used up. Help wins over a version request that follows it, and an unknown
    // option wins over a later "--version". A lone "-" passes like a file name, but "--" is
    // refused.
    const Case cases[] = {
        {{}, CommandLineAction::Start, ""},
        {{"some-file"}, CommandLineAction::Start, ""},
        {{"-"}, CommandLineAction::Start, ""},
        {{"--version"}, CommandLineAction::PrintVersion, ""},
        {{"--help"}, CommandLineAction::PrintHelp, ""},
        {{"-h"}, CommandLineAction::PrintHelp, ""},
        {{"--help", "--version"}, CommandLineAction::PrintHelp, ""},
        {{"-platform", "offscreen", "--version"}, CommandLineAction::PrintVersion, ""},
        // Qt's own, with a separate value, an inline one, two dashes, or none.
        {{"-platform", "offscreen"}, CommandLineAction::Start, ""},
        {{"-style=fusion", "--reverse", "-qwindowtitle", "-not-an-option"}, CommandLineAction::Start, ""},
        {{"--display", ":1", "-geometry", "900x680"}, CommandLineAction::Start, ""},
        {{"--bogus"}, CommandLineAction::Refuse, "--bogus"},
        {{"-v"}, CommandLineAction::Refuse, "-v"},
        {{"-platform", "offscreen", "-x"}, CommandLineAction::Refuse, "-x"},
        {{"--platformx"}, CommandLineAction::Refuse, "--platformx"},
        {{"--bogus", "--version"}, CommandLineAction::Refuse, "--bogus"},
        {{"--"}, CommandLineAction::Refuse, "--"},
    };
    for (const Case& c : cases) {
        // The joined arguments are added to a failure's message, since the loop would otherwise
        // not tell which row failed.
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        CommandLineReading r = readCommandLine(c.args);
        EXPECT_EQ(r.action, c.action) << shown;
        EXPECT_EQ(r.refused, c.refused) << shown;
    }
}

}  // namespace
}  // namespace pkv
