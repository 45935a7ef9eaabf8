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

// Builders for the records sent to the window.
Message statusMessage(const std::string& text);
Message errorMessage(const std::string& text);
Message errorMessage(const std::string& text, bool closeWindow);
Message progressMessage(std::int64_t percentage, const std::string& text);
Message progressHideMessage();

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
