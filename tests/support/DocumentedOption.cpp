// SPDX-License-Identifier: Apache-2.0
#include "support/DocumentedOption.h"

#include <gtest/gtest.h>

namespace pkv::test {
namespace {

// As roffText writes it: every "-" escaped.
std::string roff(std::string text) {
    // Stepping by two passes the inserted backslash and the dash it escapes; a step of one would
    // find the same dash forever. "--long" becomes "\-\-long".
    for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos; at += 2) text.insert(at, "\\");
    return text;
}

}  // namespace

void expectDocumentedOption(const std::string& help, const std::string& manPage, const char* shortName,
                            const char* longName, const char* argument) {
    const std::string shown = std::string("  ") + (shortName ? std::string(shortName) + ", " : "    ") + longName +
                              (argument ? std::string(" ") + argument : "");
    // The leading newline ties the match to the start of a line; the end stays open, so a
    // description may follow.
    EXPECT_NE(help.find("\n" + shown), std::string::npos) << longName << " is not in the help:\n" << help;
    const std::string entry = ".TP\n" + (shortName ? "\\fB" + roff(shortName) + "\\fR, " : std::string()) + "\\fB" +
                              roff(longName) + "\\fR" + (argument ? " \\fI" + roff(argument) + "\\fR" : "") + "\n";
    // For -s, --long and ARG the entry's second line is "\fB\-s\fR, \fB\-\-long\fR \fIARG\fR",
    // with nothing after it.
    EXPECT_NE(manPage.find(entry), std::string::npos) << longName << " is not in the manual page";
}

}  // namespace pkv::test
