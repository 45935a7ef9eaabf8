// SPDX-License-Identifier: Apache-2.0
// The published attacks on bspatch appliers, each served as a real patch for the installed file (its
// digest matching the manifest's "patchHash", so nothing stops it before the applier): every one must
// fail cleanly and leave the installed file as it was. The full download is not served, so a patch
// whose result fails its digest check ends the run too, and nothing but the applier could have
// written the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>

#include "core/patcher/PatcherFixture.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"

namespace pkv {
namespace {

using test::handMadePatch;
using test::rawPatch;

// Runs the patcher once for each malformed patch in a table, against one pair of old and new
// contents. Each case gets its own fixture, whose manifest offers the patch for the installed file
// while every mirror answers the full download with a page that is not bzip2. The error that ends
// the run therefore tells how far it got: CorruptPatchError from applying the patch, Bzip2Error
// from the download tried afterwards. The installed file, the directory and the mirror list are
// then checked alike for both outcomes.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(PatchAttacks, EveryPublishedBspatchAttackFailsCleanlyAndWritesNothing) {
    std::mt19937 rng(2014);
    const std::string old = test::randomBytes(rng, 4096);
    const std::string next = test::editedCopy(rng, old, 8);
    const std::string d10(10, '\x01');
    const std::string z = test::bzip2Compress("");
    // 2^32 + 4 keeps only the value 4 in its low 32 bits, so a reader that narrowed it to int
    // would see a plausible count instead of refusing it.
    const std::int64_t aboveInt = (std::int64_t{1} << 32) + 4;
    // Random bytes hardly compress, so half of the stream ends well before all 4096 diff bytes can
    // be unpacked.
    std::string cutDiff = test::bzip2Compress(test::randomBytes(rng, 4096));
    cutDiff.resize(cutDiff.size() / 2);
    // Asks for 4096 diff bytes, no extra bytes and no seek, which matches the new size given in
    // the header: only the cut diff stream is wrong in that case.
    const std::string oneTriple =
        test::bzip2Compress(test::bsdiffInteger(4096) + test::bsdiffInteger(0) + test::bsdiffInteger(0));

    // Corrupt patches stop the run at once; with ResultFailsDigest the patch applies, but its
    // output is not the published content, so the full download is tried.
    enum Outcome { Corrupt, ResultFailsDigest };
    // The limits are passed by small amounts: new position 1 plus kMax is one too many, old offset
    // kMax - 3 plus 5 is two too many, and 32 + (kMax - 16) is sixteen too many. The seek to -2^62
    // overflows nothing, and ten bytes still come out, which only the digest can reject.
    struct Case {
        const char* attack;
        std::string patch;
        Outcome outcome;
    } cases[] = {
        {"negative diff count (the 2014 heap overflow)", handMadePatch({{-1, 0, 0}}, d10, "", 10), Corrupt},
        {"negative extra count", handMadePatch({{5, -1, 0}}, d10, "", 10), Corrupt},
        {"new position plus a control length overflowing 64 bits",
         handMadePatch({{1, 0, 0}, {kMax, 0, 0}}, d10, "", 10), Corrupt},
        {"control value above INT_MAX", handMadePatch({{aboveInt, 0, 0}}, d10, "", std::int64_t{1} << 33), Corrupt},
        {"negative control length in the header", rawPatch(-1, 0, 10, z + z + z), Corrupt},
        {"negative diff length in the header", rawPatch(0, -5, 10, z + z + z), Corrupt},
        {"negative new length in the header", rawPatch(0, 0, -1, z + z + z), Corrupt},
        {"32 + control + diff length overflowing", rawPatch(kMax, kMax, 10, z + z + z), Corrupt},
        {"32 + control length overflowing", rawPatch(kMax - 16, 0, 10, z + z + z), Corrupt},
        {"new size above what can be allocated", handMadePatch({{10, 0, 0}}, d10, "", kMax), Corrupt},
        {"very negative seek before the old content",
         handMadePatch({{0, 0, -(std::int64_t{1} << 62)}, {10, 0, 0}}, d10, "", 10), ResultFailsDigest},
        {"old offset plus a length near the integer limit", handMadePatch({{0, 0, kMax - 3}, {5, 0, 0}}, d10, "", 10),
         Corrupt},
        {"truncated bzip2 block",
         rawPatch(static_cast<std::int64_t>(oneTriple.size()), static_cast<std::int64_t>(cutDiff.size()), 4096,
                  oneTriple + cutDiff + z),
         Corrupt},
        {"wrong magic", "BSDIFF43" + handMadePatch({}, "", "", 0).substr(8), Corrupt},
        {"header shorter than 32 bytes", handMadePatch({}, "", "", 0).substr(0, 31), Corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attack);
        test::PatcherFixture fixture;
        fixture.publish("game.bin", next);
        for (const auto& m : fixture.mirrorBases) {
            // A proxy's error page served as a success: no bzip2 stream.
            fixture.server.serve(resolveUrl(m, "game.bin"), test::Route(200, "<html>404</html>"));
        }
        const std::string file = "patches/game.bin.attack.bz2";
        for (const auto& m : fixture.mirrorBases)
            fixture.server.serve(resolveUrl(m, file), test::bzip2Compress(c.patch));
        // The entry is found by the digest of the installed content, and patchHash is taken over
        // the patch before bzip2 compression.
        fixture.manifest["game.bin"]["patches"][sha1Hex(old)] = {
            {"filename", file}, {"patchHash", sha1Hex(c.patch)}, {"compPatchHash", "unused"}};
        fixture.install("game.bin", old);
        auto patcher = fixture.makePatcher();

        if (c.outcome == Corrupt) {
            EXPECT_THROW(patcher->run(1), CorruptPatchError);
            // No fallback may be logged: the corrupt patch itself has to end the run.
            EXPECT_FALSE(fixture.log.contains("ManagedFile.game.bin INFO Patching failed! Downloading fresh..."));
        } else {
            EXPECT_THROW(patcher->run(1), Bzip2Error) << "the full download is an error page";
            EXPECT_TRUE(fixture.log.contains("ManagedFile.game.bin INFO Patching failed! Downloading fresh..."));
        }
        // Compared inside EXPECT_TRUE, so a failure does not print 4096 random bytes.
        EXPECT_TRUE(fixture.installed("game.bin") == old) << "the installed file is untouched";
        // The exact listing also catches a partial output left beside the installed file.
        EXPECT_EQ(fixture.entriesIn(fixture.base),
                  (std::vector<std::string>{".pkv-digests", ".pkv-patch.lock", ".temp", "game.bin"}));
        // A bad patch is not held against the mirror that served it.
        EXPECT_EQ(patcher->mirrorsCopy(), fixture.mirrorBases);
    }
}

}  // namespace
}  // namespace pkv
