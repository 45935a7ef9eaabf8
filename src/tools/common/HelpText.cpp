/*
 * Prepares help text for two outputs: wrapWords breaks it at spaces for a terminal, and roffText
 * escapes it for a manual page.
 */
#include "HelpText.h"

namespace pkv::tools {

std::string wrapWords(const std::string& text, std::size_t indent, std::size_t width) {
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        // With indent 22 and width 100, 70 columns already filled leave room for a word of 7 (22 +
        // 70 + 1 + 7 = 100), not 8.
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
    // "\&" prints nothing, yet stops roff from seeing the control character first.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

}  // namespace pkv::tools
