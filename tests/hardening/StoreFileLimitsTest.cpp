// SPDX-License-Identifier: Apache-2.0
// A .users file is read whole and unpacked in memory; what unpacking it may cost is bounded, whatever
// its header asks for or its streams expand to. A file over a bound counts as one that cannot be
// unpacked: the accounts held in memory stay.
#include <gtest/gtest.h>

#include "core/savedlogins/StoreTestSupport.h"
#include "savedlogins/XzContainer.h"

namespace pkv {
namespace {

std::string lzmaAloneHeader(std::uint32_t dictionary) {
    std::string h(1, '\x5d');  // lc=3, lp=0, pb=2
    for (int i = 0; i < 4; ++i) h += static_cast<char>((dictionary >> (8 * i)) & 0xff);
    h += std::string(8, '\xff');  // size unknown
    return h;
}

TEST(StoreFileLimits, UnpackingIsBoundedWhateverTheFileAsks) {
    // A .lzma header asking for a 4 GiB dictionary (found by fuzzing: the first bytes of any file that
    // is not xz are read as such a header).
    EXPECT_FALSE(decompress_lzma(lzmaAloneHeader(0xFFFFFFFFu) + std::string(64, '\0')));
    // 17 MiB of text in a few kilobytes: more than any store holds.
    EXPECT_FALSE(decompress_lzma(test::xzTool("-0e", std::string(17u << 20, ' '))));
    // Stores up to the bound, and streams made with xz's and lzma's usual settings, unpack.
    std::string big = "[3, -1, {\"" + std::string(15u << 20, 'a') + "\": null}]";
    EXPECT_EQ(decompress_lzma(test::xzTool("-0e", big)), big);
    EXPECT_EQ(decompress_lzma(test::xzTool("-6", "[\"alice\"]")), "[\"alice\"]");
    EXPECT_EQ(decompress_lzma(test::xzTool("--format=lzma -6", "[\"alice\"]")), "[\"alice\"]");
}

}  // namespace
}  // namespace pkv
