// SPDX-License-Identifier: Apache-2.0
#include "patcher/MirrorUrl.h"

#include <cctype>
#include <optional>

namespace pkv {
namespace {

// The five components of RFC 3986 appendix B; a component that is absent has no value.
struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

UriParts split(const std::string& uri) {
    UriParts parts;
    std::size_t pos = 0;
    // scheme: characters up to the first ":" when none of "/?#" comes before it
    std::size_t colon = uri.find_first_of(":/?#");
    // In "a/b:c" the "/" is found first, so the colon stays in the path; a colon at the very start
    // is no scheme either.
    if (colon != std::string::npos && colon > 0 && uri[colon] == ':') {
        parts.scheme = uri.substr(0, colon);
        pos = colon + 1;
    }
    if (uri.compare(pos, 2, "//") == 0) {
        std::size_t end = uri.find_first_of("/?#", pos + 2);
        if (end == std::string::npos) end = uri.size();
        parts.authority = uri.substr(pos + 2, end - pos - 2);
        pos = end;
    }
    // The path ends at whichever of "?" and "#" comes first, so a "?" behind a "#" belongs to the
    // fragment.
    std::size_t pathEnd = uri.find_first_of("?#", pos);
    if (pathEnd == std::string::npos) pathEnd = uri.size();
    parts.path = uri.substr(pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < uri.size() && uri[pos] == '?') {
        std::size_t end = uri.find('#', pos);
        if (end == std::string::npos) end = uri.size();
        parts.query = uri.substr(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < uri.size() && uri[pos] == '#') parts.fragment = uri.substr(pos + 1);
    return parts;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string input) {
    // Every round shortens `input`, so the loop ends. "/a/b/../c" moves "/a" and "/b" to the
    // output; then "/../c" becomes "/c" and takes "/b" back, which leaves "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.erase(0, 3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            // Two characters suit both forms: "./x" becomes "x", and "/./x" becomes "/x" with the
            // slash that starts its next segment.
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string("/") : input.substr(3);
            std::size_t last = output.rfind('/');
            // Drops the last output segment with its slash. With nothing left to drop the output
            // stays empty, so "/../a" gives "/a".
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search skips a leading "/", which belongs to the segment being moved. Found at
            // 0, it would move nothing and the loop would never end.
            std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            if (next == std::string::npos) next = input.size();
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3.
std::string merge(const UriParts& base, const std::string& referencePath) {
    if (base.authority && base.path.empty()) return "/" + referencePath;
    std::size_t last = base.path.rfind('/');
    if (last == std::string::npos) return referencePath;
    return base.path.substr(0, last + 1) + referencePath;
}

// RFC 3986 section 5.3.
std::string recompose(const UriParts& p) {
    std::string out;
    if (p.scheme) out += *p.scheme + ":";
    if (p.authority) out += "//" + *p.authority;
    out += p.path;
    if (p.query) out += "?" + *p.query;
    if (p.fragment) out += "#" + *p.fragment;
    return out;
}

// pchar of RFC 3986 (unreserved, sub-delims, ":" and "@"), the bytes a segment holds unencoded.
bool allowedInSegment(unsigned char c, bool firstSegment) {
    // isalnum follows the locale and may accept bytes above ASCII, hence the second test.
    if (std::isalnum(c) && c < 0x80) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '@': return true;
        case ':': return !firstSegment;
        default: return false;
    }
}

}  // namespace

// Encodes byte by byte, so a letter of two UTF-8 bytes becomes two triplets. A "%" is encoded like
// any other byte: "a%20b" becomes "a%2520b", since names are taken as plain text and not as
// already encoded.
std::string pathReference(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() + name.size() / 4);
    // "//x" alone would name the host x; "/." before it keeps it a path ("/.//x" resolves to "//x").
    if (name.starts_with("//")) out += "/.";
    bool first = true;
    // Unsigned, so that `c >> 4` stays within 0 to 15 as an index into kHex.
    for (unsigned char c : name) {
        if (c == '/') {
            first = false;
            out += '/';
        } else if (allowedInSegment(c, first)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string downloadUrl(const std::string& mirror, const std::string& name) {
    return resolveUrl(mirror, pathReference(name));
}

// The first component the reference has, in the order scheme, authority, path, decides how much
// comes from the base: everything before it does, nothing after it.
std::string resolveUrl(const std::string& base, const std::string& reference) {
    UriParts r = split(reference);
    UriParts b = split(base);
    UriParts t;
    if (r.scheme) {
        t.scheme = r.scheme;
        t.authority = r.authority;
        t.path = removeDotSegments(r.path);
        t.query = r.query;
    } else {
        if (r.authority) {
            t.authority = r.authority;
            t.path = removeDotSegments(r.path);
            t.query = r.query;
        } else {
            if (r.path.empty()) {
                t.path = b.path;
                // A reference without a path keeps the base's path, and the base's query too
                // unless it brings its own.
                t.query = r.query ? r.query : b.query;
            } else {
                t.path = r.path.starts_with("/") ? removeDotSegments(r.path) : removeDotSegments(merge(b, r.path));
                t.query = r.query;
            }
            t.authority = b.authority;
        }
        t.scheme = b.scheme;
    }
    // Taken from the reference even when it has none: a base's fragment never reaches the result.
    t.fragment = r.fragment;
    return recompose(t);
}

}  // namespace pkv
