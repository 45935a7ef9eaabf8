// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "json/JsonText.h"

namespace pkv::json {
namespace {

// Surrogates pass through unchecked, so a caller can also build malformed text. The unit 0x00E9
// becomes the bytes 00 E9 in big-endian order and E9 00 in little-endian.
std::string utf16(const std::u16string& s, bool bigEndian, bool bom) {
    std::string out;
    auto put = [&](char16_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    if (bom) put(0xFEFF);
    for (char16_t u : s) put(u);
    return out;
}

std::string utf32(const std::u32string& s, bool bigEndian, bool bom) {
    std::string out;
    auto put = [&](char32_t u) {
        for (int k = 0; k < 4; ++k) {
            // Big-endian shifts run 24, 16, 8, 0 and little-endian 0, 8, 16, 24.
            int shift = bigEndian ? 24 - 8 * k : 8 * k;
            out += static_cast<char>((u >> shift) & 0xFF);
        }
    };
    if (bom) put(0xFEFF);
    for (char32_t u : s) put(u);
    return out;
}

TEST(JsonText, EveryEncodingReadsToTheSameValue) {
    const Json expected = {{"success", "true"}, {"banner", "Caf\u00e9 \U0001F600"}};
    const std::string utf8 = "{\"success\": \"true\", \"banner\": \"Caf\xC3\xA9 \xF0\x9F\x98\x80\"}";
    const std::u16string s16 = u"{\"success\": \"true\", \"banner\": \"Caf\u00e9 \U0001F600\"}";
    const std::u32string s32 = U"{\"success\": \"true\", \"banner\": \"Caf\u00e9 \U0001F600\"}";
    // Without a byte order mark, only the zero bytes around the opening brace tell the encodings
    // apart: 00 7B, 7B 00, 00 00 00 7B or 7B 00 00 00. The emoji is a surrogate pair in UTF-16 and
    // must be joined.
    for (const std::string& bytes : {utf8, "\xEF\xBB\xBF" + utf8, utf16(s16, true, false), utf16(s16, false, false),
                                     utf16(s16, true, true), utf16(s16, false, true), utf32(s32, true, false),
                                     utf32(s32, false, false), utf32(s32, true, true), utf32(s32, false, true)}) {
        EXPECT_EQ(parseJsonBytes(bytes), expected);
    }
}

// An object that sorted its keys would begin with "a".
TEST(JsonText, KeepsMemberOrder) { EXPECT_EQ(parseJsonBytes(R"({"b": 1, "a": 2})").begin().key(), "b"); }

TEST(JsonText, RejectsWhatIsNotOneJsonText) {
    // The last two hold a byte that UTF-8 never uses and a high surrogate with no partner.
    const std::vector<std::string> bads = {"",        "<html>",   "{} x",
                                           "{\"a\":", "\"\xFF\"", utf16(u"\"\xD800\"", true, false)};
    for (const std::string& bad : bads) {
        EXPECT_THROW(parseJsonBytes(bad), JsonError) << bad;
    }
    EXPECT_EQ(parseJsonBytes(" \n[1] \t"), Json::array({1}));
}

}  // namespace
}  // namespace pkv::json
