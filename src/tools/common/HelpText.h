#pragma once

#include <cstddef>
#include <string>

namespace pkv::tools {

// The text's words in lines of at most `width` columns; every line after the first starts with
// `indent` spaces (the first is where the caller's column already is).
std::string wrapWords(const std::string& text, std::size_t indent, std::size_t width = 100);

// Text for a man(7) page: "\" and "-" escaped, and a leading "." or "'" kept from starting a request.
std::string roffText(const std::string& text);

}  // namespace pkv::tools
