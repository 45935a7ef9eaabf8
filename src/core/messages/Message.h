// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pkv {

// Codes of the messages that flow to the window. 9 to 996 are unused.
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

// One member of a message or of a value sent to the worker: no value, a flag, an integer, a number or a text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

inline Value noValue() { return std::monostate{}; }
bool isNoValue(const Value& v);
const std::string* asText(const Value& v);
std::optional<std::int64_t> asInteger(const Value& v);  // integers, and numbers with the fraction dropped
std::optional<bool> asFlag(const Value& v);
// The printed form of a value, as a diagnostic line shows it ("None" for no value).
std::string printValue(const Value& v);

// A record of values. A bare code and a record holding only that code are the same message,
// so both are this one type: a message is a record whose first member is its code.
class Message {
public:
    Message() = default;
    Message(MessageCode code) : members_{Value{static_cast<std::int64_t>(code)}} {}  // NOLINT: a bare code is a message
    Message(std::initializer_list<Value> members) : members_(members) {}
    explicit Message(std::vector<Value> members) : members_(std::move(members)) {}

    // The code: the first member when it is an integer.
    std::optional<std::int64_t> code() const;
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    const Value& operator[](std::size_t i) const { return members_[i]; }
    // The member at i, or no value when the record is shorter.
    Value at(std::size_t i) const { return i < members_.size() ? members_[i] : noValue(); }
    const std::vector<Value>& members() const { return members_; }

    bool operator==(const Message& other) const = default;

private:
    std::vector<Value> members_;
};

// Readable form for logs and test failures, e.g. (3, "Have Fun!").
std::string printMessage(const Message& m);
// The kinds of a message's members without their contents, e.g. "a record of (text, text, flag)": what
// the player sent may hold a password, which must not reach a log or an error text.
std::string describeKind(const Message& m);

// The records sent to the window: one builder for the worker and one reader for the window per code.
// The codes with no payload (ENABLE_CONTROLS, CLEAR_PASSWORD, HIDE, SHOW, EXIT) are sent bare.
// Readers are lenient: a member missing or of another kind reads as the builder's empty value.

// A member as the player should read it: a text as it is, no value as nothing, others printed.
std::string memberText(const Value& v);

Message errorMessage(const std::string& text);
Message errorMessage(const std::string& text, bool closeWindow);
struct ErrorNotice {
    std::string text;
    bool closeWindow = false;
};
ErrorNotice readErrorMessage(const Message& m);

// The published launcher version, its release notes (no value when it has none) and its download page.
Message versionUpdateMessage(const std::string& published, const std::optional<std::string>& notes,
                             const std::string& page);
struct VersionUpdate {
    std::string published;
    std::string notes;
    std::string page;
};
VersionUpdate readVersionUpdateMessage(const Message& m);

// Asks for the two-step code under the service's banner.
Message tfaRequestMessage(const std::string& banner);
std::string readTfaRequestMessage(const Message& m);

Message statusMessage(const std::string& text);
std::string readStatusMessage(const Message& m);

Message progressMessage(std::int64_t percentage, const std::string& text);
Message progressHideMessage();
struct ProgressUpdate {
    std::optional<std::int64_t> percentage;  // -1 hides the bar
    std::optional<std::string> text;         // a new status line, when the record carries one
};
ProgressUpdate readProgressMessage(const Message& m);

// The game ended with this exit code: the window asks whether to try again.
Message playRetryMessage(std::int64_t exitCode);
std::int64_t readPlayRetryMessage(const Message& m);

// A login saved with "remember me": the window lists the user and shows the cookie as the password.
Message saveUserMessage(const std::string& username, const std::string& cookie);
struct SavedUser {
    std::string username;
    std::string cookie;
};
SavedUser readSaveUserMessage(const Message& m);

// The credentials record the go button sends: (user name, password-or-cookie, remember-me).
struct Credentials {
    std::string username;
    std::string password;
    bool rememberMe = false;

    Message toMessage() const { return Message{Value{username}, Value{password}, Value{rememberMe}}; }
    static std::optional<Credentials> fromMessage(const Message& m);
    bool operator==(const Credentials&) const = default;
};

}  // namespace pkv
