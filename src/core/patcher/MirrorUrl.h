// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace pkv {

// Resolves a reference against a base URL as RFC 3986 section 5.2 does (strict parser): a base that
// ends in "/" keeps its whole path, one without loses its last segment, and an absolute reference
// ignores the base. Used for every download name against every mirror.
std::string resolveUrl(const std::string& base, const std::string& reference);

// The relative reference that means exactly the path `name` ("/" the separator): every byte that a
// path segment may not hold as it is (space, "%", "?", "#", non-ASCII, ...) is percent-encoded, and
// so is a ":" in the first segment, which would otherwise read as a scheme. A leading "//" stays a
// path and never becomes a host.
std::string pathReference(const std::string& name);

// Where a mirror serves the file published under `name` (a manifest name, a "dl" value, a patch
// "filename"): its path reference resolved against the mirror's base URL.
std::string downloadUrl(const std::string& mirror, const std::string& name);

}  // namespace pkv
