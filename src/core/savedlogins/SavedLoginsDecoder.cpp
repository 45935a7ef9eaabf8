// SPDX-License-Identifier: Apache-2.0
#include "savedlogins/SavedLoginsDecoder.h"

#include <climits>
#include <cstdint>
#include <optional>

namespace pkv {
namespace {

using json::Json;

// The names of an entries value: an object's member names, or the strings of an array of names.
SavedLogins::Pairs namesOnly(const Json& entries) {
    // Collecting through set() drops repeated names and keeps the first position: ["a", "b", "a"]
    // gives a, b. Elements that are not strings are skipped, and a value that is neither object
    // nor array gives no names.
    SavedLogins collect;
    if (entries.is_object()) {
        for (const auto& member : entries.items()) collect.set(member.key(), std::nullopt);
    } else if (entries.is_array()) {
        for (const auto& element : entries) {
            if (element.is_string()) collect.set(element.get<std::string>(), std::nullopt);
        }
    }
    return collect.pairs;
}

std::optional<std::string> cookieValue(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;  // null, or a value no store writes: no cookie
}

// Unsigned numbers are taken apart from signed ones so that a value above LLONG_MAX gives no value
// instead of wrapping to a negative one.
std::optional<long long> integerOf(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(LLONG_MAX)) return static_cast<long long>(u);
    }
    return std::nullopt;
}

// True for an empty array as well, so decode() reads [] as a list of no names.
bool allStrings(const Json& array) {
    for (const auto& element : array) {
        if (!element.is_string()) return false;
    }
    return true;
}

// The three-element array: (version, selected, entries), each with its default when missing.
SavedLogins decodeStoredArray(const Json& array, std::ostream& out) {
    if (array.size() > 3) return SavedLogins{};
    long long version = STRUCT_VERSION;
    int selected = -1;
    Json entries = Json::object();
    if (array.size() >= 1) {
        auto v = integerOf(array[0]);
        // A version that is no integer, or does not fit an int, discards the whole record, since
        // buildSavedLogins narrows it to int. An unusable selection below only falls back to -1.
        if (!v || *v > INT_MAX || *v < INT_MIN) return SavedLogins{};
        version = *v;
    }
    if (array.size() >= 2) {
        auto s = integerOf(array[1]);
        selected = s && *s <= INT_MAX && *s >= INT_MIN ? static_cast<int>(*s) : -1;
    }
    if (array.size() == 3) {
        entries = array[2];
        if (entries.is_object()) {
            for (auto& member : entries.items()) {
                // Cookies are rotated in the stored text, names are not. The rotation is undone
                // here, on the local copy, because buildSavedLogins takes the values as they
                // stand.
                if (member.value().is_string()) member.value() = rot13(member.value().get<std::string>());
            }
        }
    }
    return buildSavedLogins(version, selected, entries, out);
}

void appendUtf16Escape(std::string& out, std::uint32_t unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at `i`; an invalid one gives U+FFFD and moves on by one byte.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t lead = byte(i);
    // The high bits of the lead byte give the length. 0 marks a byte that cannot start a sequence,
    // such as a continuation byte (0x80 to 0xBF).
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 1) {
        ++i;
        return lead;
    }
    if (length == 0 || i + static_cast<std::size_t>(length) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For C3 A9
    // that leaves 3, and (3 << 6) | 0x29 gives U+00E9.
    std::uint32_t cp = lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        std::uint8_t b = byte(i + static_cast<std::size_t>(k));
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by length: a code point below its entry was written with more bytes than it needs
    // (C0 80 for 0) and is refused, as are surrogates and values above U+10FFFF.
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(length);
    return cp;
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    // The loop has no increment because nextCodePoint moves `i` on, by at least one byte even for
    // invalid input, so it ends.
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = nextCodePoint(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    appendUtf16Escape(out, cp);
                } else {
                    // For U+1F600, v is 0xF600: the high unit is 0xD800 + 0x3D = 0xD83D and the
                    // low one 0xDC00 + 0x200 = 0xDE00.
                    std::uint32_t v = cp - 0x10000;
                    appendUtf16Escape(out, 0xD800 + (v >> 10));
                    appendUtf16Escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

}  // namespace

// Thirteen is half the alphabet, so applying it twice restores the text ('p' to 'c' to 'p'). The
// encoder and the decoder can therefore share it.
std::string rot13(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>('A' + (c - 'A' + 13) % 26);
        }
    }
    return out;
}

SavedLogins buildSavedLogins(long long version, int selected, const Json& entries, std::ostream& out) {
    SavedLogins logins;
    // The position is kept as read, without comparing it to the number of entries;
    // SavedLoginStore::load checks the range before it indexes with it.
    logins.selected = selected;
    if (version < STRUCT_VERSION) {
        out << "Upgrading credentials store from " << version << " to " << STRUCT_VERSION << std::endl;
        logins.pairs = namesOnly(entries);
        logins.version = STRUCT_VERSION;
        return logins;
    }
    // A version above STRUCT_VERSION is kept, so encodeSavedLogins writes the same number back.
    logins.version = static_cast<int>(version);
    if (entries.is_object()) {
        for (const auto& member : entries.items()) logins.set(member.key(), cookieValue(member.value()));
    } else {
        logins.pairs = namesOnly(entries);
    }
    return logins;
}

SavedLogins SavedLoginsDecoder::decode(std::string_view bytes) const {
    Json value;
    try {
        value = json::parseJsonBytes(bytes);
    } catch (const json::JsonError&) {
        return SavedLogins{};
    }
    // Tested before the stored-array shape, which starts with an integer and so cannot match here.
    // The names get no cookies, and version and selection keep their defaults.
    if (value.is_array() && allStrings(value)) {
        SavedLogins logins;
        logins.pairs = namesOnly(value);
        return logins;
    }
    if (value.is_object()) {
        SavedLogins logins;
        // In this shape the cookies are plain, so no rot13 is undone.
        for (const auto& member : value.items()) logins.set(member.key(), cookieValue(member.value()));
        return logins;
    }
    if (value.is_array()) return decodeStoredArray(value, out_);
    return SavedLogins{};
}

// Must stay readable by decodeStoredArray: the one login bob with cookie abc, selected, gives [3,
// 0, {"bob": "nop"}].
std::string encodeSavedLogins(const SavedLogins& logins) {
    std::string out = "[" + std::to_string(logins.version) + ", " + std::to_string(logins.selected) + ", {";
    bool first = true;
    for (const auto& [name, cookie] : logins.pairs) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, name);
        out += ": ";
        if (cookie) {
            appendQuoted(out, rot13(*cookie));
        } else {
            out += "null";
        }
    }
    out += "}]";
    return out;
}

}  // namespace pkv
