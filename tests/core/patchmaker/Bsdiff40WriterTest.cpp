// SPDX-License-Identifier: Apache-2.0
// Our BSDIFF40 patches: Debian's bspatch and our applier must both rebuild the new content from them,
// and they must be as small as Debian's bsdiff makes them.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/patcher/PatchFixtures.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Bzip2.h"
#include "patchmaker/Bsdiff40Writer.h"
#include "patchmaker/Bzip2Encoder.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

// Decodes a whole stream handed over in a single feed, gathering the pieces the callback receives.
// The check on finished() fails the calling test when the input stops before the end of the
// stream, even if the bytes decoded so far look right.
std::string bunzip(const std::string& compressed) {
    std::string out;
    Bzip2StreamDecoder decoder;
    decoder.feed(compressed.data(), compressed.size(), [&](const char* d, std::size_t n) { out.append(d, n); });
    EXPECT_TRUE(decoder.finished());
    return out;
}

TEST(Bsdiff40Writer, PatchesRebuildTheNewContentWithBspatchAndOurApplier) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(18);
    std::string text = test::structuredBytes(rng, 600 * 1024);
    std::string noise = test::randomBytes(rng, 200 * 1024);
    // The 600 KiB text with its halves exchanged: once the old bytes from 300 KiB to 600 KiB are
    // used, the next match starts near old offset 0, so the patch needs a negative seek of about
    // 600 KiB.
    std::string moved = text.substr(300 * 1024) + text.substr(0, 300 * 1024);
    struct Case {
        const char* what;
        std::string old, next;
    };
    // The empty contents test zero lengths on either side. The long run has 100000 bytes on both
    // sides and differs in the last one alone, so nearly every position of the old content matches
    // equally well.
    const std::vector<Case> cases = {
        {"both empty", "", ""},
        {"from nothing", "", "a new file"},
        {"to nothing", "an old file", ""},
        {"identical", text, text},
        {"one byte", "x", "y"},
        {"edited text", text, test::editedCopy(rng, text, 60)},
        {"unrelated noise", noise, test::randomBytes(rng, 150 * 1024)},
        {"halves swapped (backward seeks)", text, moved},
        {"grown with noise", text, text + noise},
        {"one long run", std::string(100000, '\xff'), std::string(99999, '\xff') + '\0'},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string patch = makeBsdiff40(c.old, c.next);
        ASSERT_EQ(patch.substr(0, 8), "BSDIFF40");
        EXPECT_EQ(readBsdiff40Header(patch).newLength, static_cast<std::int64_t>(c.next.size()));
        // EXPECT_TRUE on a comparison, since EXPECT_EQ would print both contents, hundreds of KiB,
        // on a mismatch.
        EXPECT_TRUE(applyBsdiff40(patch, c.old) == c.next);
        test::writeFile(dir.file("old"), c.old);
        test::writeFile(dir.file("patch"), patch);
        // bspatch takes old, new, patch in that order and writes the second. The directory is
        // shared by all cases, so a failed run must end the test here: "new" could still hold the
        // output of the case before.
        ASSERT_EQ(test::runCommand("bspatch " + dir.file("old") + " " + dir.file("new") + " " + dir.file("patch")), 0);
        EXPECT_TRUE(test::readFile(dir.file("new")) == c.next);
    }
}

