// SPDX-License-Identifier: Apache-2.0
// What the Windows branches hand to the system, checked on every system.
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "platform/WindowsProcess.h"

namespace pkv {
namespace {

// Checks the pure functions that prepare a program name, an environment and a path for Windows.
// They take and return plain values, so tables of inputs and expected results are enough, with no
// process started and no file touched.
TEST(WindowsProcessDecisions, CommandLineQuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string program, commandLine;
    };
    for (const Case& c : std::vector<Case>{
             {"./PKVEngine64", "./PKVEngine64"},
             {"./PKVEngine", "./PKVEngine"},
             {"C:\\Games\\Pellwick Oskaval\\PKVEngine", "\"C:\\Games\\Pellwick Oskaval\\PKVEngine\""},
             {"dir with space\\", "\"dir with space\\\\\""},
             {"a\"b", "\"a\\\"b\""},
             {"a\\\"b", "\"a\\\\\\\"b\""},
             {"", "\"\""},
         }) {
        EXPECT_EQ(windowsCommandLine(c.program), c.commandLine) << c.program;
    }
}

// Names that differ in case are one variable, and the later entry wins with its own spelling:
// "pkv_gameserver" replaces "PKV_GAMESERVER". An empty name is dropped, and so is "A=B", since a
// name may hold "=" at its start, as in "=C:", but not further on. Without case, "pkv_gameserver"
// comes before "PKV_PLAYCOOKIE" because G precedes P.
TEST(WindowsProcessDecisions, EnvironmentBlockIsSortedWithoutCaseAndLaterNamesWin) {
    Environment given{
        {"Path", "C:\\Windows"}, {"PKV_GAMESERVER", "old"},      {"=C:", "C:\\Games"},
        {"temp", "C:\\Temp"},    {"pkv_gameserver", "10.0.0.1"}, {"", "nameless"},
        {"A=B", "bad"},          {"PKV_PLAYCOOKIE", "c=1;x"},    {"ALLUSERSPROFILE", "C:\\ProgramData"},
    };
    EXPECT_EQ(windowsEnvironmentOrder(given), (Environment{
                                                  {"=C:", "C:\\Games"},
                                                  {"ALLUSERSPROFILE", "C:\\ProgramData"},
                                                  {"Path", "C:\\Windows"},
                                                  {"pkv_gameserver", "10.0.0.1"},
                                                  {"PKV_PLAYCOOKIE", "c=1;x"},
                                                  {"temp", "C:\\Temp"},
                                              }));
}

TEST(WindowsPathDecisions, DrivesAreComparedAsWritten) {
    struct Case {
        std::string base, temp;
        bool sameDrive;
    };
    // The comparison does not fold case, so "d:" and "D:" count as different. A relative base has
    // no drive to match "C:", and two paths on one network share do match.
    for (const Case& c : std::vector<Case>{
             {"D:\\Games\\Pellwick", "C:\\Users\\p\\AppData\\Local\\Temp", false},
             {"C:\\Games\\Pellwick", "C:\\Users\\p\\AppData\\Local\\Temp", true},
             {"d:\\Games", "D:\\Temp", false},
             {"Games\\Pellwick", "C:\\Temp", false},
             {"./", "C:\\Temp", false},
             {"\\\\server\\share\\games", "\\\\server\\share\\tmp", true},
         }) {
        EXPECT_EQ(driveOf(c.base) == driveOf(c.temp), c.sameDrive) << c.base << " / " << c.temp;
    }
}

}  // namespace
}  // namespace pkv
