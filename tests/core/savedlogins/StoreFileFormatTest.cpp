// SPDX-License-Identifier: Apache-2.0
// The .users file's container and JSON text, checked against Debian's xz tool.
#include <gtest/gtest.h>

#include <sstream>

#include "StoreTestSupport.h"
#include "savedlogins/SavedLoginsDecoder.h"
#include "savedlogins/XzContainer.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

using test::xzTool;

// Checks the two layers of the store file separately. The container tests feed decompress_lzma
// with bytes made by the xz tool at run time, and hand the output of compressStoreText back to
// that tool. The text tests run SavedLoginsDecoder and encodeSavedLogins over tables of literal
// cases, then one through the other. Cookies in these texts are in rot13, so "pbbxvr" here stands
// for "cookie" in a decoded record.
const std::string kText = R"([3, 1, {"alice": null, "bob": "pbbxvr"}])";
// Differs from kText so that the joined cases show which stream each part of the output came from.
const std::string kOther = R"({"carol": "x"})";

struct ContainerCase {
    const char* name;
    std::string bytes;
    // nullopt means the bytes were refused as a whole; data lost only after a good first stream
    // still gives a text.
    std::optional<std::string> unpacked;
};

std::vector<ContainerCase> containerCases() {
    std::string xz = xzTool("-0e", kText);
    std::string lzma = xzTool("--format=lzma", kText);
    std::string corruptXz = xzTool("-0e", kOther);
    // Flips four bits in the middle byte; the length stays the same, so this stream is damaged and
    // not cut short.
    corruptXz[corruptXz.size() / 2] ^= 0x55;
    std::string longText(4000, 'a');
    for (std::size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + (i * 7919) % 26);
    std::string longXz = xzTool("-0e", longText);
    // The first stream decides. If it is broken or not compressed at all, there is no result. Once
    // it has been decoded, further good streams are appended, even when xz and legacy lzma are
    // mixed, while garbage, zero padding or a broken stream after it is dropped without spoiling
    // the text already decoded.
    return {
        {"XzPresetZeroExtreme", xz, kText},
        {"XzDefaultPresetSha256", xzTool("-6 --check=sha256", kText), kText},
        {"LegacyLzma", lzma, kText},
        {"TwoXzStreamsJoined", xz + xzTool("-0e", kOther), kText + kOther},
        {"XzThenLzmaJoined", xz + lzma, kText + kText},
        {"StreamThenGarbage", xz + "garbage after the store", kText},
        {"StreamThenBrokenStream", xz + corruptXz, kText},
        {"StreamThenStreamPadding", xz + std::string(8, '\0'), kText},
        {"NotCompressed", kText, std::nullopt},
        {"BrokenFirstStream", corruptXz, std::nullopt},
        {"OnlyTheMagicsStart", xz.substr(0, 3), std::nullopt},
        {"EmptyFile", "", std::string()},
        // Cut after the data but inside the index: the whole text was decoded.
        {"CutInsideIndex", xz.substr(0, xz.size() - 14), kText},
    };
}

TEST(XzContainer, ReadsWhatTheXzToolWrites) {
    for (const auto& c : containerCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decompress_lzma(c.bytes), c.unpacked);
    }
}

TEST(XzContainer, StreamCutInItsDataGivesWhatWasDecodedSoFar) {
    std::string longText(200000, ' ');
    for (std::size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + (i * i * 31) % 26);
    std::string xz = xzTool("-0e", longText);
    auto unpacked = decompress_lzma(std::string_view(xz).substr(0, xz.size() / 2));
    ASSERT_TRUE(unpacked.has_value());
    // How much comes out of half the compressed bytes is not fixed, so the test asks only for a
    // shorter text that matches the original from its start.
    EXPECT_LT(unpacked->size(), longText.size());
    EXPECT_EQ(*unpacked, longText.substr(0, unpacked->size()));
    // Such a prefix is no JSON text: the store reads it as an empty record.
    std::ostringstream out;
    // A short literal stands in for a cut store text, as the long text above was never JSON.
    EXPECT_EQ(SavedLoginsDecoder(out).decode("[3, 1, {\"alice\": nu"), SavedLogins{});
}

