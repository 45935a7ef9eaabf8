// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "messages/Texts.h"

namespace pkv {
namespace {

// Compares filled texts word for word with what the player reads, for single values, lists and
// named placeholders.
TEST(Texts, PlaceholdersAreFilled) {
    EXPECT_EQ(texts::fill(texts::GUI_Queue, 30),
              "Inserting you into the Wickmoor... (You'll be in-game in around 30s.)");
    // A negative number, such as the code of a game ended by a signal, keeps its sign.
    EXPECT_EQ(texts::fill(texts::GUI_CrashedQuestion, -11),
              "Looks like Pellwick Oskaval crashed (error code -11). Make sure to check your log file and report it "
              "for fixing! Would you like to try logging in again?");
    EXPECT_EQ(texts::fill(texts::GUI_LoginAgain, "ann"),
              "Please enter your new credentials for ann or choose another account.");
    EXPECT_EQ(texts::fill(texts::GUI_VersionLabel, "1.5.9"), "Pellwick Launcher v1.5.9");
    // List values go to the placeholders in order: the version first, then the notes.
    EXPECT_EQ(texts::fill(texts::LauncherUpdateAvailabile, std::vector<std::string>{"1.6.0", "Faster."}),
              "Hey, your Pellwick Oskaval Launcher needs an update!\n\nNew Version 1.6.0:\nFaster.\n\n"
              "Click 'OK' below and we'll send you off to get the new version!");
    // A filled value is never read again as a placeholder.
    EXPECT_EQ(texts::fill("%s and %s", std::vector<std::string>{"%s", "b"}), "%s and b");
    // The outer parentheses belong to the text and stay; only the named placeholder inside them is
    // replaced.
    EXPECT_EQ(texts::fillNamed("(%(response)s)", {{"response", "503"}}), "(503)");
}

TEST(Texts, UpdateCheckFailedNamesTheStatusPageWithOneSpaceEachSide) {
    // The whole sentence is compared, so a lost or doubled space where the address is joined in
    // fails the test.
    EXPECT_EQ(texts::GUI_UpdateCheckFailed("https://status.test/status"),
              "Uh oh! The update check failed. Check https://status.test/status for more information.");
}

}  // namespace
}  // namespace pkv
