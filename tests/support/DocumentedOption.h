// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pkv::test {

// Checks that an option of a tool's table is listed in its --help text ("  -s, --long ARG", four spaces in
// place of a short name, at the start of a line) and in its manual page (a .TP paragraph naming it).
void expectDocumentedOption(const std::string& help, const std::string& manPage, const char* shortName,
                            const char* longName, const char* argument);

}  // namespace pkv::test
