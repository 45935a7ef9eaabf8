// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages/Value.h"

namespace pkv {

// A small named-state machine. A state exists when an enter handler is registered as "enter" + name;
// `request` checks a change against the transition table and runs the old state's exit handler and
// the new state's enter handler on the caller's thread. Invalid requests print a line on standard
// output and send the machine to "Off". Nothing is caught.
class FSM {
public:
    using Arguments = std::vector<Value>;
    using EnterHandler = std::function<void(const Arguments&)>;
    using ExitHandler = std::function<void()>;
    using Transitions = std::map<std::string, std::vector<std::string>>;

    FSM();
    virtual ~FSM() = default;
    FSM(const FSM&) = delete;
    FSM& operator=(const FSM&) = delete;

    void request(const Value& requested, Arguments arguments = {});
    void request(const std::string& requested, Arguments arguments = {}) {
        request(Value{requested}, std::move(arguments));
    }
    void request(const char* requested, Arguments arguments = {}) {
        request(Value{std::string(requested)}, std::move(arguments));
    }

    // The base Off handler: ends the program with exit status 1.
    virtual void enterOff();

    const std::string& currentState() const { return state; }

protected:
    // Handlers by composed name: "enter" + state, "exit" + state.
    void registerHandler(const std::string& composedName, EnterHandler handler);
    void registerExitHandler(const std::string& composedName, ExitHandler handler);

    // Long-running machines can run their chain iteratively: a request made inside a handler is
    // carried out when that handler returns, so the stack does not grow with the number of states.
    // Every request a handler makes must then be its last act, which keeps the order of handlers.
    void setIterative(bool iterative) { iterative_ = iterative; }

    // Requests a state and guards everything that request leads to: a failure raised by any later
    // handler of the chain goes to `onFailure` (the innermost guard wins), and the chain then ends.
    void requestGuarded(const std::string& requested, Arguments arguments,
                        std::function<void(std::exception_ptr)> onFailure);

    std::string state;
    std::string valid_state_characters;
    std::optional<Transitions> transitions;

private:
    void perform(const Value& requested, const Arguments& arguments);
    void drain();

    std::map<std::string, EnterHandler> enterHandlers_;
    std::map<std::string, ExitHandler> exitHandlers_;

    struct Pending {
        Value target;
        Arguments arguments;
    };
    bool iterative_ = false;
    bool running_ = false;
    std::optional<Pending> pending_;
    std::vector<std::function<void(std::exception_ptr)>> guards_;
};

}  // namespace pkv
