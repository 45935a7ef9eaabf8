// SPDX-License-Identifier: Apache-2.0
#include "fsm/FSM.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace pkv {
namespace {

void printLine(const std::string& line) {
    std::cout << line << '\n';
    std::cout.flush();
}

}  // namespace

FSM::FSM() : state("Off"), valid_state_characters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_") {
    registerHandler("enterOff", [this](const Arguments&) { enterOff(); });
}

void FSM::enterOff() {
    std::cout.flush();
    std::exit(1);
}

void FSM::registerHandler(const std::string& composedName, EnterHandler handler) {
    enterHandlers_[composedName] = std::move(handler);
}

void FSM::registerExitHandler(const std::string& composedName, ExitHandler handler) {
    exitHandlers_[composedName] = std::move(handler);
}

void FSM::request(const Value& requested, Arguments arguments) {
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

void FSM::requestGuarded(const std::string& requested, Arguments arguments,
                         std::function<void(std::exception_ptr)> onFailure) {
    if (!iterative_) {
        try {
            perform(Value{requested}, arguments);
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
void FSM::drain() {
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

void FSM::perform(const Value& requested, const Arguments& arguments) {
    const std::string* name = asText(requested);
    bool isOff = name && *name == "Off";
    if (!isOff && !transitions) {
        printLine("Error: No transitions defined!");
        request("Off");
        return;
    }
    if (!name) {
        printLine("Error: State " + printValue(requested) + " is not a string!");
        request("Off");
        return;
    }
    if (name->find_first_not_of(valid_state_characters) != std::string::npos) {
        printLine("Error: State " + *name + " has invalid characters.");
        request("Off");
        return;
    }
    auto enter = enterHandlers_.find("enter" + *name);
    if (enter == enterHandlers_.end()) {
        printLine("Error: State " + *name + " does not exist.");
        request("Off");
        return;
    }
    if (*name == state) {
        printLine("Error: Already in State " + *name + ".");
        return;
    }
    if (!isOff) {
        bool allowed = false;
        if (transitions) {
            auto entry = transitions->find(state);
            if (entry != transitions->end()) {
                for (const auto& s : entry->second) allowed = allowed || s == *name;
            }
        }
        if (!allowed) {
            printLine("Error: Cannot transition from " + state + " to " + *name + ".");
            request("Off");
            return;
        }
    }
    auto exit = exitHandlers_.find("exit" + state);
    if (exit != exitHandlers_.end()) exit->second();
    state = *name;
    EnterHandler handler = enter->second;  // a handler may re-register handlers while it runs
    handler(arguments);
}

}  // namespace pkv
