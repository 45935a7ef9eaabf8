#pragma once

#include <string>

namespace pkv {

// Resolves a reference against a base URL as RFC 3986 section 5.2 does (strict parser): a base that
// ends in "/" keeps its whole path, one without loses its last segment, and an absolute reference
// ignores the base. Used for every download name against every mirror.
std::string resolveUrl(const std::string& base, const std::string& reference);

}  // namespace pkv
