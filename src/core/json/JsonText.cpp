// SPDX-License-Identifier: Apache-2.0
#include "json/JsonText.h"

#include <cstdint>

namespace pkv::json {
namespace {

enum class Encoding { Utf8, Utf8Bom, Utf16Be, Utf16Le, Utf32Be, Utf32Le };

// Byte-order marks are tried first, then the position of zero bytes, which tells the encodings
// apart because a JSON text begins with an ASCII character.
Encoding detect(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    std::size_t n = b.size();
    if (n >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return Encoding::Utf32Be;
    // Has to precede the UTF-16 test below, since FF FE 00 00 also starts with FF FE.
    if (n >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return Encoding::Utf32Le;
    if (n >= 2 && at(0) == 0xFE && at(1) == 0xFF) return Encoding::Utf16Be;
    if (n >= 2 && at(0) == 0xFF && at(1) == 0xFE) return Encoding::Utf16Le;
    if (n >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return Encoding::Utf8Bom;
    if (n >= 4) {
        // An opening brace and a quote are 00 7B 00 22 in big-endian UTF-16; a brace in big-endian
        // UTF-32 is 00 00 00 7B.
        if (at(0) == 0) return at(1) ? Encoding::Utf16Be : Encoding::Utf32Be;
        if (at(1) == 0) return (at(2) || at(3)) ? Encoding::Utf16Le : Encoding::Utf32Le;
    } else if (n == 2) {
        // Two bytes can hold a single UTF-16 unit, such as the digit 7 as 00 37.
        if (at(0) == 0) return Encoding::Utf16Be;
        if (at(1) == 0) return Encoding::Utf16Le;
    }
    return Encoding::Utf8;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    // A low surrogate without a high one before it gets this far from fromUtf16 and is refused
    // here.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw JsonError("Invalid code point in JSON text");
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string fromUtf16(std::string_view b, bool bigEndian) {
    if (b.size() % 2) throw JsonError("Truncated UTF-16 JSON text");
    std::string out;
    auto unit = [&](std::size_t i) {
        auto hi = static_cast<unsigned char>(b[bigEndian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(b[bigEndian ? i + 1 : i]);
        return static_cast<std::uint32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    // Read in the detected byte order, either form of the mark gives 0xFEFF.
    if (b.size() >= 2 && unit(0) == 0xFEFF) i = 2;
    for (; i < b.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= b.size()) throw JsonError("Unpaired surrogate in UTF-16 JSON text");
            std::uint32_t v = unit(i + 2);
            if (v < 0xDC00 || v > 0xDFFF) throw JsonError("Unpaired surrogate in UTF-16 JSON text");
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
            // Skips the low surrogate; the loop's own step skips the high one.
            i += 2;
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string fromUtf32(std::string_view b, bool bigEndian) {
    if (b.size() % 4) throw JsonError("Truncated UTF-32 JSON text");
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 4) {
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            auto byte = static_cast<unsigned char>(b[i + static_cast<std::size_t>(bigEndian ? k : 3 - k)]);
            cp = cp << 8 | byte;
        }
        // Dropped at the very start as a byte-order mark; further on the same code point is kept
        // as text.
        if (i == 0 && cp == 0xFEFF) continue;
        appendUtf8(out, cp);
    }
    return out;
}

}  // namespace

std::string decodeJsonText(std::string_view bytes) {
    switch (detect(bytes)) {
        case Encoding::Utf8: return std::string(bytes);
        case Encoding::Utf8Bom: return std::string(bytes.substr(3));
        case Encoding::Utf16Be: return fromUtf16(bytes, true);
        case Encoding::Utf16Le: return fromUtf16(bytes, false);
        case Encoding::Utf32Be: return fromUtf32(bytes, true);
        case Encoding::Utf32Le: return fromUtf32(bytes, false);
    }
    return std::string(bytes);
}

Json parseJsonBytes(std::string_view bytes) {
    std::string text = decodeJsonText(bytes);
    // Copying, comparing and printing a value recurse once per level: a document nested deeper than
    // any the launcher reads would overflow the stack (a few hundred kilobytes of brackets suffice).
    auto limitDepth = [](int depth, Json::parse_event_t, Json&) {
        // The parser calls this while it reads, so the throw ends the parse before the deeper
        // levels are built.
        if (depth > kMaxJsonDepth) {
            throw JsonError("Invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        return true;
    };
    try {
        return Json::parse(text, limitDepth);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(std::string("Invalid JSON: ") + e.what());
    }
}

}  // namespace pkv::json
