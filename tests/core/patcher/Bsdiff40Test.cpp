// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "PatchFixtures.h"
#include "patcher/Bsdiff40.h"
#include "patcher/PatcherErrors.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

using test::ControlTriple;
using test::handMadePatch;
using test::rawPatch;

// Checks the patch applier against the bsdiff and bspatch tools and against damaged input. Good
// patches come from bsdiff or are put together by hand, and the applier's result is compared with
// bspatch's output or with content spelled out in the test. Bad patches have false header fields,
// impossible control triples, or cut or flipped bytes, and must end in CorruptPatchError; a
// flipped patch may instead yield content of the length its header states. Random content comes
// from generators with constant seeds, so that a failing case can be run again.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Debian's bsdiff makes the patch; our applier and Debian's bspatch must both give back `next`.
void expectSameAsBspatch(const std::string& old, const std::string& next) {
    test::TempDir dir;
    test::writeFile(dir.file("old"), old);
    test::writeFile(dir.file("new"), next);
    // A failed ASSERT leaves only this helper, so the caller goes on with its next case.
    ASSERT_EQ(test::runCommand("bsdiff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("patch")), 0);
    ASSERT_EQ(test::runCommand("bspatch " + dir.file("old") + " " + dir.file("out") + " " + dir.file("patch")), 0);
    std::string reference = test::readFile(dir.file("out"));
    ASSERT_EQ(reference, next) << "bspatch itself did not reproduce the new file";
    std::string ours = applyBsdiff40(test::readFile(dir.file("patch")), old);
    EXPECT_EQ(ours.size(), next.size());
    // Comparing inside EXPECT_TRUE keeps megabytes of binary content out of a failure's output;
    // the size check above gives the first hint.
    EXPECT_TRUE(ours == reference);
}

TEST(Bsdiff40, AppliesDebianBsdiffPatchesLikeBspatch) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(40);
    std::string randomOld = test::randomBytes(rng, 300 * 1024);
    std::string textOld = test::structuredBytes(rng, 700 * 1024);
    struct Case {
        const char* what;
        std::string old, next;
    } cases[] = {
        {"random content, scattered edits", randomOld, test::editedCopy(rng, randomOld, 40)},
        {"text-like content, many edits", textOld, test::editedCopy(rng, textOld, 400)},
        {"unrelated contents", test::randomBytes(rng, 50000), test::randomBytes(rng, 70000)},
        {"identical", textOld, textOld},
        {"grown at both ends", randomOld, test::randomBytes(rng, 5000) + randomOld + test::randomBytes(rng, 5000)},
        {"one byte", "a", "b"},
        {"large, spanning several pieces and bzip2 blocks", test::randomBytes(rng, 3 << 20), ""},
    };
    // This case's new content is derived from its own old content, so it is filled in once the
    // array exists. The index must follow the case if others are put before it.
    cases[6].next = test::editedCopy(rng, cases[6].old, 60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSameAsBspatch(c.old, c.next);
    }
}

TEST(Bsdiff40, OldOffsetsOutsideTheOldContentAddNothing) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    // Old position moved before the start, then past the end: only in-range old bytes are added.
    std::string old = "ABCDEFGH";
    // Six diff bytes for each of the two triples, each adding one to the old byte beneath it, so A
    // becomes B.
    std::string diff(12, '\x01');
    // A triple holds the diff count, the extra count and the move of the old position. The new
    // length is 6 + 0 + 6 + 1 = 13. In the second triple the four positions before the start leave
    // the diff bytes as they are, then A and B become B and C, and "!" is the extra byte. The last
    // move, to 102, is past the end, but nothing is read there.
    std::string patch = handMadePatch({{6, 0, -10}, {6, 1, 100}}, diff, "!", 13);
    // Triple 1 reads old[0..5]; then old position 6 - 10 = -4; triple 2 reads old[-4..1] (only 0 and 1 exist).
    EXPECT_EQ(applyBsdiff40(patch, old), std::string("BCDEFG") +
                                             "\x01\x01\x01\x01"
                                             "BC"
                                             "!");

    test::TempDir dir;
    test::writeFile(dir.file("old"), old);
    test::writeFile(dir.file("patch"), patch);
    ASSERT_EQ(test::runCommand("bspatch " + dir.file("old") + " " + dir.file("out") + " " + dir.file("patch")), 0);
    EXPECT_EQ(test::readFile(dir.file("out")), applyBsdiff40(patch, old));
}

