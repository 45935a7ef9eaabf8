// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pkv {

namespace fsm {
// One diagnostic line on standard output, flushed at once.
void printLine(const std::string& line);
// What the base Off handler does: ends the program with exit status 1.
[[noreturn]] void exitProgram();
}  // namespace fsm

// A small state machine over the states of `State`, an enum class that has a state `Off`. Each state's
// fixed name, the one the diagnostic lines print, is `stateName(State)` (found next to the enum).
// `request` checks a change against the transition table and runs the old state's exit handler and the
// new state's enter handler on the caller's thread; `Arguments` is what a request hands to the state it
// selects. Refused requests print a line on standard output and send the machine to Off. Nothing is
// caught.
template <typename State, typename Arguments = std::monostate>
class FSM {
public:
    using Transitions = std::map<State, std::vector<State>>;

    FSM() = default;
    virtual ~FSM() = default;
    FSM(const FSM&) = delete;
    FSM& operator=(const FSM&) = delete;

    void request(State requested, Arguments arguments = {});

    // The base Off handler: ends the program with exit status 1.
    virtual void enterOff() { fsm::exitProgram(); }

    State currentState() const { return state; }

protected:
    // The handlers: the derived machine enters each of its states here (a switch over all of them, so
    // that a state without its handler does not compile) and leaves them in `exitState`.
    virtual void enterState(State entered, const Arguments& arguments) = 0;
    virtual void exitState(State /*left*/) {}

    // Long-running machines can run their chain iteratively: a request made inside a handler is
    // carried out when that handler returns, so the stack does not grow with the number of states.
    // Every request a handler makes must then be its last act, which keeps the order of handlers.
    void setIterative(bool iterative) { iterative_ = iterative; }

    // Requests a state and guards everything that request leads to: a failure raised by any later
    // handler of the chain goes to `onFailure` (the innermost guard wins), and the chain then ends.
    void requestGuarded(State requested, Arguments arguments, std::function<void(std::exception_ptr)> onFailure);

    State state = State::Off;
    std::optional<Transitions> transitions;

private:
    void perform(State requested, const Arguments& arguments);
    void drain();
    static std::string nameOf(State s) { return std::string(stateName(s)); }

    struct Pending {
        State target;
        Arguments arguments;
    };
    bool iterative_ = false;
    bool running_ = false;
    std::optional<Pending> pending_;
    std::vector<std::function<void(std::exception_ptr)>> guards_;
};

template <typename State, typename Arguments>
void FSM<State, Arguments>::request(State requested, Arguments arguments) {
    if (iterative_ && running_) {
        pending_ = Pending{requested, std::move(arguments)};
        return;
    }
    if (!iterative_) {
        perform(requested, arguments);
        return;
    }
    pending_ = Pending{requested, std::move(arguments)};
    drain();
}

template <typename State, typename Arguments>
void FSM<State, Arguments>::requestGuarded(State requested, Arguments arguments,
                                           std::function<void(std::exception_ptr)> onFailure) {
    if (!iterative_) {
        try {
            perform(requested, arguments);
        } catch (...) {
            onFailure(std::current_exception());
        }
        return;
    }
    guards_.push_back(std::move(onFailure));
    request(requested, std::move(arguments));
}

// Runs queued requests one after the other. A failure goes to the innermost guard, which ends the
// chain as the nested form would: every enclosing handler returns without doing anything more.
template <typename State, typename Arguments>
void FSM<State, Arguments>::drain() {
    running_ = true;
    try {
        while (pending_) {
            Pending next = std::move(*pending_);
            pending_.reset();
            perform(next.target, next.arguments);
        }
    } catch (...) {
        pending_.reset();
        running_ = false;
        if (guards_.empty()) throw;
        auto guard = std::move(guards_.back());
        guards_.clear();
        guard(std::current_exception());
        return;
    }
    running_ = false;
    guards_.clear();
}

template <typename State, typename Arguments>
void FSM<State, Arguments>::perform(State requested, const Arguments& arguments) {
    const bool isOff = requested == State::Off;
    if (!isOff && !transitions) {
        fsm::printLine("Error: No transitions defined!");
        request(State::Off);
        return;
    }
    if (requested == state) {
        fsm::printLine("Error: Already in State " + nameOf(requested) + ".");
        return;
    }
    if (!isOff) {
        bool allowed = false;
        if (auto entry = transitions->find(state); entry != transitions->end()) {
            for (State s : entry->second) allowed = allowed || s == requested;
        }
        if (!allowed) {
            fsm::printLine("Error: Cannot transition from " + nameOf(state) + " to " + nameOf(requested) + ".");
            request(State::Off);
            return;
        }
    }
    exitState(state);
    state = requested;
    enterState(requested, arguments);
}

}  // namespace pkv
