// SPDX-License-Identifier: Apache-2.0
#include "HelpText.h"

#include <fstream>
#include <iostream>
#include <string_view>

namespace pkv::tools {

// Turns the same option descriptions into wrapped columns for --help and into roff for manual
// pages, and holds the shared command-line check and main body of the tools that write those
// pages. helpOptionRow pads or breaks its left part and leaves the text to wrapWords, while
// manOptionEntry sends each piece through roffText. writeManPage reads its operands only after
// checkInternalToolArguments has returned no status.
std::string wrapWords(const std::string& text, std::size_t indent, std::size_t width) {
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        // The 1 is the joining space. With indent 2 and width 10, "abcd" and "efg" make 2 + 4 + 1
        // + 3 = 10 and share a line; one more letter breaks it. An empty line takes a word of any
        // length, so long words overrun the width and are not split.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

std::string roffText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // \& prints nothing but takes the first place on the line, where roff looks for a request.
    // Only the start of the whole text is covered.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string helpOptionRow(const char* shortName, const char* longName, const char* argument, const std::string& text,
                          std::size_t column, std::size_t gap) {
    std::string left = std::string("  ") + (shortName ? std::string(shortName) + ", " : "    ") + longName +
                       (argument ? std::string(" ") + argument : "");
    // With column 22 and gap 2, "  -b, --base DIR" (16) is padded to 22, while "
    // --manifest-url URL" (24) sends the text to the next line.
    if (left.size() + gap > column) {
        left += "\n" + std::string(column, ' ');
    } else {
        left.resize(column, ' ');
    }
    return left + wrapWords(text, column) + "\n";
}

std::string manOptionEntry(const char* shortName, const char* longName, const char* argument, const std::string& text) {
    std::string out = ".TP\n";
    if (shortName) out += "\\fB" + roffText(shortName) + "\\fR, ";
    out += "\\fB" + roffText(longName) + "\\fR";
    if (argument) out += " \\fI" + roffText(argument) + "\\fR";
    return out + "\n" + roffText(text) + "\n";
}

std::optional<int> checkInternalToolArguments(int argc, char** argv, const char* name, const char* synopsis,
                                              const char* about, int operands) {
    const std::string usage = std::string("usage: ") + name + " " + synopsis + "\n" + about + "\n";
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    // Runs ahead of the count check, so that a mistyped option is named even when the count is
    // wrong too. A lone "-" passes as an operand.
    for (int i = 1; i < argc; ++i) {
        // A name starting with "-" is an option these tools do not have, not a file to work on.
        std::string_view arg(argv[i]);
        if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << name << ": unknown option " << arg << "\n" << usage;
            return 2;
        }
    }
    if (argc != operands + 1) {
        std::cerr << usage;
        return 2;
    }
    return std::nullopt;
}

int writeManPage(int argc, char** argv, const char* name, const char* tool,
                 std::string (*make)(const std::string& version, const std::string& date)) {
    const std::string about = std::string("Writes the manual page of ") + tool + " to OUT (DATE: YYYY-MM-DD).";
    if (auto status = checkInternalToolArguments(argc, argv, name, "VERSION DATE OUT", about.c_str(), 3))
        return *status;
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << make(argv[1], argv[2]);
    // Closing flushes what is still buffered, so the test below also catches a write that fails
    // only now, as well as a failed open.
    out.close();
    if (!out) {
        std::cerr << name << ": cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace pkv::tools
