// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pkv {

// The text without the ASCII blanks (space, tab, line breaks, form feed, vertical tab) around it; the
// services' numbers and versions may carry them.
inline std::string trimBlanks(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace pkv
