// SPDX-License-Identifier: Apache-2.0
// The small pure pieces of the patcher: SHA-1, mirror URLs, manifest names, progress figures.
#include <gtest/gtest.h>

#include <random>

#include "PatchFixtures.h"
#include "errors/Error.h"
#include "patcher/ManifestName.h"
#include "patcher/MirrorUrl.h"
#include "patcher/Patcher.h"
#include "patcher/ProgressAccount.h"
#include "patcher/Sha1.h"
#include "patcher/UpdateSpace.h"
#include "support/TempDir.h"

namespace pkv {
namespace {

// Checks the patcher's small helpers against tables of inputs and expected results, and SHA-1 also
// against the system's sha1sum command, which therefore has to be installed. Most of the helpers
// keep no state, so their cases can be added or reordered freely. RateWindow and ProgressAccount
// do keep state: they are handed clock readings and running counts, and each expected rate depends
// on all the calls made before it in that test.
TEST(Sha1, MatchesSha1sumOnFilesAcrossBlockBoundaries) {
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    test::TempDir dir;
    std::mt19937 rng(1);
    // 131072 is a multiple of SHA-1's 64-byte block and 131073 leaves a single byte for the last
    // one, so both the full and the partial ending are hashed.
    for (std::size_t size : {std::size_t{0}, std::size_t{131072}, std::size_t{131073}, std::size_t{1000000}}) {
        std::string path = dir.write("f" + std::to_string(size), test::randomBytes(rng, size));
        // cut keeps the 40 hex digits and drops the file name. The exit status is that of cut, the
        // last command of the pipe, so a failing sha1sum shows only in the comparison that
        // follows, as an empty line or file.
        ASSERT_EQ(test::runCommand("sha1sum " + path + " | cut -c1-40 > " + path + ".sum"), 0);
        // The newline is the one cut puts after the digest.
        EXPECT_EQ(hashFile(path) + "\n", test::readFile(path + ".sum")) << size;
    }
    // A missing file has to throw; otherwise it could pass for an empty file with a valid digest.
    EXPECT_THROW(hashFile(dir.file("missing")), FileSystemError);
}

TEST(MirrorUrl, ResolvesReferencesAsRfc3986Section5) {
    // The normal and abnormal examples of RFC 3986 section 5.4.
    const std::string base = "http://a/b/c/d;p?q";
    // Dot segments count in the path only: "g;x=1/../y" loses its first segment and gives /b/c/y,
    // while "g?y/../x" keeps its dots because they belong to the query. A surplus ".." stops at
    // the root, so "../../../../g" gives the same as "../../g".
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : cases) EXPECT_EQ(resolveUrl(base, reference), expected) << reference;

