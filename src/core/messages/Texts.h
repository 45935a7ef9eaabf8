// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <vector>

// Every player-visible text of the launcher, by name. The names stay as they are, spelling included
// (LauncherUpdateAvailabile).
namespace pkv::texts {

inline constexpr const char* ERR_JSONParseError = "Error parsing JSON.";
inline constexpr const char* ERR_Non200Resp = "Non-OK (%(response)s) response received when authenticating.";
inline constexpr const char* ERR_InvalidLogin = "Looks like you have an invalid username and/or password. Try again!";
inline constexpr const char* ERR_TFAWithoutToken = "Cannot input Two-Step Login code while there is no token!";
inline constexpr const char* ERR_AccServerDown =
    "We're having a hard time contacting the Account Server. Try again soon!";
inline constexpr const char* ERR_DelayWithoutToken = "Attempted to delay login without a queue token!";
inline constexpr const char* ERR_UnknownTraceback = "Encountered a fatal error. Details saved to crash.txt";
inline constexpr const char* UnableToCheckForUpdates = "Unable to check for Launcher Updates";
inline constexpr const char* LauncherUpdateHeader = "Launcher Update!";
inline constexpr const char* LauncherUpdateAvailabile =
    "Hey, your Pellwick Oskaval Launcher needs an update!\n"
    "\n"
    "New Version %s:\n"
    "%s\n"
    "\n"
    "Click 'OK' below and we'll send you off to get the new version!";
inline constexpr const char* GUI_Authing = "Contacting the Quillet Council...";
inline constexpr const char* GUI_Queue = "Inserting you into the Wickmoor... (You'll be in-game in around %ss.)";
inline constexpr const char* GUI_TFA = "Two-Step Login";
inline constexpr const char* GUI_TFAWhatsThis =
    "You've enabled Two-Step Login for your account! Enter your login code from the app registered to your "
    "account to get into Pellwick. If you need help, contact Pellwick Oskaval Support.";
inline constexpr const char* GUI_Error = "Yipes!";
inline constexpr const char* GUI_VersionLabel = "Pellwick Launcher v%s";
inline constexpr const char* GUI_WindowTitle = "Pellwick Oskaval Launcher";
inline constexpr const char* GUI_PlayGameFarewell = "Have Fun!";
inline constexpr const char* GUI_CrashedTitle = "Gadzooks!";
inline constexpr const char* GUI_CrashedQuestion =
    "Looks like Pellwick Oskaval crashed (error code %d). Make sure to check your log file and report it for "
    "fixing! Would you like to try logging in again?";
inline constexpr const char* GUI_PlayAgain = "Hope you had fun in Pellwick. Come back soon!";
inline constexpr const char* GUI_LoginAgain = "Please enter your new credentials for %s or choose another account.";
inline constexpr const char* GUI_FetchingMirrors = "Looking up download mirrors...";
inline constexpr const char* GUI_FetchingManifest = "Fetching patch manifest...";
inline constexpr const char* GUI_CheckingForUpdates = "Checking for the latest updates to the Wickmoor...";
inline constexpr const char* GUI_FORGET_SAVED_LOGIN = "Would you like to forget the saved credentials for %s?";

// GUI_UpdateCheckFailed is built around the configured status page: prefix + StatusPageUrl + suffix.
inline constexpr const char* GUI_UpdateCheckFailedPrefix = "Uh oh! The update check failed. Check ";
inline constexpr const char* GUI_UpdateCheckFailedSuffix = " for more information.";
std::string GUI_UpdateCheckFailed(const std::string& statusPageUrl);
// The same with the process's settings.
std::string GUI_UpdateCheckFailed();

// Error-code prefixes, each with one "%s" for the wrapped text.
inline constexpr const char* ERR001 = "ERR001: %s";
inline constexpr const char* ERR002 = "ERR002: %s";
inline constexpr const char* ERR005 = "ERR005: %s";
inline constexpr const char* ERR006 = "ERR006: %s";
inline constexpr const char* ERR007 = "ERR007: %s";

// Status lines of the credential prompt and of a wait for another patch run.
inline constexpr const char* PromptForCredentials = "Please enter your username and password.";
// In place of the credential prompt while a saved account fills the boxes; "%s" = its user name.
inline constexpr const char* PromptForSavedAccount = "Press Go to log in as %s.";
// Shown while another patch run (another launcher, or pellwick-patch) updates the same installation.
inline constexpr const char* WaitingForOtherPatchRun = "Waiting for another update of this game to finish...";
// A second start of the launcher on the same game folder by the same user, on standard output: the
// running launcher's window is brought to the front instead.
inline constexpr const char* LauncherAlreadyRunning =
    "The launcher is already running for this game folder: its window was brought to the front.";
// While a version check of the launcher takes longer than a moment.
inline constexpr const char* CheckingLauncherVersion = "Checking for a newer version of the launcher...";
// Go or Enter with a box left empty: what the login needs first.
inline constexpr const char* AskForUsername = "Please enter your username.";
inline constexpr const char* AskForPassword = "Please enter your password.";
// After an update that failed for a cause on the player's side, in place of GUI_UpdateCheckFailed: no
// server reached at all (the player's connection), or the folder, the space needed and free (in MiB), and
// what to do before pressing Go again.
inline constexpr const char* NoServerReachedForUpdate =
    "The launcher could not reach any of the game's servers. Check your internet connection, then press Go to "
    "try again.";
inline constexpr const char* NotEnoughSpaceForUpdate =
    "Not enough free space in %s to update the game: it needs %s MiB and %s MiB are free. Free some space, "
    "then press Go to try again.";
// Before the first transfer of an update, when the whole of it cannot fit: the space needed, the disk
// that holds the game folder, the space free there.
inline constexpr const char* NotEnoughSpaceOnDisk =
    "Not enough free space to update the game: it needs %s MiB on %s, %s MiB free. Free some space, then press "
    "Go to try again.";
inline constexpr const char* DiskFullDuringUpdate =
    "The disk that holds %s is full. Free some space, then press Go to try again.";
inline constexpr const char* FolderNotWritableForUpdate =
    "The launcher may not write in %s. Check the folder's permissions, then press Go to try again.";

// Below the crash question and the fatal-error box: the folder that holds the launcher's run logs, and
// the one that holds crash.txt.
inline constexpr const char* CrashedLogFolder = "The launcher's logs are in %s";
inline constexpr const char* FatalErrorDetailsFolder = "crash.txt is in %s";
// After the launcher-update box when no web browser could be opened: the address to copy.
inline constexpr const char* LauncherUpdateWithoutBrowser =
    "No web browser could be opened. The new version is at this address:\n\n%s";

// Fills the positional placeholders "%s" and "%d" in order. A "%d" takes a decimal integer.
std::string fill(const std::string& format, const std::vector<std::string>& args);
std::string fill(const std::string& format, const std::string& arg);
std::string fill(const std::string& format, long long number);
// Fills named placeholders "%(name)s".
std::string fillNamed(const std::string& format, const std::map<std::string, std::string>& values);

// The ready texts of the error messages.
std::string jsonParseError();                 // ERR001
std::string non200Response(long statusCode);  // ERR002
std::string tfaWithoutToken();                // ERR005
std::string accountServerDown();              // ERR006
std::string delayWithoutToken();              // ERR007

}  // namespace pkv::texts