TEST(Bsdiff40, EmptyOldOrNewContent) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    // Debian's bsdiff cannot map empty files, so these patches are made by hand; bspatch must agree.
    struct Case {
        const char* what;
        // In the third case there is no old byte to add to, so the diff bytes come out unchanged
        // as "abc".
        std::string old, patch, expected;
    } cases[] = {
        {"from empty", "", handMadePatch({{0, 5, 0}}, "", "hello", 5), "hello"},
        {"to empty", "old content", handMadePatch({}, "", "", 0), ""},
        {"diff over empty old", "", handMadePatch({{3, 0, 0}}, "abc", "", 3), "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applyBsdiff40(c.patch, c.old), c.expected);
        test::TempDir dir;
        test::writeFile(dir.file("old"), c.old);
        test::writeFile(dir.file("patch"), c.patch);
        ASSERT_EQ(test::runCommand("bspatch " + dir.file("old") + " " + dir.file("out") + " " + dir.file("patch")), 0);
        EXPECT_EQ(test::readFile(dir.file("out")), c.expected);
    }
}

TEST(Bsdiff40, DecodesSignMagnitudeIntegers) {
    // The values cross byte borders and reach both ends of the range. -kMax is the lowest, since
    // 63 bits of magnitude cannot express the minimum of int64_t.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{255}, std::int64_t{-256},
                           std::int64_t{1} << 40, kMax, -kMax}) {
        std::string bytes = test::bsdiffInteger(v);
        EXPECT_EQ(decodeBsdiffInteger(reinterpret_cast<const unsigned char*>(bytes.data())), v);
    }
    // The sign is the top bit of the last byte, so this is a zero with its sign set, which must
    // decode as plain 0.
    std::string minusZero = std::string(7, '\0') + "\x80";
    EXPECT_EQ(decodeBsdiffInteger(reinterpret_cast<const unsigned char*>(minusZero.data())), 0);
}