// The scan finds what bsdiff's finds: a broken extension or search shows as a larger patch.
TEST(Bsdiff40Writer, PatchIsNoLargerThanDebianBsdiffs) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(7);
    std::string old = test::structuredBytes(rng, 1 << 20) + test::randomBytes(rng, 256 * 1024);
    std::string next = test::editedCopy(rng, old, 200);
    test::TempDir dir;
    test::writeFile(dir.file("old"), old);
    test::writeFile(dir.file("new"), next);
    ASSERT_EQ(test::runCommand("bsdiff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("patch")), 0);
    std::size_t theirs = test::readFile(dir.file("patch")).size();
    std::size_t ours = makeBsdiff40(old, next).size();
    // Two percent of slack is allowed: against a patch of 50000 bytes, ours may have up to 51000.
    EXPECT_LE(static_cast<double>(ours), 1.02 * static_cast<double>(theirs)) << ours << " against " << theirs;
}

// Stretches scanned on several threads join into one patch: the old position carries over each
// boundary, also where the new content runs past the old one's end. An old content sorted in parts
// still yields matches that run across a part's end (the halves swapped put one there).
TEST(Bsdiff40Writer, SplitWorkJoinsIntoOnePatch) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(11);
    std::string old = test::structuredBytes(rng, 700 * 1024);
    struct Case {
        const char* what;
        std::string old, next;
    };
    // The cut at 233 KiB lies just before a third of the 700 KiB. Three equal parts would meet
    // near 233.3 and 466.7 KiB, and the match from 233 KiB to the end runs over both. The two-byte
    // old content has fewer bytes than either split has parts to sort.
    const std::vector<Case> cases = {
        {"edited", old, test::editedCopy(rng, old, 80)},
        {"grown past the old end", old, old + test::randomBytes(rng, 200 * 1024) + old.substr(0, 300 * 1024)},
        {"shrunk", old, old.substr(500 * 1024)},
        {"from nothing", "", test::randomBytes(rng, 300 * 1024)},
        {"halves swapped", old, old.substr(233 * 1024) + old.substr(0, 233 * 1024)},
        {"old shorter than the parts", "ab", "abc"},
    };
    struct Split {
        const char* what;
        unsigned threads;
        std::uint64_t stretchBytes;
        unsigned sortParts;
    };
    const std::vector<Split> splits = {
        {"stretches", 3, 64 * 1024, 1},
        {"sorted in parts", 1, 0, 3},
        {"both", 2, 100 * 1024, 4},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // The yardstick for size: one thread and one sorted part, made once per case and compared
        // with every split below.
        Bsdiff40Options one;
        one.threads = 1;
        one.sortParts = 1;
        std::string single = makeBsdiff40(c.old, c.next, one);
        for (const auto& s : splits) {
            SCOPED_TRACE(std::string(c.what) + ", " + s.what);
            Bsdiff40Options options;
            options.threads = s.threads;
            options.stretchBytes = s.stretchBytes;
            options.sortParts = s.sortParts;
            std::string split = makeBsdiff40(c.old, c.next, options);
            EXPECT_TRUE(applyBsdiff40(split, c.old) == c.next);
            test::writeFile(dir.file("old"), c.old);
            test::writeFile(dir.file("patch"), split);
            ASSERT_EQ(test::runCommand("bspatch " + dir.file("old") + " " + dir.file("new") + " " + dir.file("patch")),
                      0);
            EXPECT_TRUE(test::readFile(dir.file("new")) == c.next);
            // The fixed 200 bytes matter for tiny patches, where five percent is next to nothing:
            // a single patch of 200 bytes allows a split one of 410.
            EXPECT_LE(static_cast<double>(split.size()), 1.05 * static_cast<double>(single.size()) + 200);
        }
    }
}

TEST(Bsdiff40Writer, ProgressReachesTheNewLength) {
    std::mt19937 rng(3);
    std::string old = test::structuredBytes(rng, 3 << 20);
    std::string next = test::editedCopy(rng, old, 30);
    std::vector<std::uint64_t> seen;
    Bsdiff40Options options;
    // The callback appends without a lock, so the test relies on progress calls not overlapping.
    // Repeated values pass the order check below; a step backwards does not.
    options.progress = [&](std::uint64_t done) { seen.push_back(done); };
    makeBsdiff40(old, next, options);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), next.size());
}

TEST(Bsdiff40Writer, IntegersRoundTripInTheFormatsSignMagnitudeForm) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The smallest value is -max, because the lowest int64 has a magnitude of 2^63, which does not
    // fit in the 63 bits beside the sign.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{255}, std::int64_t{-256},
                           std::int64_t{1} << 40, -(std::int64_t{1} << 40), max, -max}) {
        unsigned char bytes[8];
        encodeBsdiffInteger(v, bytes);
        EXPECT_EQ(decodeBsdiffInteger(bytes), v);
        // A round trip alone would also pass if encoder and decoder shared a mistake, so the bytes
        // are compared with the fixture's own encoding too. For -256 they are 00 01 00 00 00 00 00
        // 80.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), test::bsdiffInteger(v)) << v;
    }
    unsigned char minusZero[8];
    // The value encoded is -1: magnitude 1 in the first byte and the sign in the last, where two's
    // complement would have 0xff in all eight.
    encodeBsdiffInteger(-1, minusZero);
    EXPECT_EQ(minusZero[7], 0x80);  // sign in the top bit of the last byte
    EXPECT_EQ(minusZero[0], 1);
}

TEST(Bzip2Encoder, OneStreamFromPiecesTakenAsTheyAreMade) {
    std::mt19937 rng(2);
    std::string content = test::randomBytes(rng, 3 << 20) + std::string(1 << 20, 'a');
    Bzip2Encoder encoder;
    std::string compressed;
    // The 4 MiB make 42 pieces, the last of 94304 bytes, as substr stops at the end. bzip2 gathers
    // a block before writing it, so many calls to takeOutput() may give nothing; what they give
    // must be appended in order, with finish() last.
    for (std::size_t at = 0; at < content.size(); at += 100000) {
        encoder.feed(std::string_view(content).substr(at, 100000));
        compressed += encoder.takeOutput();
    }
    compressed += encoder.finish();
    EXPECT_TRUE(bunzip(compressed) == content);
    // Empty input must still give a complete stream, which bunzip checks through finished().
    EXPECT_EQ(bunzip(bzip2Compress("")), "");
    // finish() above closed the stream, so a later feed must throw rather than add bytes after its
    // end.
    EXPECT_THROW(encoder.feed("more"), std::logic_error);
}

}  // namespace
}  // namespace pkv