TEST(XzContainer, WritesOneXzStreamAtPresetZeroWithCrc64) {
    test::TempDir dir;
    std::string text = kText + std::string(300, 'x');
    std::string path = dir.write("out.xz", compressStoreText(text));

    auto unpacked = test::xzUnpack(path);
    // A zero status matters besides the text: xz also verifies the stream's integrity check while
    // unpacking.
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.out, text);

    auto listing = test::runShell("xz --robot --list -vv '" + path + "'").out;
    EXPECT_NE(listing.find("\ntotals\t1\t1\t"), std::string::npos) << listing;  // one stream, one block
    // The tabs on both sides make this match a whole field of the listing, not a part of some
    // longer word.
    EXPECT_NE(listing.find("\tCRC64\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("--lzma2=dict=256KiB"), std::string::npos) << listing;  // the dictionary of preset 0
}

// ---- the JSON text ----

SavedLogins record(int version, int selected, SavedLogins::Pairs pairs) {
    SavedLogins r;
    r.version = version;
    r.selected = selected;
    r.pairs = std::move(pairs);
    return r;
}

std::string utf16le(const std::string& ascii) {
    std::string out;
    // Right for ASCII only, where the high byte is zero: '3' becomes 33 00. The braces build a
    // string of two characters; with parentheses, c would be taken as a repeat count. No byte
    // order mark is added, so the decoder has to recognise the encoding from the bytes themselves.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

std::string utf32be(const std::string& ascii) {
    std::string out;
    // Big endian puts the three zero bytes first: '[' becomes 00 00 00 5B.
    for (char c : ascii) out += std::string{'\0', '\0', '\0', c};
    return out;
}

struct DecodeCase {
    const char* name;
    std::string text;
    SavedLogins expected;
    std::string printed;
};

TEST(SavedLoginsDecoder, ReadsEveryShapeOfEveryStoreVersion) {
    const std::string upgrade2 = "Upgrading credentials store from 2 to 3\n";
    // Versions 1 and 2 become 3 with a printed notice, and version 2 loses its cookies: "nop" for
    // alice turns into nullopt. Versions 3 and 4 keep their number and have cookies undone from
    // rot13, "nop" to "abc". A bare list or object becomes version 3 silently, and its cookies are
    // taken as they stand. Text that does not parse or has the wrong outer shape gives the empty
    // record (3, -1). A single bad cookie or selected value costs only itself: the cookie becomes
    // nullopt, selected becomes -1.
    const DecodeCase cases[] = {
        {"CurrentStoreWithRot13Cookies", R"([3, 1, {"alice": null, "bob": "pbbxvr"}])",
         record(3, 1, {{"alice", std::nullopt}, {"bob", "cookie"}}), ""},
        {"LaterVersionKeptAsRead", R"([4, 0, {"alice": "nop"}])", record(4, 0, {{"alice", "abc"}}), ""},
        {"Version2WithNames", R"([2, 0, ["alice", "bob"]])",
         record(3, 0, {{"alice", std::nullopt}, {"bob", std::nullopt}}), upgrade2},
        {"Version2WithObjectKeepsNamesOnly", R"([2, 1, {"alice": "nop", "bob": null}])",
         record(3, 1, {{"alice", std::nullopt}, {"bob", std::nullopt}}), upgrade2},
        {"Version1", R"([1, -1, []])", record(3, -1, {}), "Upgrading credentials store from 1 to 3\n"},
        {"BareListOfNames", R"(["alice", "bob"])", record(3, -1, {{"alice", std::nullopt}, {"bob", std::nullopt}}), ""},
        {"EmptyList", "[]", record(3, -1, {}), ""},
        {"BareObjectCookiesUntransformed", R"({"alice": "plain", "bob": null})",
         record(3, -1, {{"alice", "plain"}, {"bob", std::nullopt}}), ""},
        {"MissingSelectedAndEntries", "[3]", record(3, -1, {}), ""},
        {"WhiteSpaceAround", " \n[3, -1, {\"a\": null}]\t\r\n ", record(3, -1, {{"a", std::nullopt}}), ""},
        {"Utf8ByteOrderMark", "\xEF\xBB\xBF[3, 0, {\"a\": null}]", record(3, 0, {{"a", std::nullopt}}), ""},
        {"Utf16LittleEndian", utf16le(R"([3, 0, {"a": "o"}])"), record(3, 0, {{"a", "b"}}), ""},
        {"Utf32BigEndian", utf32be(R"(["a"])"), record(3, -1, {{"a", std::nullopt}}), ""},
        {"EscapedNames", R"([3, -1, {"\u00e9l\u00e8ve \ud83d\ude00": null}])",
         record(3, -1, {{"\xC3\xA9l\xC3\xA8ve \xF0\x9F\x98\x80", std::nullopt}}), ""},
        {"CompactLayout", R"([3,0,{"a":"o"}])", record(3, 0, {{"a", "b"}}), ""},
        {"NotJson", "not json", record(3, -1, {}), ""},
        {"NothingAtAll", "", record(3, -1, {}), ""},
        {"TrailingText", R"([3, 0, {}] x)", record(3, -1, {}), ""},
        {"BareString", R"("alice")", record(3, -1, {}), ""},
        {"BareNumber", "3", record(3, -1, {}), ""},
        {"Null", "null", record(3, -1, {}), ""},
        {"TooManyElements", R"([3, 0, {}, 4])", record(3, -1, {}), ""},
        {"VersionNotANumber", R"([true, 0, {"a": null}])", record(3, -1, {}), ""},
        {"CookieNotAString", R"([3, 0, {"a": 5, "b": "o"}])", record(3, 0, {{"a", std::nullopt}, {"b", "b"}}), ""},
        {"SelectedNotANumber", R"([3, "x", {"a": null}])", record(3, -1, {{"a", std::nullopt}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each case, so that a notice from one case cannot show up in the next.
        std::ostringstream out;
        EXPECT_EQ(SavedLoginsDecoder(out).decode(c.text), c.expected);
        EXPECT_EQ(out.str(), c.printed);
    }
}

TEST(SavedLoginsEncoder, LaysTheTextOutByteForByte) {
    struct Case {
        const char* name;
        SavedLogins logins;
        std::string text;
    };
    const Case cases[] = {
        {"TwoAccountsInTheSecretStore", record(3, 1, {{"alice", std::nullopt}, {"bob", std::nullopt}}),
         R"([3, 1, {"alice": null, "bob": null}])"},
        {"Empty", record(3, -1, {}), "[3, -1, {}]"},
        {"CookiesInRot13", record(3, 0, {{"alice", "abc-NOP/xyz=09"}}), R"([3, 0, {"alice": "nop-ABC/klm=09"}])"},
        {"LaterVersionWrittenAsHeld", record(7, 2, {}), "[7, 2, {}]"},
        {"Escapes", record(3, -1, {{"q\"b\\/n\nr\rt\tb\bf\f", "\x01\x1f\x7f~ "}}),
         R"([3, -1, {"q\"b\\/n\nr\rt\tb\bf\f": "\u0001\u001f\u007f~ "}])"},
        {"NonAscii", record(3, -1, {{"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", "\xF0\x9F\x98\x80"}}),
         R"([3, -1, {"\u00e9\u20ac\uffff": "\ud83d\ude00"}])"},
        {"InvalidUtf8BecomesReplacement",
         record(3, -1,
                {{"a\xFF"
                  "b\xC3",
                  std::nullopt}}),
         R"([3, -1, {"a\ufffdb\ufffd": null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeSavedLogins(c.logins), c.text);
    }
}

TEST(SavedLoginsEncoder, WhatItWritesReadsBack) {
    // The version must be at least 3 for this to hold, since decoding version 2 drops the cookies.
    // The names and cookies mix quotes, control characters and characters of two to four bytes, so
    // escaping and rot13 are undone together.
    SavedLogins logins = record(3, 2,
                                {{"alice", "Cookie+/=Zz"},
                                 {"b\xC3\xB6"
                                  "b \"q\"",
                                  std::nullopt},
                                 {"\xF0\x9F\x98\x80\n", "\t\xE2\x82\xAC"}});
    std::ostringstream out;
    EXPECT_EQ(SavedLoginsDecoder(out).decode(encodeSavedLogins(logins)), logins);
}

TEST(Rot13, IsThePublishedSubstitution) {
    EXPECT_EQ(rot13("abc"), "nop");
    EXPECT_EQ(rot13("NOP"), "ABC");
    // Letters wrap within their own case: z is 25, plus 13 is 38, less 26 is 12, which is m.
    // Digits, punctuation and the bytes of a UTF-8 character pass unchanged.
    EXPECT_EQ(rot13("Hello, World! z Z 09 \xC3\xA9"), "Uryyb, Jbeyq! m M 09 \xC3\xA9");
    // Two shifts of 13 make a full turn of 26, so the same function both hides and restores a
    // cookie.
    EXPECT_EQ(rot13(rot13("The Quick Brown Fox")), "The Quick Brown Fox");
}

}  // namespace
}  // namespace pkv
