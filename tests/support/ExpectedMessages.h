// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "messages/Message.h"

namespace pkv {
// Messages in test failures as (3, "text"); the player's input by its kind only.
void PrintTo(const ToWindow& message, std::ostream* out);
void PrintTo(const ToWorker& input, std::ostream* out);

// A test compares a message with the one it expects, written as its own type.
template <typename Queued, typename Expected>
requires((std::is_same_v<Queued, ToWindow> || std::is_same_v<Queued, ToWorker>)&&!std::is_same_v<Expected, Queued> &&
         std::is_constructible_v<Queued, Expected>) bool
operator==(const Queued& message, const Expected& expected) {
    return message == Queued{expected};
}
}  // namespace pkv

namespace pkv::test {

// Builders for the messages a test expects from the worker or the patcher.
ToWindow status(const std::string& text);
ToWindow error(const std::string& text);
// The parts one after the other.
std::vector<ToWindow> join(std::initializer_list<std::vector<ToWindow>> parts);
std::string describe(const std::vector<ToWindow>& messages);

}  // namespace pkv::test
