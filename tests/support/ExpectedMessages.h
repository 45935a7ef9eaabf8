// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "messages/Message.h"

namespace pkv {
// Messages in test failures as (3, "text").
void PrintTo(const Message& message, std::ostream* out);
}  // namespace pkv

namespace pkv::test {

// Builders for the messages a test expects from the worker or the patcher.
Message status(const std::string& text);
Message error(const std::string& text);
Message bare(MessageCode code);
Message record(MessageCode code, std::vector<Value> payload);
// The parts one after the other.
std::vector<Message> join(std::initializer_list<std::vector<Message>> parts);
std::string describe(const std::vector<Message>& messages);

}  // namespace pkv::test
