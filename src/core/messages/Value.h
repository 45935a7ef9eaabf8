// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pkv {

// An argument of a state request: no value, a flag, an integer, a number or a text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

inline Value noValue() { return std::monostate{}; }
bool isNoValue(const Value& v);
const std::string* asText(const Value& v);
std::optional<std::int64_t> asInteger(const Value& v);  // integers, and numbers with the fraction dropped
std::optional<bool> asFlag(const Value& v);
// The printed form of a value, as a diagnostic line shows it ("None" for no value).
std::string printValue(const Value& v);

}  // namespace pkv
