// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pkv {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// URL form encoding of the login requests: each value's UTF-8 bytes, with ASCII letters, digits and
// "_.-~" kept, a blank as "+", every other byte as "%" and two upper-case hex digits; fields as
// name=value joined by "&" in their order.
std::string encodeFormValue(const std::string& value);
std::string encodeForm(const FormFields& fields);

}  // namespace pkv