    // How mirrors use it.
    EXPECT_EQ(resolveUrl("https://m.example/patches/", "data/a.bin.bz2"), "https://m.example/patches/data/a.bin.bz2");
    // Without the slash at the end, "patches" counts as a file name and is replaced, so a mirror
    // in a subdirectory has to be listed with the slash.
    EXPECT_EQ(resolveUrl("https://m.example/patches", "data/a.bin.bz2"), "https://m.example/data/a.bin.bz2");
    EXPECT_EQ(resolveUrl("https://m.example", "a.bz2"), "https://m.example/a.bz2");
    // A full URL as reference replaces the mirror altogether, port and path included. The next
    // test shows how downloadUrl prevents this for names from a manifest.
    EXPECT_EQ(resolveUrl("https://m.example:8443/x/", "https://other.example/a.bz2"), "https://other.example/a.bz2");
}

TEST(MirrorUrl, DownloadNamesArePathsAtTheMirrorWhateverTheyHold) {
    const std::string base = "https://m.example/patches/";
    // A name is taken as a literal path, not as a URL that is already escaped. "%41" therefore
    // becomes "%2541" and still means those three characters, where leaving it alone would request
    // "A". "#" and "?" are escaped too, or the rest of the name would become a fragment or a
    // query. Bytes outside ASCII are escaped one by one, with capital hex digits.
    std::pair<const char*, const char*> cases[] = {
        {"data/a.bin", "https://m.example/patches/data/a.bin"},
        {"with space/file name.txt", "https://m.example/patches/with%20space/file%20name.txt"},
        {"100%", "https://m.example/patches/100%25"},
        {"%41", "https://m.example/patches/%2541"},
        {"a#b?c", "https://m.example/patches/a%23b%3Fc"},
        {"a+b&c=d;e,f!'()*$@~", "https://m.example/patches/a+b&c=d;e,f!'()*$@~"},
        {"J\xc3\xbcrgen/\xe6\x97\xa5.txt", "https://m.example/patches/J%C3%BCrgen/%E6%97%A5.txt"},
        // a scheme in the first segment would ignore the mirror; later segments may hold ":"
        {"https://other.example/a.bz2", "https://m.example/patches/https%3A//other.example/a.bz2"},
        {"c:/x:y", "https://m.example/patches/c%3A/x:y"},
        {"//other.example/x", "https://m.example//other.example/x"},
        {"back\\slash\"quote<>", "https://m.example/patches/back%5Cslash%22quote%3C%3E"},
        {"ctl\x01\x7f", "https://m.example/patches/ctl%01%7F"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(downloadUrl(base, name), expected) << name;
    // The base follows the rule of resolveUrl: its last segment goes when no slash ends it.
    EXPECT_EQ(downloadUrl("https://m.example/patches", "a b"), "https://m.example/a%20b");
}

TEST(ManifestName, RefusesNamesLeadingOutsideTheInstallation) {
    // The second argument of refusedNameReason chooses the Windows rules, so both columns are
    // checked on whatever system runs the test. A ".." segment is refused even where it would stay
    // inside, as in "data/..", but dots within a longer segment, as in "..a/b..", are fine. Drive
    // letters and backslashes matter under the Windows rules only; on Linux they are ordinary
    // characters.
    struct Case {
        const char* name;
        bool refusedOnLinux;
        bool refusedOnWindows;
    } cases[] = {
        {"game.exe", false, false},
        {"data/phase_3.mf", false, false},
        {"a/./b", false, false},
        {"..a/b..", false, false},
        {"/etc/passwd", true, true},
        {"../escape", true, true},
        {"data/../../escape", true, true},
        {"data/..", true, true},
        {"..", true, true},
        {"C:/Windows/x.dll", false, true},
        {"c:relative", false, true},
        {"\\\\server\\share\\x", false, true},
        {"\\rooted", false, true},
        {"data\\..\\..\\escape", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusedNameReason(c.name, false).has_value(), c.refusedOnLinux) << c.name;
        EXPECT_EQ(refusedNameReason(c.name, true).has_value(), c.refusedOnWindows) << c.name;
    }
    // The length is passed so that the NUL and the two characters after it stay in the string.
    // Built from the literal alone it would end at the NUL and be plain "..", which is refused
    // anyway.
    EXPECT_TRUE(refusedNameReason(std::string("..\0/x", 5), false).has_value());
}

TEST(ManifestName, RefusesTheLaunchersOwnFiles) {
    // The launcher's names are reserved at the top of the installation, so "data/.users" is free,
    // while a ".pkv-new-" name is refused in a subdirectory too. Case is ignored under both rule
    // sets and a leading "./" does not help. A suffix after a dot still matches, as in
    // ".users.a1b2c3", but ".usersfile" is another name. The trailing space, the ":stream" and the
    // backslash are refused under the Windows rules only, since Windows would open the launcher's
    // own file for them.
    struct Case {
        const char* name;
        bool refusedOnLinux;
        bool refusedOnWindows;
    } cases[] = {
        {".users", true, true},
        {".pkv-release", true, true},
        {".pkv-digests", true, true},
        {".pkv-patch.lock", true, true},
        {".use_32bit", true, true},
        {"crash.txt", true, true},
        {".temp/pkv-abcdefgh", true, true},
        {"logs_launcher/240131_154502_4242.log", true, true},
        {"logs_launcher", true, true},
        {".users.a1b2c3", true, true},
        {"data/.pkv-new-abcdefgh", true, true},
        {"./.users", true, true},
        {"LOGS_LAUNCHER/x.log", true, true},
        {".Users", true, true},
        {".users.", true, true},
        {".users ", false, true},
        {".users:stream", false, true},
        {".\\.users", false, true},
        {"data/.users", false, false},
        {"data/logs_launcher/x", false, false},
        {"users", false, false},
        {".usersfile", false, false},
        {"temp/x", false, false},
        {"PKVEngine", false, false},
        {"data/.pkv", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ownFileNameReason(c.name, false).has_value(), c.refusedOnLinux) << c.name;
        EXPECT_EQ(ownFileNameReason(c.name, true).has_value(), c.refusedOnWindows) << c.name;
    }
}

TEST(Progress, PercentageRoundsHalvesToEvenAndReaches100OnlyWithTheLastFile) {
    // The halves are 0.5, 1.5, 2.5 and 3.5 percent, which give 0, 2, 2 and 4. The case with 2^60
    // bytes would overflow 64 bits if the count were multiplied by 100 as an integer. 199 of 200
    // is 99.5 percent and would round to 100, but is held at 99.
    struct Case {
        std::int64_t done, total, expected;
    } cases[] = {{1, 200, 0},    {3, 200, 2},    {5, 200, 2},
                 {7, 200, 4},    {0, 7, 0},      {(std::int64_t{1} << 60) / 2, std::int64_t{1} << 60, 50},
                 {199, 200, 99}, {200, 200, 99}, {250, 200, 99}};
    // Two of three files are done in each case, which is why even 200 and 250 of 200 bytes stay at
    // 99.
    for (const auto& c : cases) EXPECT_EQ(progressPercentage(c.done, c.total, 2, 3), c.expected) << c.done;
    EXPECT_EQ(progressPercentage(150, 200, 3, 3), 100) << "every file done, whatever its bytes counted";
    // Every file measured with size zero: the share of files done.
    EXPECT_EQ(progressPercentage(0, 0, 1, 2), 50);
    EXPECT_EQ(progressPercentage(0, 0, 3, 3), 100);
    // With no files at all there is nothing left to do, which counts as complete.
    EXPECT_EQ(progressPercentage(0, 0, 0, 0), 100);
}

TEST(Progress, TextShowsTheRateTheAmountsAndTheTimeLeft) {
    constexpr double mib = 1048576.0;
    constexpr std::int64_t wholeMib = 1 << 20;
    // In the first case 216 MiB are left at 5.3 MiB/s, about 41 seconds, shown as 1 min. The rate
    // one byte above 2.25 MiB/s has to show as 2.3, without resting on how an exact tie is
    // rounded. At 1 MiB/s, 119 minutes are still given in minutes and 121 as 2 h. The total picks
    // the unit for both amounts: 204800 bytes are shown as 200 KiB, and 3 MiB with one decimal.
    struct Case {
        int filesDone;
        std::size_t files;
        double rate;
        std::int64_t done, total;
        const char* text;
    } cases[] = {
        {1894, 2002, 5.3 * mib, 312 * wholeMib, 528 * wholeMib,
         "Updated 1894 / 2002 (5.3 MiB/s, 312 of 528 MiB, about 1 min left)"},
        {3, 120, 0.0, 0, 700 * wholeMib, "Updated 3 / 120 (0.0 MiB/s, 0 of 700 MiB)"},  // a stall: no time left shown
        {1, 2, mib * 2.25 + 1, 3 * wholeMib / 2, 3 * wholeMib,
         "Updated 1 / 2 (2.3 MiB/s, 1.5 of 3.0 MiB, about 1 min left)"},
        {0, 5, mib, 0, 121 * 60 * wholeMib, "Updated 0 / 5 (1.0 MiB/s, 0 of 7260 MiB, about 2 h left)"},
        {0, 5, mib, 0, 119 * 60 * wholeMib, "Updated 0 / 5 (1.0 MiB/s, 0 of 7140 MiB, about 119 min left)"},
        {0, 5, 943718.0, 10240, 204800, "Updated 0 / 5 (0.9 MiB/s, 10 of 200 KiB, about 1 min left)"},
        {2, 2, 0.0, 204800, 204800, "Updated 2 / 2 (0.0 MiB/s, 200 of 200 KiB)"},
        {1, 2, mib, 300, 200, "Updated 1 / 2 (1.0 MiB/s, 0 of 0 KiB)"},  // a count past the total shows the total
    };
    for (const auto& c : cases) EXPECT_EQ(progressText(c.filesDone, c.files, c.rate, c.done, c.total), c.text);
}

// The clock is the platform's monotonic one in the patcher; here its readings are given.
TEST(Progress, RateIsTheBytesOfTheLastSecondsAndFallsToZeroInAStall) {
    constexpr std::int64_t mib = 1 << 20;
    RateWindow window;
    window.restart(100.0);
    window.add(mib, 100.01);
    EXPECT_DOUBLE_EQ(window.bytesPerSecond(100.01), mib) << "a first chunk is measured over a second at least";
    // One chunk a second, at 101.01 up to 110.01. At 110.5 the window reaches back to 105.5 and
    // holds the five chunks from 106.01 on, so 5 MiB over 5 s gives 1 MiB/s.
    for (int s = 1; s <= 10; ++s) window.add(mib, 100.01 + s);
    EXPECT_DOUBLE_EQ(window.bytesPerSecond(110.5), mib) << "steady: the window holds 5 s of it";
    window.add(50 * mib, 110.6);  // a burst leaves the window after five seconds
    // The window now holds five single chunks and the burst, 55 MiB over 5 s, or 11 MiB/s.
    EXPECT_GT(window.bytesPerSecond(111.0), 10.0 * mib);
    EXPECT_DOUBLE_EQ(window.bytesPerSecond(115.7), 0.0) << "nothing arrived for five seconds";
    window.add(mib, 116.0);
    // After the stall one chunk is spread over the whole window, unlike the first chunk after the
    // restart, which was divided by one second only.
    EXPECT_DOUBLE_EQ(window.bytesPerSecond(116.0), mib / RateWindow::kDefaultSeconds);
}

TEST(Progress, AccountCountsWhatEachTransferAddsAndATransferThatStartsOver) {
    constexpr std::int64_t kib = 1024;
    ProgressAccount account;
    account.restart(0.0);
    EXPECT_FALSE(account.transfersOpen());
    // The figure passed is the running count of that transfer, not the latest piece, so the
    // account adds only the increase: a gives 100 and then 200 more, b gives 50, which makes 350
    // KiB in 2 s.
    account.transferred("a", 100 * kib, 1.0);
    account.transferred("b", 50 * kib, 1.0);
    account.transferred("a", 300 * kib, 2.0);
    EXPECT_TRUE(account.transfersOpen());
    EXPECT_DOUBLE_EQ(account.bytesPerSecond(2.0), 350.0 * kib / 2) << "the counts so far, not their sum";
    account.transferred("a", 20 * kib, 2.5);  // a's transfer broke and started again
    // A count below the previous one marks a new start, and all of it is added: 350 + 20 = 370
    // KiB. What came before the break still counts, since it did arrive.
    EXPECT_DOUBLE_EQ(account.bytesPerSecond(2.5), 370.0 * kib / 2.5);
    // The final count is settled like any other: a rises from 20 to 40 and adds 20 KiB, b stays at
    // 50 and adds nothing, so the sum is 390 KiB.
    account.transferEnded("a", 40 * kib, 3.0);
    account.transferEnded("b", 50 * kib, 3.0);
    EXPECT_FALSE(account.transfersOpen());
    account.transferred("a", 10 * kib, 3.0);  // the next transfer of a (a patch failed: a full download)
    // Ending a transfer forgets its count, so the 10 KiB of the next one are added in full and
    // make 400 KiB.
    EXPECT_DOUBLE_EQ(account.bytesPerSecond(3.0), 400.0 * kib / 3);
}

TEST(UpdateSpace, TheGrowthAndTheNewCopiesStagedBesideTheOldAtOnce) {
    constexpr std::uint64_t mib = 1 << 20;
    // Each file is given as its new size and then its old one. The need is the growth of the files
    // plus, for as many files as are written at once, the part that exists twice while the old
    // copy is still there. A new file has no old copy and counts once. For the file growing from
    // 10 to 30 MiB that is 20 + 10; the 15 MiB the shrinking file gives back are not deducted.
    struct Case {
        const char* what;
        std::vector<FileToWrite> files;
        int parallel;
        std::uint64_t need;
    } cases[] = {
        {"nothing to write", {}, 4, 0},
        {"a fresh install: every new file, nothing staged twice",
         {{300 * mib, 0}, {200 * mib, 0}, {28 * mib, 0}},
         4,
         528 * mib},
        {"files of the same size: the largest ones written at once",
         {{100 * mib, 100 * mib}, {50 * mib, 50 * mib}, {10 * mib, 10 * mib}},
         2,
         150 * mib},
        {"a file that grows and one that shrinks", {{30 * mib, 10 * mib}, {5 * mib, 20 * mib}}, 1, 20 * mib + 10 * mib},
        {"no worker count still writes one", {{7, 7}}, 0, 7},
        {"absurd sizes stay at the largest number", {{UINT64_MAX, 0}, {UINT64_MAX, 0}}, 2, UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(updateSpaceNeed(c.files, c.parallel), c.need) << c.what;
}

}  // namespace
}  // namespace pkv
