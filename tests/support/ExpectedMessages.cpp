// SPDX-License-Identifier: Apache-2.0
#include "support/ExpectedMessages.h"

namespace pkv {
// Builds the messages that tests expect and prints them readably when a comparison fails.
// GoogleTest finds PrintTo by argument-dependent lookup, which is why both overloads stand in pkv
// and not in pkv::test.
void PrintTo(const ToWindow& message, std::ostream* out) { *out << describe(message); }
void PrintTo(const ToWorker& input, std::ostream* out) { *out << kindOf(input); }
}  // namespace pkv

namespace pkv::test {

ToWindow status(const std::string& text) { return StatusLine{text}; }
ToWindow error(const std::string& text) { return ErrorNotice{text}; }

std::vector<ToWindow> join(std::initializer_list<std::vector<ToWindow>> parts) {
    std::vector<ToWindow> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string describe(const std::vector<ToWindow>& messages) {
    std::string out;
    // Starts each message on its own line, below the failure text.
    for (const auto& m : messages) out += "\n  " + pkv::describe(m);
    return out;
}

}  // namespace pkv::test
