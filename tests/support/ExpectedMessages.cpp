// SPDX-License-Identifier: Apache-2.0
#include "support/ExpectedMessages.h"

#include <cstdint>
#include <utility>

namespace pkv {
void PrintTo(const Message& message, std::ostream* out) { *out << printMessage(message); }
}  // namespace pkv

namespace pkv::test {

Message status(const std::string& text) { return statusMessage(text); }
Message error(const std::string& text) { return errorMessage(text); }
Message bare(MessageCode code) { return Message(code); }
Message record(MessageCode code, std::vector<Value> payload) {
    std::vector<Value> members{Value{static_cast<std::int64_t>(code)}};
    for (auto& v : payload) members.push_back(std::move(v));
    return Message(std::move(members));
}

std::vector<Message> join(std::initializer_list<std::vector<Message>> parts) {
    std::vector<Message> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string describe(const std::vector<Message>& messages) {
    std::string out;
    for (const auto& m : messages) out += "\n  " + printMessage(m);
    return out;
}

}  // namespace pkv::test
