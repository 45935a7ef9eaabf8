// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pkv {

// The numbers of the messages to the window, as the run's other ends know them. 9 to 996 are unused.
// Each message type below names its own.
enum MessageCode : std::int64_t {
    LAUNCHER_ERROR = 0,
    LAUNCHER_VERSION_UPDATE = 1,
    LAUNCHER_REQUEST_TFA = 2,
    LAUNCHER_STATUS = 3,
    LAUNCHER_PROGRESS = 4,
    LAUNCHER_PLAY_RETRY = 5,
    LAUNCHER_ENABLE_CONTROLS = 6,
    LAUNCHER_CLEAR_PASSWORD = 7,
    LAUNCHER_SAVE_USER = 8,
    LAUNCHER_HIDE = 997,
    LAUNCHER_SHOW = 998,
    LAUNCHER_EXIT = 999,
};

// ---- To the window (launcherToGui) ----

// An error box; with `closeWindow` the window closes once it is dismissed.
struct ErrorNotice {
    static constexpr MessageCode kCode = LAUNCHER_ERROR;
    std::string text;
    bool closeWindow = false;
    bool operator==(const ErrorNotice&) const = default;
};

// A newer launcher is published: its version, its release notes (none when it has none), its download page.
struct VersionUpdate {
    static constexpr MessageCode kCode = LAUNCHER_VERSION_UPDATE;
    std::string published;
    std::optional<std::string> notes;
    std::string page;
    bool operator==(const VersionUpdate&) const = default;
};

// Asks for the two-step code under the service's banner.
struct TfaRequest {
    static constexpr MessageCode kCode = LAUNCHER_REQUEST_TFA;
    std::string banner;
    bool operator==(const TfaRequest&) const = default;
};

// The status line's new text; the empty text clears it.
struct StatusLine {
    static constexpr MessageCode kCode = LAUNCHER_STATUS;
    std::string text;
    bool operator==(const StatusLine&) const = default;
};

// The progress bar at `percentage`, with a new status line when `text` is given; `hide()` hides the bar.
struct ProgressUpdate {
    static constexpr MessageCode kCode = LAUNCHER_PROGRESS;
    static constexpr std::int64_t kHidden = -1;
    std::int64_t percentage = 0;
    std::optional<std::string> text;

    static ProgressUpdate hide() { return ProgressUpdate{kHidden, std::nullopt}; }
    bool hidesBar() const { return percentage == kHidden; }
    bool operator==(const ProgressUpdate&) const = default;
};

// The game ended with this exit code: the window asks whether to try again.
struct PlayRetry {
    static constexpr MessageCode kCode = LAUNCHER_PLAY_RETRY;
    std::int64_t exitCode = 0;
    bool operator==(const PlayRetry&) const = default;
};

struct EnableControls {
    static constexpr MessageCode kCode = LAUNCHER_ENABLE_CONTROLS;
    bool operator==(const EnableControls&) const = default;
};

struct ClearPassword {
    static constexpr MessageCode kCode = LAUNCHER_CLEAR_PASSWORD;
    bool operator==(const ClearPassword&) const = default;
};

// A login saved with "remember me": the window lists the user and shows the cookie as the password.
struct SavedUser {
    static constexpr MessageCode kCode = LAUNCHER_SAVE_USER;
    std::string username;
    std::string cookie;
    bool operator==(const SavedUser&) const = default;
};

struct HideWindow {
    static constexpr MessageCode kCode = LAUNCHER_HIDE;
    bool operator==(const HideWindow&) const = default;
};

struct ShowWindow {
    static constexpr MessageCode kCode = LAUNCHER_SHOW;
    bool operator==(const ShowWindow&) const = default;
};

// Closes the window, which ends the process.
struct ExitWindow {
    static constexpr MessageCode kCode = LAUNCHER_EXIT;
    bool operator==(const ExitWindow&) const = default;
};

using ToWindow = std::variant<ErrorNotice, VersionUpdate, TfaRequest, StatusLine, ProgressUpdate, PlayRetry,
                              EnableControls, ClearPassword, SavedUser, HideWindow, ShowWindow, ExitWindow>;

MessageCode codeOf(const ToWindow& message);
// Readable form for test failures: the code and the payload, e.g. (3, "Have Fun!").
std::string describe(const ToWindow& message);

// ---- To the worker (guiToLauncher) ----

// The go button's record: (user name, password-or-cookie, remember-me).
struct Credentials {
    std::string username;
    std::string password;
    bool rememberMe = false;
    bool operator==(const Credentials&) const = default;
};

// The two-step dialog's answer: the code typed (possibly empty), or none when the dialog was cancelled.
struct TfaAnswer {
    std::optional<std::string> code;
    bool operator==(const TfaAnswer&) const = default;
};

// The crash box's answer: try again or not.
struct RetryAnswer {
    bool again = false;
    bool operator==(const RetryAnswer&) const = default;
};

using ToWorker = std::variant<Credentials, TfaAnswer, RetryAnswer>;

// What kind of input this is, without its contents: a credentials record holds a password, which must
// not reach a log or an error text.
std::string kindOf(const ToWorker& input);

// Builds a visitor from one callable per alternative.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace pkv