// Every case must raise CorruptPatchError: no crash, no read outside the buffers (asan), no huge allocation.
TEST(Bsdiff40, RefusesCorruptAndHostilePatches) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(7);
    const std::string old = test::randomBytes(rng, 4096);
    const std::string next = test::editedCopy(rng, old, 10);
    test::TempDir dir;
    test::writeFile(dir.file("old"), old);
    test::writeFile(dir.file("new"), next);
    ASSERT_EQ(test::runCommand("bsdiff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("patch")), 0);
    const std::string good = test::readFile(dir.file("patch"));
    // Shows that the undamaged patch applies, so that a refusal of a damaged copy below is due to
    // the damage.
    ASSERT_EQ(applyBsdiff40(good, old), next);

    // A valid bzip2 stream without content, for blocks that should be readable but empty.
    const std::string z = test::bzip2Compress("");
    const std::string d10 = std::string(10, '\0');
    // A triple takes 24 bytes, so 20 end inside its third number.
    const std::string partialTriple = test::bzip2Compress(std::string(20, '\0'));
    const std::string oneTriple =
        test::bzip2Compress(test::bsdiffInteger(10) + test::bsdiffInteger(0) + test::bsdiffInteger(0));
    const auto bigNew = std::int64_t{8} << 20;                  // large enough for the blocks to decompress on threads
    // The cases using this state a new length of 2^33, which is larger, so the count is not
    // refused merely for passing the new length.
    const std::int64_t aboveInt = (std::int64_t{1} << 32) + 4;  // 4 once cut to 32 bits
    // Blocks whose bzip2 stream is cut in half, the header's lengths matching what is there.
    auto cutBlock = [](const std::string& bytes) {
        std::string c = test::bzip2Compress(bytes);
        return c.substr(0, c.size() / 2);
    };
    // Takes the header's lengths from the blocks themselves, so that the fault lies in a block's
    // content and not in the header.
    auto withBlocks = [](const std::string& c, const std::string& d, const std::string& e, std::int64_t newLength) {
        return rawPatch(static_cast<std::int64_t>(c.size()), static_cast<std::int64_t>(d.size()), newLength, c + d + e);
    };
    const std::string d4k = test::randomBytes(rng, 4096);
    const std::string control4k =
        test::bzip2Compress(test::bsdiffInteger(4096) + test::bsdiffInteger(0) + test::bsdiffInteger(0));
    // Several cases aim at one sum each. With the 32-byte header, a control length of kMax - 16
    // overflows at once, and 32 + 16 + (kMax - 40) passes the limit by 8. An old position of kMax
    // - 3 overflows when 5 diff bytes are read from it, and one of -kMax when moved by a further
    // -5. Bounds checks must therefore not form such sums first and compare afterwards.
    struct Case {
        const char* what;
        std::string patch;
    } cases[] = {
        {"empty", ""},
        {"shorter than the header", good.substr(0, 31)},
        {"wrong magic", "BSDIFF41" + good.substr(8)},
        {"negative control length", rawPatch(-1, 0, 0, "")},
        {"negative diff length", rawPatch(0, -5, 0, "")},
        {"negative new length", rawPatch(0, 0, -1, "")},
        {"control length past the end", rawPatch(1000, 0, 1, z)},
        {"diff length past the end", rawPatch(static_cast<std::int64_t>(z.size()), 1000, 1, z)},
        {"block lengths whose sum overflows", rawPatch(kMax, kMax, 1, z + z + z)},
        {"huge new length, control ends at once", handMadePatch({}, "", "", std::int64_t{1} << 62)},
        {"control data ends in mid-triple", rawPatch(static_cast<std::int64_t>(partialTriple.size()),
                                                     static_cast<std::int64_t>(z.size()), 1, partialTriple + z + z)},
        {"negative diff count", handMadePatch({{-1, 0, 0}}, d10, "", 10)},
        {"negative extra count", handMadePatch({{0, -1, 0}}, d10, "", 10)},
        {"diff writes past the new length", handMadePatch({{11, 0, 0}}, d10 + "x", "", 10)},
        {"extra writes past the new length", handMadePatch({{5, 6, 0}}, d10, "123456", 10)},
        {"huge diff count", handMadePatch({{kMax, 0, 0}}, d10, "", 10)},
        {"huge extra count", handMadePatch({{0, kMax, 0}}, d10, "", 10)},
        {"diff block shorter than its counts", handMadePatch({{10, 0, 0}}, "abc", "", 10)},
        {"extra block shorter than its counts", handMadePatch({{0, 10, 0}}, "", "abc", 10)},
        {"control ends before the new content is full", handMadePatch({{4, 0, 0}}, d10, "", 10)},
        {"old position overflows upwards", handMadePatch({{1, 0, kMax}, {1, 0, 0}}, d10, "", 10)},
        {"old position overflows downwards", handMadePatch({{1, 0, -kMax}, {1, 0, -kMax}, {1, 0, 0}}, d10, "", 10)},
        {"blocks that are not bzip2", rawPatch(4, 4, 10, "junkjunkjunk")},
        {"diff block not bzip2, decompressed ahead",
         rawPatch(static_cast<std::int64_t>(oneTriple.size()), 12, bigNew, oneTriple + "junkjunkjunk" + z)},
        {"blocks shorter than a large new length", handMadePatch({{10, 10, 0}, {10, 10, 0}}, d10, d10, bigNew)},
        {"control block cut short", good.substr(0, 40)},
        {"new position plus diff count overflows 64 bits", handMadePatch({{1, 0, 0}, {kMax, 0, 0}}, d10, "", 10)},
        {"new position plus extra count overflows 64 bits", handMadePatch({{1, kMax, 0}}, d10, "", 10)},
        {"diff count above INT_MAX", handMadePatch({{aboveInt, 0, 0}}, d10, "", std::int64_t{1} << 33)},
        {"extra count above INT_MAX", handMadePatch({{0, aboveInt, 0}}, "", "abc", std::int64_t{1} << 33)},
        {"32 plus the control length overflows", rawPatch(kMax - 16, 0, 1, z)},
        {"32 plus control plus diff length overflows", rawPatch(16, kMax - 40, 1, z + z)},
        {"old position near the limit plus a diff count", handMadePatch({{0, 0, kMax - 3}, {5, 0, 0}}, d10, "", 10)},
        {"old position near the negative limit minus a seek", handMadePatch({{0, 0, -kMax}, {0, 0, -5}}, d10, "", 10)},
        {"diff block's bzip2 cut short", withBlocks(control4k, cutBlock(d4k), z, 4096)},
        {"extra block's bzip2 cut short",
         withBlocks(test::bzip2Compress(test::bsdiffInteger(0) + test::bsdiffInteger(4096) + test::bsdiffInteger(0)), z,
                    cutBlock(d4k), 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t written = 0;
        // This form hands the content to a callback piece by piece, so some output may already
        // have been delivered when the patch is refused.
        EXPECT_THROW(applyBsdiff40(c.patch, old, [&](const char*, std::size_t n) { written += n; }), CorruptPatchError);
        // At most 1 MiB may come out before the refusal, even where the header claims a new length
        // of 2^62.
        EXPECT_LE(written, 1u << 20);
    }
}

TEST(Bsdiff40, TruncatedOrFlippedPatchesNeverCrash) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(11);
    const std::string old = test::structuredBytes(rng, 64 * 1024);
    const std::string next = test::editedCopy(rng, old, 30);
    test::TempDir dir;
    test::writeFile(dir.file("old"), old);
    test::writeFile(dir.file("new"), next);
    ASSERT_EQ(test::runCommand("bsdiff " + dir.file("old") + " " + dir.file("new") + " " + dir.file("patch")), 0);
    const std::string good = test::readFile(dir.file("patch"));

    // The last bytes are the extra block's end-of-stream marker, after all of its content.
    for (std::size_t cut = 0; cut + 12 < good.size(); cut += 1 + good.size() / 97) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_THROW(applyBsdiff40(good.substr(0, cut), old), CorruptPatchError);
    }
    // A flipped byte may still give some content (bytes of the diff block carry no check), but it must
    // either apply within the stated length or raise CorruptPatchError.
    std::uniform_int_distribution<std::size_t> at(0, good.size() - 1);
    for (int i = 0; i < 300; ++i) {
        // Each round starts from a fresh copy, so the damage is a single bit and does not build
        // up.
        std::string bad = good;
        // The shift is 0 to 7, so exactly one bit of the chosen byte changes.
        bad[at(rng)] ^= static_cast<char>(1 << (rng() % 8));
        // Only CorruptPatchError is caught; an exception of another type leaves the test body and
        // fails it.
        try {
            std::string out = applyBsdiff40(bad, old);
            // The length is read from the damaged patch, not the good one, because the flipped bit
            // may lie in the header's new length itself.
            EXPECT_EQ(static_cast<std::int64_t>(out.size()), readBsdiff40Header(bad).newLength);
        } catch (const CorruptPatchError&) {
        }
    }
}

}  // namespace
}  // namespace pkv
