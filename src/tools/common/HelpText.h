// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pkv::tools {

// The text's words in lines of at most `width` columns; every line after the first starts with
// `indent` spaces (the first is where the caller's column already is).
std::string wrapWords(const std::string& text, std::size_t indent, std::size_t width = 100);

// Text for a man(7) page: "\" and "-" escaped, and a leading "." or "'" kept from starting a request.
std::string roffText(const std::string& text);

// One option of a --help text: "  -s, --long ARG" (four spaces in place of a short name), then its text
// wrapped from `column`; the text starts on a line of its own when fewer than `gap` columns are left.
std::string helpOptionRow(const char* shortName, const char* longName, const char* argument, const std::string& text,
                          std::size_t column, std::size_t gap = 1);
// The same option in a manual page's OPTIONS: its .TP paragraph.
std::string manOptionEntry(const char* shortName, const char* longName, const char* argument, const std::string& text);

// The command line of an internal tool that takes a fixed number of operands. `synopsis` is its usage
// line's operands, `about` one sentence on what it does. Returns an exit status when the tool must stop
// now: 0 after "--help" or "-h" (usage on standard output), 2 for a wrong count or an option it does
// not have (the problem and the usage on standard error); nullopt to go on.
std::optional<int> checkInternalToolArguments(int argc, char** argv, const char* name, const char* synopsis,
                                              const char* about, int operands);

// The main of a manual-page maker: VERSION DATE OUT, OUT written with make(VERSION, DATE).
int writeManPage(int argc, char** argv, const char* name, const char* tool,
                 std::string (*make)(const std::string& version, const std::string& date));

}  // namespace pkv::tools
