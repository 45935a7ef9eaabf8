// SPDX-License-Identifier: Apache-2.0
// pellwick-publish: its command line, the release it lays out, and what it refuses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "Check.h"
#include "Prune.h"
#include "PublishOptions.h"
#include "PublishProcess.h"
#include "Release.h"
#include "Sign.h"
#include "core/patcher/PatchFixtures.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Bzip2.h"
#include "patcher/DigestRecords.h"
#include "patcher/Sha1.h"
#include "patchmaker/Bzip2BlockEncoder.h"
#include "patchmaker/Bzip2Encoder.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "releasesig/SignedRelease.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"

namespace pkv::publish {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The publisher's cache of these tests lies in a folder of their own, not in the user's.
test::TempDir cacheHome;
const bool kOwnCache = ::setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1) == 0;

// Decompresses a whole bzip2 file held in memory. A stream that stops early gives the marker text
// instead of partial content, so a digest comparison on the result fails.
std::string bunzip(const std::string& compressed) {
    std::string out;
    Bzip2StreamDecoder decoder;
    decoder.feed(compressed.data(), compressed.size(), [&](const char* d, std::size_t n) { out.append(d, n); });
    return decoder.finished() ? out : "(cut short)";
}

TEST(PublishOptions, ParsesRepeatedAndInlineValuesAndRefusesBadOnes) {
    auto o = parsePublishOptions({"--from", "v1", "--from=v0", "--only", "linux,win64", "--only-for", "bin/=darwin",
                                  "--only-for", "bin/tool=win32", "--own-name", "./readme.txt", "new", "out"});
    EXPECT_EQ(o.fromDirs, (std::vector<std::string>{"v1", "v0"}));
    EXPECT_EQ(o.newDir, "new");
    EXPECT_EQ(o.outDir, "out");
    EXPECT_EQ(o.ownNameFiles, std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(platformsOf(o, "data/a"), (std::vector<std::string>{"linux", "win64"}));
    EXPECT_EQ(platformsOf(o, "bin/other"), std::vector<std::string>{"darwin"});
    EXPECT_EQ(platformsOf(o, "bin/tool"), std::vector<std::string>{"win32"});           // the last rule naming it
    EXPECT_EQ(platformsOf(o, "binary"), (std::vector<std::string>{"linux", "win64"}));  // not under bin/
    EXPECT_EQ(parsePublishOptions({"a", "b"}).platforms, kAllPlatforms);
    EXPECT_TRUE(parsePublishOptions({"--help"}).help);
    EXPECT_TRUE(parsePublishOptions({"--version", "x"}).version);
    auto check =
        parsePublishOptions({"--check", "out", "--check=https://m/", "--manifest", "m.txt", "--extra-ca", "ca"});
    EXPECT_EQ(check.checkTargets, (std::vector<std::string>{"out", "https://m/"}));
    EXPECT_EQ(check.manifest, "m.txt");
    EXPECT_EQ(check.extraCaFile, "ca");
    EXPECT_EQ(parsePublishOptions({"--check", "out", "--jobs", "3"}).jobs, 3u);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--check", "--quick", "out"}, {"--check", "out", "--quick"}, {"--quick", "--check=out"}}) {
        auto quick = parsePublishOptions(args);
        EXPECT_TRUE(quick.quick) << args[1];
        EXPECT_EQ(quick.checkTargets, std::vector<std::string>{"out"}) << args[1];
    }
    EXPECT_TRUE(parsePublishOptions({"--dry-run", "a", "b"}).dryRun);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--mirror-list", "https://w/api/mirrors"},
                                               {"--check", "--mirror-list", "https://w/api/mirrors"},
                                               {"--check", "--quick", "--mirror-list=https://w/api/mirrors"}}) {
        auto list = parsePublishOptions(args);
        EXPECT_EQ(list.mirrorList, "https://w/api/mirrors") << args.size();
        EXPECT_TRUE(list.checkTargets.empty()) << args.size();
        EXPECT_EQ(list.quick, args.size() == 3 && args[1] == "--quick") << args.size();
    }
    auto prune = parsePublishOptions({"--prune", "3", "--yes", "out"});
    EXPECT_EQ(prune.prune, 3u);
    EXPECT_TRUE(prune.yes);
    EXPECT_EQ(prune.outDir, "out");
    EXPECT_EQ(parsePublishOptions({"a", "b"}).maxMemory, 0u);  // half the machine's, chosen when publishing
    auto sign =
        parsePublishOptions({"--sign", "k.pem", "--release-number", "9223372036854775807", "--expires-in=7", "a", "b"});
    EXPECT_EQ(sign.signKey, "k.pem");
    EXPECT_EQ(sign.releaseNumber, 9223372036854775807ull);
    EXPECT_EQ(sign.expiresInDays, 7u);
    EXPECT_FALSE(sign.signOnly);
    EXPECT_EQ(parsePublishOptions({"--sign", "k.pem", "a", "b"}).expiresInDays, 90u);
    auto resign = parsePublishOptions({"--sign", "k.pem", "--expires-in", "3650", "out"});
    EXPECT_TRUE(resign.signOnly);
    EXPECT_EQ(resign.outDir, "out");
    EXPECT_EQ(parsePublishOptions({"--check", "out", "--release-key", "a.pem", "--release-key=b.pem"}).releaseKeyFiles,
              (std::vector<std::string>{"a.pem", "b.pem"}));
    const std::vector<std::pair<std::string, std::uint64_t>> sizes = {{"512M", 512ull << 20},
                                                                      {"4G", 4ull << 30},
                                                                      {"2g", 2ull << 30},
                                                                      {"1T", 1ull << 40},
                                                                      {"1024k", 1ull << 20},
                                                                      {"1048576", 1ull << 20},
                                                                      {"3000000K", 3000000ull << 10}};
    for (const auto& [text, bytes] : sizes) {
        EXPECT_EQ(parsePublishOptions({"--max-memory", text, "a", "b"}).maxMemory, bytes) << text;
        EXPECT_EQ(parsePublishOptions({"--max-memory=" + text, "a", "b"}).maxMemory, bytes) << text;
    }

    const std::vector<std::vector<std::string>> bad = {
        {},
        {"new"},
        {"a", "b", "c"},
        {"--bogus", "a", "b"},
        {"-x", "a", "b"},
        {"a", "b", "--from"},
        {"--only", "linux,amiga", "a", "b"},
        {"--only=", "a", "b"},
        {"--only-for", "data", "a", "b"},
        {"--only-for", "../x=linux", "a", "b"},
        {"--own-name", "/", "a", "b"},
        {"--jobs", "0", "a", "b"},
        {"--jobs", "2x", "a", "b"},
        {"--prune", "0", "out"},
        {"--prune", "2", "a", "b"},
        {"--prune", "2", "--from", "old", "out"},
        {"--yes", "a", "b"},
        {"--max-memory", "0", "a", "b"},
        {"--max-memory", "512", "a", "b"},  // bytes: surely meant as 512M
        {"--max-memory", "1023K", "a", "b"},
        {"--max-memory", "4X", "a", "b"},
        {"--max-memory", "4GB", "a", "b"},
        {"--max-memory", "-1G", "a", "b"},
        {"--max-memory", "1.5G", "a", "b"},
        {"--max-memory", "G", "a", "b"},
        {"--max-memory=", "a", "b"},
        {"--max-memory", "99999999T", "a", "b"},
        {"--max-memory", "999999999999999999999", "a", "b"},
        {"--prune", "2", "--max-memory", "1G", "out"},
        {"--prune", "2", "--dry-run", "out"},
        {"--quick", "a", "b"},
        {"--check", "out", "--dry-run"},
        {"--check", "out", "extra"},
        {"--check", "out", "--from", "old"},
        {"--check", "out", "--prune", "2"},
        {"--prune", "2", "--jobs", "2", "out"},
        {"--manifest", "m.txt", "a", "b"},
        {"--extra-ca", "ca.pem", "a", "b"},
        {"--release-key", "pub.pem", "a", "b"},
        {"--release-number", "3", "a", "b"},
        {"--expires-in", "30", "a", "b"},
        {"--sign", "k.pem", "--release-number", "0", "a", "b"},
        {"--sign", "k.pem", "--release-number", "03", "a", "b"},
        {"--sign", "k.pem", "--release-number", "+3", "a", "b"},
        {"--sign", "k.pem", "--release-number", "9223372036854775808", "a", "b"},
        {"--sign", "k.pem", "--expires-in", "0", "a", "b"},
        {"--sign", "k.pem", "--expires-in", "3651", "a", "b"},
        {"--sign", "k.pem", "--from", "old", "out"},
        {"--sign", "k.pem", "--dry-run", "out"},
        {"--sign", "k.pem"},
        {"--check", "out", "--sign", "k.pem"},
        {"--prune", "2", "--sign", "k.pem", "out"},
    };
    for (const auto& args : bad) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_THROW(parsePublishOptions(args), UsageError) << line;
    }
}

// What a launcher installing from OUT_DIR would find wrong: each download and patch the manifest names
// that is missing or does not decompress to its digest.
std::vector<std::string> brokenDownloads(const std::string& out, const Json& manifest) {
    std::vector<std::string> broken;
    // Compares the digest of the decompressed content, not of the file as served, so the same
    // check does for downloads and for patches.
    auto check = [&](const std::string& name, const Json& digest) {
        if (sha1Hex(bunzip(test::readFile(out + "/" + name))) != digest) broken.push_back(name);
    };
    for (const auto& [name, entry] : manifest.items()) {
        // A null "dl" means that the file is served under its own name in the tree.
        check(entry["dl"].is_null() ? name : entry["dl"].get<std::string>(), entry["hash"]);
        for (const auto& [old, record] : entry["patches"].items()) check(record["filename"], record["patchHash"]);
    }
    return broken;
}

// Finds the files a publish is still writing, or has left behind, by the marker in their names.
std::vector<std::string> partFiles(const std::string& out) {
    std::vector<std::string> parts;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().filename().string().find(".pkv-part") != std::string::npos)
            parts.push_back(entry.path().string());
    }
    return parts;
}

// Gives each test a temporary root in which trees such as "old" and "new" are laid out by name.
// publish() always goes from "new" to "out", and manifest() and served() read back what a web
// server would hand out.
class ReleaseTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) const { return root.file(name); }
    // Parent folders are made on the way, so a name may have folders in it. Putting the same name
    // again replaces the content, which tests use to make a next release.
    void put(const std::string& tree, const std::string& name, const std::string& bytes) const {
        fs::create_directories(fs::path(dir(tree) + "/" + name).parent_path());
        test::writeFile(dir(tree) + "/" + name, bytes);
    }
    // The two directories go last, after the options. Problems arrive as exceptions; notices are
    // not captured here, so tests that need them call publishRelease() directly.
    PublishSummary publish(std::vector<std::string> args) {
        args.push_back(dir("new"));
        args.push_back(dir("out"));
        return publishRelease(parsePublishOptions(args), {});
    }
    // Json is the ordered variant, which keeps members as they stand in the file. With the plain
    // one, the check on the order of names would pass whatever the file held.
    Json manifest() const { return Json::parse(test::readFile(dir("out/patchmanifest.txt"))); }
    std::string served(const std::string& path) const { return test::readFile(dir("out/" + path)); }

    test::TempDir root;
};

// Every member in the shape the launcher reads; downloads and patches rebuild the files, with Debian's
// bspatch as with our applier.
TEST_F(ReleaseTest, ManifestNamesVerifiedDownloadsAndPatchesFromEachOlderVersion) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(1);
    std::string v0 = test::structuredBytes(rng, 200000), v1 = test::editedCopy(rng, v0, 20),
                v2 = test::editedCopy(rng, v1, 20);
    put("old0", "data/world.pak", v0);
    put("old1", "data/world.pak", v1);
    put("old2", "data/world.pak", v1);  // the same old file twice gives one patch
    put("old1", "same.txt", "unchanged");
    put("new", "same.txt", "unchanged");
    put("new", "data/world.pak", v2);
    put("new", "B upper.txt", "sorted by bytes: before lowercase");
    put("new", "readme.txt", "own name");

    PublishSummary summary = publish({"--from", dir("old0"), "--from", dir("old1"), "--from", dir("old2"), "--own-name",
                                      "readme.txt", "--only-for", "data=linux"});
    EXPECT_EQ(summary.files, 4u);
    EXPECT_EQ(summary.patches, 2u);

    Json m = manifest();
    std::vector<std::string> names;
    for (const auto& [name, entry] : m.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B upper.txt", "data/world.pak", "readme.txt", "same.txt"}));
    const Json& pak = m["data/world.pak"];
    EXPECT_EQ(pak["only"], Json::array({"linux"}));
    EXPECT_EQ(m["same.txt"]["only"], Json::array({"win32", "win64", "linux", "darwin"}));
    EXPECT_EQ(pak["hash"], sha1Hex(v2));
    std::string download = served(pak["dl"]);
    EXPECT_EQ(pak["compHash"], sha1Hex(download));
    EXPECT_TRUE(bunzip(download) == v2);
    EXPECT_EQ(m["readme.txt"]["dl"], "files/" + sha1Hex("own name") + "/readme.txt");
    EXPECT_EQ(bunzip(served(m["readme.txt"]["dl"])), "own name");
    EXPECT_EQ(m["same.txt"]["patches"], Json::object()) << "no patch where the old file is the new one";

    ASSERT_EQ(pak["patches"].size(), 2u);
    for (const auto& [oldContent, name] : {std::pair{v0, "v0"}, std::pair{v1, "v1"}}) {
        SCOPED_TRACE(name);
        const Json& record = pak["patches"][sha1Hex(oldContent)];
        std::string compressed = served(record["filename"]);
        EXPECT_EQ(record["compPatchHash"], sha1Hex(compressed));
        std::string patch = bunzip(compressed);
        EXPECT_EQ(record["patchHash"], sha1Hex(patch));
        EXPECT_TRUE(applyBsdiff40(patch, oldContent) == v2);
        test::writeFile(root.file("o"), oldContent);
        test::writeFile(root.file("p"), patch);
        ASSERT_EQ(test::runCommand("bspatch " + root.file("o") + " " + root.file("n") + " " + root.file("p")), 0);
        EXPECT_TRUE(test::readFile(root.file("n")) == v2);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir("out/patchmanifest.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "a web server must be able to read what it serves";
}

// A patch that needs more memory than --max-memory allows is not made: a warning names the file and
// the version, the file's download stays, and the other patches are made.
// An installation a launcher has played holds its own files beside the game's: they are left out, each
// named, and the release is the game alone.
TEST_F(ReleaseTest, APlayedInstallationIsPublishedWithoutTheLaunchersOwnFiles) {
    put("new", "PKVEngine", "engine");
    put("new", "data/world.pak", "world");
    for (const char* own : {".users", ".users.a1b2c3", ".pkv-release", ".pkv-digests", ".pkv-patch.lock", ".use_32bit",
                            ".temp/pkv-abcdefgh", "logs_launcher/240131_154502_4242.log", "data/.pkv-new-abcdefgh"}) {
        put("new", own, "the operator's own");
    }
    std::vector<std::string> notices;
    PublishSummary summary = publishRelease(parsePublishOptions({dir("new"), dir("out")}), {},
                                            [&](const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(summary.files, 2u);
    const Json m = manifest();
    std::vector<std::string> names;
    for (const auto& [name, entry] : m.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"PKVEngine", "data/world.pak"}));
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> expected;
    for (const char* left : {".pkv-digests", ".pkv-patch.lock", ".pkv-release", ".temp", ".use_32bit", ".users.a1b2c3",
                             ".users", "data/.pkv-new-abcdefgh", "logs_launcher"}) {
        expected.push_back("left out " + dir("new") + "/" + left);
    }
    ASSERT_EQ(notices.size(), expected.size());
    for (std::size_t i = 0; i < notices.size(); ++i) EXPECT_TRUE(notices[i].starts_with(expected[i])) << notices[i];
}

// A patch that needs more memory than --max-memory allows is not made: a warning names the file and
// the version, the file's download stays, and the other patches are made.
TEST_F(ReleaseTest, APatchBeyondTheMemoryBoundIsSkippedWithAWarningNamingItsFile) {
    std::mt19937 rng(6);
    // The sizes are chosen around the bound: beyond the fixed 48 MiB there is 1 MiB left, which is
    // enough for 20000 bytes but not for 300000.
    std::string big = test::structuredBytes(rng, 300000), small = test::structuredBytes(rng, 20000);
    put("old", "data/world.pak", big);
    put("old", "small.bin", small);
    put("new", "data/world.pak", test::editedCopy(rng, big, 10));
    put("new", "small.bin", test::editedCopy(rng, small, 3));
    std::vector<std::string> notices;
    // The fixed part of a diff is 48 MiB: a 49 MiB bound leaves room for the small file alone.
    auto options = parsePublishOptions({"--max-memory", "49M", "--from", dir("old"), dir("new"), dir("out")});
    PublishSummary summary = publishRelease(options, {}, [&](const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(summary.patches, 1u);
    // A patch given up for lack of memory is counted as skipped and has a notice of its own.
    EXPECT_EQ(summary.skipped, 1u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("warning: no patch for data/world.pak from " + dir("old") + "/data/world.pak"))
        << notices[0];
    EXPECT_NE(notices[0].find("more than the 49.0 MiB that --max-memory allows"), std::string::npos) << notices[0];
    Json m = manifest();
    EXPECT_EQ(m["data/world.pak"]["patches"], Json::object());
    EXPECT_EQ(m["small.bin"]["patches"].size(), 1u);
    EXPECT_EQ(brokenDownloads(dir("out"), m), std::vector<std::string>{});
    // A patch's path is made of the old and the new digest, joined by a dash. Nothing may lie
    // there for the skipped one.
    EXPECT_FALSE(fs::exists(dir("out/patches/" + sha1Hex(big) + "-" + m["data/world.pak"]["hash"].get<std::string>())));
}

// A patch whose bzip2 file is no smaller than the download is not published (nor left in OUT_DIR), also
// when an earlier publish left it there; the patches that pay are.
TEST_F(ReleaseTest, APatchNoSmallerThanTheDownloadIsNotPublished) {
    std::mt19937 rng(7);
    std::string world = test::structuredBytes(rng, 100000);
    put("old", "data/world.pak", world);
    put("new", "data/world.pak", test::editedCopy(rng, world, 10));
    for (int i = 0; i < 3; ++i) {
        put("old", "icon" + std::to_string(i) + ".png",
            test::randomBytes(rng, 300 + 500 * static_cast<std::size_t>(i)));
        put("new", "icon" + std::to_string(i) + ".png",
            test::randomBytes(rng, 300 + 500 * static_cast<std::size_t>(i)));
    }
    std::vector<std::string> notices;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        notices.clear();
        PublishSummary summary = publishRelease(parsePublishOptions({"--from", dir("old"), dir("new"), dir("out")}), {},
                                                [&](const std::string& text) { notices.push_back(text); });
        EXPECT_EQ(summary.patches, 1u);
        EXPECT_EQ(summary.skipped, 0u);
        Json m = manifest();
        EXPECT_EQ(m["data/world.pak"]["patches"].size(), 1u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m["icon" + std::to_string(i) + ".png"]["patches"], Json::object()) << i;
        EXPECT_EQ(brokenDownloads(dir("out"), m), std::vector<std::string>{});
        std::string named;
        for (int i = 0; i < 3; ++i)
            named +=
                "\n  icon" + std::to_string(i) + ".png (from " + dir("old") + "/icon" + std::to_string(i) + ".png)";
        EXPECT_EQ(notices,
                  std::vector<std::string>{"3 patch(es) not published: none is smaller than its file's download, "
                                           "which players of those versions get instead:" +
                                           named});
    }
    std::size_t patchFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir("out/patches")))
        patchFiles += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(patchFiles, 1u);
}

// A release whose tree is not among the --from trees leaves its players without patches: each changed
// file they have reaches them whole. That is refused, naming them, unless the operator accepts it.
TEST_F(ReleaseTest, APublishThatLeavesTheLiveReleasesPlayersWithoutPatchesIsRefusedUnlessAccepted) {
    std::mt19937 rng(11);
    for (const char* name : {"a.pak", "b.pak", "c.pak", "d.pak"}) put("b1", name, test::structuredBytes(rng, 100000));
    fs::copy(dir("b1"), dir("b2"));
    fs::copy(dir("b1"), dir("b3"));
    auto edit = [&](const std::string& tree, const std::string& name) {
        put(tree, name, test::editedCopy(rng, test::readFile(dir("b1/" + name)), 5));
    };
    for (const char* name : {"a.pak", "b.pak"}) edit("b2", name);
    for (const char* name : {"c.pak", "d.pak"}) edit("b3", name);
    auto publishTree = [&](const std::string& tree, std::vector<std::string> args,
                           std::vector<std::string>* notices = nullptr) {
        args.push_back(dir(tree));
        args.push_back(dir("out"));
        publishRelease(parsePublishOptions(args), {}, [&](const std::string& text) {
            if (notices) notices->push_back(text);
        });
    };
    publishTree("b1", {});
    publishTree("b2", {"--from", dir("b1")});
    const std::string live = served("patchmanifest.txt");
    for (const bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun);
        std::vector<std::string> args = {"--from", dir("b1")};
        if (dryRun) args.push_back("--dry-run");
        std::vector<std::string> notices;
        std::string shown;
        try {
            publishTree("b3", args, &notices);
            shown = notices.empty() ? "" : notices[0];
            EXPECT_TRUE(dryRun) << "published";
        } catch (const PublishError& e) {
            shown = e.what();
            EXPECT_FALSE(dryRun);
            EXPECT_NE(shown.find("Give --from with the tree that release was published from, or "
                                 "--allow-whole-downloads to publish anyway"),
                      std::string::npos)
                << shown;
        }
        EXPECT_NE(shown.find("players of the live release 2 have no patch: 2 files, 0.2 MB whole\n  a.pak\n  b.pak"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(served("patchmanifest.txt"), live);
    }

    std::vector<std::string> notices;
    publishTree("b3", {"--from", dir("b1"), "--from", dir("b2")}, &notices);
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_EQ(manifest()["a.pak"]["patches"].size(), 1u) << "from b2; b1 has the file as b3 has it";

    // b2 is live no more: b3's players are those without a patch now, until accepted.
    publishTree("b2", {"--from", dir("b1"), "--allow-whole-downloads"}, &notices);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("warning: players of the live release 3 have no patch: 2 files")) << notices[0];
    EXPECT_EQ(manifest()["a.pak"]["hash"], sha1Hex(test::readFile(dir("b2/a.pak"))));
}

// OUT_DIR's lock is the directory's own: a copy made with hard links (a usual snapshot) is another
// release directory, which a publish into OUT_DIR does not hold.
TEST_F(ReleaseTest, TheLockIsOutDirsOwnNotAFileAHardLinkedCopyShares) {
    put("new", "a.txt", "a");
    publish({});
    ASSERT_EQ(test::runCommand("cp -al " + dir("out") + " " + dir("staging")), 0);
    struct Waited {};
    OutDirLock held(dir("out"), [] { FAIL() << "nobody else holds it"; });
    EXPECT_THROW(OutDirLock(dir("out"), [] { throw Waited{}; }), Waited);
    EXPECT_NO_THROW(OutDirLock(dir("staging"), [] { throw Waited{}; }));
    publishRelease(parsePublishOptions({dir("new"), dir("staging")}), {});  // would wait for ever on a shared file
}

// A second run into the same OUT_DIR keeps what verifies and makes again what does not.
TEST_F(ReleaseTest, RepublishingKeepsVerifiedOutputsAndRemakesDamagedOnes) {
    std::mt19937 rng(5);
    std::string a = test::structuredBytes(rng, 50000);
    put("old", "a.bin", a);
    put("new", "a.bin", test::editedCopy(rng, a, 5));
    put("new", "b.bin", "bee");
    publish({"--from", dir("old")});
    Json first = manifest();
    // Three outputs: the downloads of a.bin and b.bin and the one patch for a.bin. Nothing
    // changed, so all of them are kept.
    EXPECT_EQ(publish({"--from", dir("old")}).reused, 3u);

    std::string patchPath = first["a.bin"]["patches"].begin().value()["filename"];
    // Cuts the patch to its first 20 bytes, and below b.bin's download is overwritten. Only
    // a.bin's download still verifies, so the next run reuses one.
    test::writeFile(dir("out/" + patchPath), served(patchPath).substr(0, 20));
    test::writeFile(dir("out/" + first["b.bin"]["dl"].get<std::string>()), "not bzip2");
    EXPECT_EQ(publish({"--from", dir("old")}).reused, 1u);
    // The remade files have the digests they had before, since those are in the manifest and it
    // comes out equal.
    EXPECT_EQ(manifest(), first);
    EXPECT_EQ(bunzip(served(first["b.bin"]["dl"])), "bee");
    for (const auto& entry : fs::recursive_directory_iterator(dir("out"))) {
        EXPECT_EQ(entry.path().filename().string().find(".pkv-part"), std::string::npos) << entry.path();
    }
}

// A file's digest is read again only when its stamp changed since the publish that recorded it, or
// when it was modified within the time resolution of that record's writing (it could have changed after
// its stamp was taken without changing it): such a record is never trusted.
TEST_F(ReleaseTest, TheCacheTrustsARecordOnlyWhenTheFileIsUnchangedAndNotRacy) {
    put("new", "a.pak", "the real content");
    const std::string cache = dir("cache");
    const fs::path file = fs::canonical(dir("new")) / "a.pak";
    auto stamp = regularFileStamp(file.string());
    ASSERT_TRUE(stamp);
    // A record as an earlier publish would have left it, but naming other content.
    DigestRecords::Records records;
    records["tree " + file.string()] = {*stamp, sha1Hex("other content")};
    fs::create_directories(cache);
    for (const bool racy : {false, true}) {
        SCOPED_TRACE(racy);
        test::writeFile(cache + "/digests", DigestRecords::encode(records));
        // Written in the granule the file was modified in, or a second later.
        const auto modified = fs::last_write_time(file);
        fs::last_write_time(cache + "/digests", racy ? modified : modified + std::chrono::seconds(1));
        try {
            publish({"--cache", cache, "--dry-run"});
            EXPECT_TRUE(racy) << "the record was not trusted: the file was read";
        } catch (const PublishError& e) {
            EXPECT_FALSE(racy) << e.what();
            EXPECT_NE(std::string(e.what()).find("a.pak: the file changed while it was published"), std::string::npos)
                << e.what();
        }
    }
    // Its own records hold: a second publish reads no file, and its outputs are kept, not read again.
    fs::remove(cache + "/digests");
    publish({"--cache", cache});
    const auto recorded = DigestRecords::decode(test::readFile(cache + "/digests"));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->at("tree " + file.string()).digest, sha1Hex("the real content"));
    const std::string download = manifest()["a.pak"]["dl"];
    EXPECT_TRUE(recorded->count("download " + (fs::canonical(dir("out")) / download).string()));
    EXPECT_EQ(publish({"--cache", cache}).reused, 1u);
}

// A hotfix's download of a large file takes the blocks of the earlier version's download wherever the
// file is unchanged: the same bytes as compressing it anew. The earlier download's block map is used only
// for the download it was made with, and what comes of a map is verified like any download.
TEST_F(ReleaseTest, AHotfixDownloadTakesTheUnchangedBlocksOfTheEarlierOne) {
    constexpr std::size_t piece = Bzip2BlockEncoder::kPieceBytes;
    std::mt19937 rng(36);
    const std::string v1 = test::structuredBytes(rng, 10 * piece + 999);
    std::string v2 = v1;
    for (std::size_t i = 0; i < 100; ++i) v2[5 * piece + i] ^= 0x3c;  // 100 bytes overwritten in place
    Bzip2BlockEncoder fresh(2);
    fresh.feed(v2.data(), v2.size());
    const std::string compressedAnew = fresh.finish();
    put("old", "data/a.pak", v1);
    put("new", "data/a.pak", v2);
    const std::string cache = dir("cache");
    enum class Change { None, EarlierDownloadRewritten, MapRemoved, MapLies };
    for (const Change change : {Change::None, Change::EarlierDownloadRewritten, Change::MapRemoved, Change::MapLies}) {
        SCOPED_TRACE(static_cast<int>(change));
        fs::remove_all(dir("out"));
        fs::remove_all(cache);
        auto options = [&](std::vector<std::string> args, const std::string& tree) {
            args.insert(args.end(), {"--cache", cache, "--jobs", "3", dir(tree), dir("out")});
            return parsePublishOptions(args);
        };
        publishRelease(options({}, "old"), {});
        const fs::path earlier = fs::canonical(dir("out")) / std::string(manifest()["data/a.pak"]["dl"]);
        const fs::path map = fs::path(cache) / "blocks" / sha1Hex(earlier.string());
        ASSERT_TRUE(fs::is_regular_file(map));
        if (change == Change::EarlierDownloadRewritten) {
            test::writeFile(earlier.string(), bzip2Compress(v1));  // the same content, other blocks
        } else if (change == Change::MapRemoved) {
            fs::remove(map);
        } else if (change == Change::MapLies) {
            // The pieces of two blocks swapped: only the verification can tell.
            std::vector<std::string> lines;
            std::istringstream in(test::readFile(map.string()));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            ASSERT_GT(lines.size(), 4u);  // the magic, the download's digest, the blocks
            const auto at1 = lines[2].rfind(' ') + 1, at2 = lines[3].rfind(' ') + 1;
            const std::string digest1 = lines[2].substr(at1);
            lines[2] = lines[2].substr(0, at1) + lines[3].substr(at2);
            lines[3] = lines[3].substr(0, at2) + digest1;
            std::string text;
            for (const auto& line : lines) text += line + "\n";
            test::writeFile(map.string(), text);
            fs::remove(cache + "/digests");  // and every record lost, as a racy one is: a map needs none
        }
        std::vector<std::string> notices;
        publishRelease(options({"--from", dir("old")}, "new"), {}, [&](const std::string& n) { notices.push_back(n); });
        const Json m = manifest();
        EXPECT_TRUE(served(m["data/a.pak"]["dl"]) == compressedAnew);
        EXPECT_EQ(m["data/a.pak"]["compHash"], sha1Hex(compressedAnew));
        EXPECT_EQ(m["data/a.pak"]["patches"].size(), 1u);
        const bool warned = std::any_of(notices.begin(), notices.end(), [](const std::string& n) {
            return n.find("does not decompress to the file; it is compressed anew") != std::string::npos;
        });
        EXPECT_EQ(warned, change == Change::MapLies);
        // The new download's map is recorded, the earlier one's kept while it was looked up.
        EXPECT_TRUE(
            fs::is_regular_file(fs::path(cache) / "blocks" /
                                sha1Hex((fs::canonical(dir("out")) / std::string(m["data/a.pak"]["dl"])).string())));
    }
}

// Every release's manifest is kept, so each can be rolled back to; the prune removes only what neither
// the last K kept releases nor the live one names, and shows it first.
TEST_F(ReleaseTest, KeptManifestsRollBackAndThePruneRemovesOnlyWhatNoRecentReleaseNames) {
    // Publishes one named tree and returns the manifest that is live right after it, to compare
    // later with the kept copies.
    auto publishTree = [&](const std::string& tree, std::vector<std::string> args) {
        args.push_back(dir(tree));
        args.push_back(dir("out"));
        publishRelease(parsePublishOptions(args), {});
        return manifest();
    };
    for (const auto& [tree, pak] : {std::pair{"r1", "one"}, std::pair{"r2", "two"}, std::pair{"r3", "three"}}) {
        // The three versions of a.pak share 30000 bytes and differ at the end, whereas same.txt
        // never changes and so has one download that all releases name.
        put(tree, "data/a.pak", std::string(30000, 'p') + pak);
        put(tree, "same.txt", "same in every release");
    }
    put("r1", "only in r1.txt", "gone later");
    put("r3", "new in r3.txt", "new");
    Json r1 = publishTree("r1", {});
    fs::remove_all(dir("out/manifests"));  // as a release published before manifests were kept
    // The kept copies are gone at this point, so this publish has to save the live manifest of r1
    // as well as its own. That is why three are expected below.
    Json r2 = publishTree("r2", {"--from", dir("r1")});
    Json r3 = publishTree("r3", {"--from", dir("r2"), "--from", dir("r1")});
    test::writeFile(dir("out/notes.txt"), "the operator's own file");

    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir("out/manifests"))) kept.push_back(entry.path().string());
    // Directory order is unspecified. The names begin with a zero-padded number, so sorting them
    // as text gives the order of the releases.
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The name is a six-digit sequence number from 000001 on, a dash and a UTC time stamp.
        EXPECT_TRUE(std::regex_match(fs::path(kept[i]).filename().string(),
                                     std::regex("00000" + std::to_string(i + 1) + R"(-\d{8}T\d{6}Z\.txt)")))
            << kept[i];
        Json release = Json::parse(test::readFile(kept[i]));
        EXPECT_EQ(release, (std::vector<Json>{r1, r2, r3}[i]));
        // Every kept release can still be installed in full before anything is pruned.
        EXPECT_EQ(brokenDownloads(dir("out"), release), std::vector<std::string>{}) << kept[i];
    }

    // The expected set starts with the manifest file of r1 itself, given relative to OUT_DIR as
    // the report gives it.
    std::set<std::string> expected = {fs::path(kept[0]).lexically_relative(dir("out")).generic_string()};
    // Adds what r1 names and neither r2 nor r3 does. The download of same.txt is named by all
    // three, so it drops out and must survive.
    for (const auto& name : namedOutputs(test::readFile(kept[0]), "r1")) {
        if (!namedOutputs(test::readFile(kept[1]), "r2").count(name) &&
            !namedOutputs(test::readFile(kept[2]), "r3").count(name))
            expected.insert(name);
    }
    ASSERT_GE(expected.size(), 3u) << "r1's manifest, a.pak's and the removed file's downloads at least";
    // A set makes the comparison independent of the order in which the report lists its files.
    auto listed = [](const PruneReport& report) {
        std::set<std::string> paths;
        for (const auto& f : report.files) paths.insert(f.path);
        return paths;
    };
    // With false as the last argument the files are only listed; the call with true further down
    // deletes them. Both must report the same set.
    PruneReport shown = pruneRelease(dir("out"), 2, false);
    EXPECT_EQ(listed(shown), expected);
    for (const auto& path : expected) EXPECT_TRUE(fs::exists(dir("out/" + path))) << "only shown: " << path;

    PruneReport removed = pruneRelease(dir("out"), 2, true);
    EXPECT_EQ(listed(removed), expected);
    for (const auto& path : expected) EXPECT_FALSE(fs::exists(dir("out/" + path))) << path;
    // The two releases within the limit must still be complete, patches included.
    EXPECT_EQ(brokenDownloads(dir("out"), r2), std::vector<std::string>{});
    EXPECT_EQ(brokenDownloads(dir("out"), r3), std::vector<std::string>{});
    // A file that no manifest ever named isn't the prune's to remove.
    EXPECT_EQ(served("notes.txt"), "the operator's own file");
    for (const auto& entry : fs::recursive_directory_iterator(dir("out/files"))) {
        if (entry.is_directory()) {
            // Folders named by a digest go along with their last file.
            EXPECT_FALSE(fs::is_empty(entry.path())) << entry.path();
        }
    }
    // A second prune with the same limit finds nothing, so the first one left no remainder.
    EXPECT_TRUE(pruneRelease(dir("out"), 2, true).files.empty());

    // Rolled back to r2, the live release is never pruned, even when no longer among the last K kept.
    fs::copy_file(kept[1], dir("out/patchmanifest.txt"), fs::copy_options::overwrite_existing);
    // The limit of one covers r3, the newest kept, while r2 is protected by being live. Both must
    // stay complete.
    pruneRelease(dir("out"), 1, true);
    EXPECT_EQ(brokenDownloads(dir("out"), r2), std::vector<std::string>{});
    EXPECT_EQ(brokenDownloads(dir("out"), r3), std::vector<std::string>{});
}

// Every file under a directory with its content.
std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    // A directory that doesn't exist counts as empty, because iterating over it would throw.
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Folders are recorded as well, so comparing two snapshots also catches an empty folder
        // that was added.
        files[fs::relative(entry.path(), dir).generic_string()] =
            entry.is_regular_file() ? test::readFile(entry.path().string()) : "<directory>";
    }
    return files;
}

// The signed release OUT_DIR holds, checked against its live manifest as a launcher with the key would.
SignedRelease signedRelease(const std::string& out, const ReleaseSigningKey& key) {
    // The check throws when it refuses, so a test calling this also proves that the signature fits
    // the manifest now in place.
    return checkSignedRelease(test::readFile(out + "/patchmanifest.txt.sig"),
                              test::readFile(out + "/patchmanifest.txt"), {key.publicKey()},
                              std::chrono::system_clock::now(), std::nullopt)
        .document;
}

// Each signed release of an OUT_DIR is numbered above the live one and vouches for the manifest written
// beside it; a key or number that would be refused is refused before anything is written.
TEST_F(ReleaseTest, SignedReleasesAreNumberedUpwardAndRefusedBeforeAnythingIsWritten) {
    const auto key = ReleaseSigningKey::generate();
    const std::string keyFile = root.write("keys/release key.pem", key.pem());
    const auto before = std::chrono::system_clock::now();
    put("new", "data/a.pak", "first");
    PublishSummary summary = publish({"--sign", keyFile});
    SignedRelease first = signedRelease(dir("out"), key);
    EXPECT_EQ(first.release, 1u);
    EXPECT_EQ(summary.signedRelease, 1u);
    EXPECT_EQ(summary.signedExpiry, first.expires);
    EXPECT_GE(first.expires, epochSeconds(before) + 90 * 86400);
    EXPECT_LE(first.expires, epochSeconds(std::chrono::system_clock::now()) + 90 * 86400);

    put("new", "data/a.pak", "second");
    publish({"--sign", keyFile, "--expires-in", "1", "--allow-whole-downloads"});
    SignedRelease second = signedRelease(dir("out"), key);
    EXPECT_EQ(second.release, 2u);
    EXPECT_LE(second.expires, epochSeconds(std::chrono::system_clock::now()) + 86400);

    // Refused before any work: the key files that cannot sign, and a number not above the live one.
    put("new", "data/a.pak", "third");
    const auto live = treeOf(dir("out"));
    const std::string publicFile = root.write(
        "keys/public.pem", "-----BEGIN PUBLIC KEY-----\n" + key.publicKey().text() + "\n-----END PUBLIC KEY-----\n");
    struct Refusal {
        std::vector<std::string> args;
        std::string why;
    } refusals[] = {
        {{"--sign", dir("keys/none.pem")}, "signing key " + dir("keys/none.pem") + ": no such file"},
        {{"--sign", publicFile}, "signing key " + publicFile + ": holds a public key"},
        {{"--sign", keyFile, "--release-number", "2"},
         "--release-number 2 is not above the live release's, 2 (launchers refuse a release older than one they have "
         "taken)"},
        {{"--sign", keyFile, "--release-number", "1"}, "--release-number 1 is not above the live release's, 2"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.why);
        try {
            publish(r.args);
            ADD_FAILURE() << "published";
        } catch (const PublishError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.why, 0), 0u) << e.what();
        }
        EXPECT_EQ(treeOf(dir("out")), live) << "OUT_DIR is as it was";
        try {
            publishRelease(parsePublishOptions({"--sign", r.args[1], dir("new"), dir("elsewhere")}), {});
        } catch (const PublishError&) {
        }
        EXPECT_FALSE(fs::exists(dir("elsewhere")) && r.args.size() == 2) << "a new OUT_DIR is not even made";
    }

    // A dry run says the number the release would get and writes nothing.
    EXPECT_EQ(publish({"--dry-run", "--sign", keyFile}).signedRelease, 3u);
    EXPECT_EQ(treeOf(dir("out")), live);
    publish({"--sign", keyFile, "--release-number", "10", "--allow-whole-downloads"});
    EXPECT_EQ(signedRelease(dir("out"), key).release, 10u);

    // Signing the live release anew (a new expiry, the next number) publishes nothing else; rolling back is
    // a kept manifest put live and signed anew, which launchers take as the newer release it then is.
    const std::string manifestBefore = served("patchmanifest.txt");
    SignSummary resigned = signLiveRelease(parsePublishOptions({"--sign", keyFile, "--expires-in", "30", dir("out")}));
    EXPECT_EQ(resigned.release, 11u);
    EXPECT_EQ(served("patchmanifest.txt"), manifestBefore);
    EXPECT_EQ(signedRelease(dir("out"), key).release, 11u);
    std::vector<KeptManifest> kept = keptManifests(dir("out"));
    ASSERT_EQ(kept.size(), 3u);
    fs::copy_file(kept[0].path, dir("out/patchmanifest.txt"), fs::copy_options::overwrite_existing);
    EXPECT_THROW(signedRelease(dir("out"), key), ReleaseRefusedError) << "the live signature is for another manifest";
    EXPECT_EQ(signLiveRelease(parsePublishOptions({"--sign", keyFile, dir("out")})).release, 12u);
    EXPECT_EQ(signedRelease(dir("out"), key).release, 12u);
    EXPECT_EQ(Json::parse(served("patchmanifest.txt"))["data/a.pak"]["hash"], sha1Hex("first"));

    // A live document that cannot be read gives no number to count from: the operator must give one.
    test::writeFile(dir("out/patchmanifest.txt.sig"), "damaged\n");
    try {
        publish({"--sign", keyFile});
        ADD_FAILURE() << "published";
    } catch (const PublishError& e) {
        EXPECT_NE(std::string(e.what()).find("patchmanifest.txt.sig cannot be read (line 1: not a signed release "
                                             "document): give --release-number"),
                  std::string::npos)
            << e.what();
    }
    publish({"--sign", keyFile, "--release-number", "20", "--allow-whole-downloads"});
    EXPECT_EQ(signedRelease(dir("out"), key).release, 20u);
}

// The manifest and its signed document switch as one: a full disk as the manifest is renamed into
// place, the publish's last step, leaves the previous pair live and says so. Only when putting the
// previous document back fails too is the live release broken, and the text says that and how to mend it.
TEST_F(ReleaseTest, ASignedPublishFailingAtItsLastStepLeavesThePreviousPairLive) {
    class FullAtTheLastStep : public FileSystem {
    public:
        explicit FullAtTheLastStep(int documentRenames) : documentRenames_(documentRenames) {}
        std::error_code renameEntry(const std::string& from, const std::string& to) const override {
            if (to.ends_with("/patchmanifest.txt") ||
                (to.ends_with("/patchmanifest.txt.sig") && documentRenames_-- == 0))
                return std::make_error_code(std::errc::no_space_on_device);
            return FileSystem::renameEntry(from, to);
        }

    private:
        mutable int documentRenames_;  // allowed before one fails
    };
    const auto key = ReleaseSigningKey::generate();
    const std::string keyFile = root.write("key.pem", key.pem());
    struct Case {
        const char* what;
        bool signedBefore;
        int documentRenames;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"the previous document put back", true, 2,
         "The previous patchmanifest.txt.sig was put back: the previous release is live as it was."},
        {"the first signed release's document removed", false, 2,
         "The new patchmanifest.txt.sig was removed: the previous release is live as it was."},
        {"putting the previous document back fails", true, 1,
         "The live release is broken: " + dir("out") + "/patchmanifest.txt.sig is the new release's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir("out"));
        put("new", "a.pak", "first");
        publish(c.signedBefore ? std::vector<std::string>{"--sign", keyFile} : std::vector<std::string>{});
        const std::string manifestBefore = served("patchmanifest.txt");
        const auto documentBefore = readIfPresent(dir("out/patchmanifest.txt.sig"));
        put("new", "a.pak", "second");
        std::string said;
        bool broken = false;
        {
            FullAtTheLastStep full(c.documentRenames);
            ScopedFileSystem scoped(full);
            try {
                publish({"--sign", keyFile, "--allow-whole-downloads"});
                ADD_FAILURE() << "published";
            } catch (const LiveReleaseBrokenError& e) {
                said = e.what();
                broken = true;
            } catch (const PublishError& e) {
                said = e.what();
            }
        }
        EXPECT_NE(said.find("cannot move "), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(served("patchmanifest.txt"), manifestBefore);
        if (c.documentRenames == 1) {
            const auto kept = partFiles(dir("out"));
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_NE(said.find("The previous document is " + kept[0]), std::string::npos) << said;
            EXPECT_EQ(readIfPresent(kept[0]), documentBefore);
            EXPECT_TRUE(broken);
            EXPECT_NE(said.find("sign the live manifest anew with --sign KEY_FILE OUT_DIR"), std::string::npos);
            EXPECT_THROW(signedRelease(dir("out"), key), ReleaseRefusedError);
            signLiveRelease(parsePublishOptions({"--sign", keyFile, dir("out")}));
            EXPECT_NO_THROW(signedRelease(dir("out"), key)) << "mended as the text says";
        } else {
            EXPECT_FALSE(broken);
            EXPECT_EQ(partFiles(dir("out")), std::vector<std::string>{});
            EXPECT_EQ(readIfPresent(dir("out/patchmanifest.txt.sig")), documentBefore);
            if (documentBefore) {
                EXPECT_EQ(signedRelease(dir("out"), key).release, 1u);
            }
        }
        publish({"--sign", keyFile, "--allow-whole-downloads"});
        EXPECT_EQ(manifest()["a.pak"]["hash"], sha1Hex("second")) << "the next publish goes through";
    }
}

// The check reads the signed release beside the manifest: verified with the keys given, else shown with
// what can be checked without them.
TEST_F(ReleaseTest, CheckVerifiesTheSignedReleaseWithTheKeysGiven) {
    // The second key signs nothing; it stands for a key that is valid but not the right one.
    const auto key = ReleaseSigningKey::generate(), stranger = ReleaseSigningKey::generate();
    const std::string keyFile = root.write("keys/release.pem", key.pem());
    auto publicFile = [&](const ReleaseSigningKey& k, const std::string& name) {
        return root.write("keys/" + name,
                          "-----BEGIN PUBLIC KEY-----\n" + k.publicKey().text() + "\n-----END PUBLIC KEY-----\n");
    };
    const std::string mine = publicFile(key, "mine.pem"), theirs = publicFile(stranger, "theirs.pem");
    put("new", "a.txt", "a");
    publish({});
    // Runs the check with the given key files, asserts whether it passes and returns its text for
    // the assertions on single lines.
    auto check = [&](std::vector<std::string> keys, bool passes) {
        PublishOptions options;
        options.checkTargets = {dir("out")};
        options.releaseKeyFiles = std::move(keys);
        std::ostringstream out;
        EXPECT_EQ(checkTargets(options, out), passes) << out.str();
        return out.str();
    };
    EXPECT_EQ(check({}, true).find("patchmanifest.txt.sig"), std::string::npos) << "an unsigned release is no problem";
    // Giving a key means that a signature is expected, so the same unsigned release now fails.
    EXPECT_NE(check({mine}, false).find("  patchmanifest.txt.sig: missing\n"), std::string::npos);

    publish({"--sign", keyFile});
    const std::string expires = utcText(signedRelease(dir("out"), key).expires);
    EXPECT_NE(
        check({theirs, mine}, true)
            .find("  patchmanifest.txt.sig: release 1, expires " + expires + ", signed with --release-key 2 of 2\n"),
        std::string::npos);
    EXPECT_NE(check({theirs}, false)
                  .find("  patchmanifest.txt.sig: Release refused by the signature check: the signature fits none of "
                        "the 1 release key(s)\n"),
              std::string::npos);
    // Without a key the release number and expiry are still shown and the check passes, but the
    // text says that the signature was not checked.
    EXPECT_NE(check({}, true).find("  patchmanifest.txt.sig: release 1, expires " + expires +
                                   "; its signature is not checked (give --release-key)\n"),
              std::string::npos);
    // A manifest changed after signing fails with or without the key.
    test::writeFile(dir("out/patchmanifest.txt"), served("patchmanifest.txt") + "\n");
    // The added newline leaves valid JSON with the same meaning but other bytes. The signed digest
    // covers the bytes, so this is found even without a key.
    EXPECT_NE(check({}, false).find("  patchmanifest.txt.sig: signs another manifest"), std::string::npos);
    EXPECT_NE(check({mine}, false).find("  patchmanifest.txt.sig: Release refused by the manifest digest check"),
              std::string::npos);
    PublishOptions badKey;
    badKey.checkTargets = {dir("out")};
    badKey.releaseKeyFiles = {keyFile};
    std::ostringstream ignored;
    // A bad key file is a mistake in the call and not a finding about the target, so it is thrown
    // rather than returned as a failed check.
    EXPECT_THROW(checkTargets(badKey, ignored), PublishError) << "a private key is no key to check with";
}

// What the launcher would refuse, or what would leave NEW_DIR, fails the run; an earlier manifest in
// OUT_DIR stays as it was, so the mirror keeps serving the release it had.
TEST_F(ReleaseTest, RefusedTreesFailAndLeaveTheEarlierManifest) {
    put("new", "ok.txt", "fine");
    publish({});
    const std::string earlier = served("patchmanifest.txt");
    put("outside", "secret", "s");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> args;
        std::string named = {};  // in the refusal
        // Options with which the same tree is published: the name is refused only for some platforms.
        std::optional<std::vector<std::string>> publishedWith = std::nullopt;
    };
    const std::vector<std::string> linuxOnly = {"--only", "linux"}, notMac = {"--only", "win32,win64,linux"},
                                   unixOnly = {"--only", "linux,darwin"};
    const std::vector<Case> cases = {
        {"link out of NEW_DIR", [&] { fs::create_symlink(dir("outside/secret"), dir("new/leak")); }, {}},
        {"link to nothing", [&] { fs::create_symlink(dir("new/missing"), dir("new/dangling")); }, {}},
        {"link to a directory", [&] { fs::create_directory_symlink(dir("new"), dir("new/loop")); }, {}},
        {"fifo", [&] { ::mkfifo(dir("new/pipe").c_str(), 0600); }, {}},
        {"not UTF-8", [&] { put("new", "caf\xe9.txt", "x"); }, {}},
        {"\"..\" to Windows", [&] { put("new", "..\\evil.dll", "x"); }, {}, "..\\evil.dll", unixOnly},
        {"drive to Windows", [&] { put("new", "C:evil.dll", "x"); }, {}, "C:evil.dll", unixOnly},
        {"rule naming no file", [] {}, {"--only-for", "nothere=linux"}},
        {"own name of the manifest",
         [&] { put("new", "patchmanifest.txt", "x"); },
         {"--own-name", "patchmanifest.txt"}},
        {"missing --from", [] {}, {"--from", "/nonexistent-pkv-dir"}},
        // An older tree is held to NEW_DIR's rule: its links stay inside it.
        {"link out of an older tree",
         [&] {
             fs::remove_all(dir("old"));
             fs::create_directories(dir("old"));
             fs::create_symlink(dir("outside/secret"), dir("old/ok.txt"));
         },
         {"--from", dir("old")},
         "old/ok.txt: a link leading out of OLD_DIR (to " + dir("outside/secret") + ")"},
        {"folder link out of an older tree",
         [&] {
             fs::remove_all(dir("old"));
             fs::create_directories(dir("old"));
             put("new", "maps/secret", "m");
             fs::create_directory_symlink(dir("outside"), dir("old/maps"));
         },
         {"--from", dir("old")},
         "old/maps/secret: a link leading out of OLD_DIR"},
        // What Windows cannot hold: refused where a file is published for Windows, fine elsewhere.
        {"device name", [&] { put("new", "CON", "x"); }, {}, "CON: Windows", unixOnly},
        {"device name with an extension in a folder",
         [&] { put("new", "logs/nul.txt", "x"); },
         {},
         "nul.txt",
         unixOnly},
        {"device name under a platform rule",
         [&] { put("new", "bin/com1.dll", "x"); },
         {"--only-for", "bin=win64"},
         "com1.dll",
         std::vector<std::string>{"--only-for", "bin=linux"}},
        {"colon", [&] { put("new", "maps/a:b.txt", "x"); }, {}, "maps/a:b.txt", unixOnly},
        {"question mark", [&] { put("new", "q?.txt", "x"); }, {}, "q?.txt", unixOnly},
        {"backslash", [&] { put("new", "back\\slash.txt", "x"); }, {}, "back\\slash.txt", unixOnly},
        {"control character", [&] { put("new", "tab\there.txt", "x"); }, {}, "tab\there.txt", unixOnly},
        {"trailing dot", [&] { put("new", "dot.", "x"); }, {}, "dot.", unixOnly},
        {"trailing space in a folder", [&] { put("new", "space /x.txt", "x"); }, {}, "space /x.txt", unixOnly},
        // Names Windows and macOS take for one.
        {"letter case",
         [&] {
             put("new", "Readme.txt", "1");
             put("new", "readme.txt", "2");
         },
         {},
         "Readme.txt and readme.txt: one file on Windows",
         linuxOnly},
        {"letter case of Cyrillic on macOS",
         [&] {
             put("new", "Data/\xd0\xa0\xd1\x83\xd1\x81.txt", "1");  // Рус.txt
             put("new", "Data/\xd1\x80\xd1\x83\xd1\x81.txt", "2");  // рус.txt
         },
         {"--only", "darwin"},
         "one file on macOS",
         linuxOnly},
        {"Unicode composition on macOS",
         [&] {
             put("new", "caf\xc3\xa9.txt", "composed");
             put("new", "cafe\xcc\x81.txt", "decomposed");
         },
         unixOnly, "one file on macOS", notMac},
        {"a file and a folder",
         [&] {
             put("new", "DATA", "a file");
             put("new", "data/x.pak", "in a folder");
         },
         {},
         "DATA and the folder data/: one name on Windows",
         linuxOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        try {
            publish(c.args);
            ADD_FAILURE() << "published";
        } catch (const PublishError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        EXPECT_EQ(served("patchmanifest.txt"), earlier);
        if (c.publishedWith) {
            std::vector<std::string> args = *c.publishedWith;
            args.insert(args.end(), {dir("new"), dir("elsewhere")});
            EXPECT_NO_THROW(publishRelease(parsePublishOptions(args), {}));
            fs::remove_all(dir("elsewhere"));
        }
        fs::remove_all(dir("new"));
        put("new", "ok.txt", "fine");
    }
    // A link inside an older tree is that tree's file.
    fs::remove_all(dir("old"));
    put("old", "inside.txt", "fine");
    fs::create_symlink("inside.txt", dir("old/ok.txt"));
    EXPECT_EQ(publish({"--dry-run", "--from", dir("old")}).players.at(0).upToDate, 1u);
    // A link to a file inside NEW_DIR publishes that file's content under the link's name.
    fs::create_symlink("ok.txt", dir("new/alias.txt"));
    publish({});
    EXPECT_EQ(manifest()["alias.txt"]["hash"], sha1Hex("fine"));
    // OUT_DIR inside NEW_DIR would publish itself next time; refused before it is made.
    EXPECT_THROW(publishRelease(parsePublishOptions({dir("new"), dir("new/out/sub")}), {}), PublishError);
    EXPECT_FALSE(fs::exists(dir("new/out")));
}

// An OUT_DIR holding what looks like another game's release is published over only when the operator
// says so; older trees that can give no patch are warned of.
TEST_F(ReleaseTest, AnotherGamesReleaseIsReplacedOnlyWhenToldAndUselessOlderTreesAreWarnedOf) {
    for (const char* name : {"readme.txt", "engine.exe", "data/1.pak", "data/2.pak", "data/3.pak"})
        put("other game", name, name);
    // The five files become the live release in "out" before the game under test publishes there.
    publishRelease(parsePublishOptions({dir("other game"), dir("out")}), {});
    const std::string theirs = served("patchmanifest.txt");
    put("new", "readme.txt", "ours");
    put("new", "game.bin", "ours");
    try {
        publish({});
        ADD_FAILURE() << "published over another game's release";
    } catch (const PublishError& e) {
        // The new tree shares one name, readme.txt, with the five of the live release, which is
        // too few to count as the same game.
        EXPECT_NE(std::string(e.what()).find("holds a release of 5 file(s), of which NEW_DIR " + dir("new") +
                                             " has 1: is it another game's? Give --replace"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(served("patchmanifest.txt"), theirs);
    publish({"--replace"});
    EXPECT_EQ(manifest()["game.bin"]["hash"], sha1Hex("ours"));
    // The replaced manifest is still among the kept ones, and sorting by name puts it first.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir("out/manifests"))) kept.push_back(entry.path());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(test::readFile(kept[0].string()), theirs) << "kept for rolling back";

    // A next release that keeps half of the names is this game's.
    fs::remove(dir("new/game.bin"));
    // The live release has two names, readme.txt and game.bin, and the new tree still has the
    // first. One in two is enough to go on without --replace.
    put("new", "game2.bin", "ours");
    EXPECT_NO_THROW(publish({}));

    put("unrelated", "something else.txt", "x");
    std::vector<std::string> notices;
    // Three older trees that each fail to give a patch for a different reason: one is OUT_DIR
    // itself, one shares no name, and one shares a name whose patch doesn't pay.
    auto summary = publishRelease(parsePublishOptions({"--from", dir("out"), "--from", dir("unrelated"), "--from",
                                                       dir("other game"), dir("new"), dir("out")}),
                                  {}, [&](const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(summary.patches, 0u) << "the other game's readme.txt gives one, larger than the download";
    ASSERT_EQ(notices.size(), 3u);
    // The warnings about older trees follow the order of the --from options, and the summary of
    // dropped patches comes last.
    EXPECT_EQ(notices[0], "warning: --from " + dir("out") +
                              " is OUT_DIR, which holds the downloads of releases, not a version of the game; no "
                              "patch comes from it");
    EXPECT_EQ(notices[1], "warning: --from " + dir("unrelated") + " has no file under any name that NEW_DIR " +
                              dir("new") + " has, so no patch comes from it (is it an older version of this game?)");
    EXPECT_TRUE(notices[2].starts_with("1 patch(es) not published: none is smaller")) << notices[2];
}

// The check holds each entry to what the launchers of its platforms take, as a publish does: a name
// Windows launchers refuse or Windows cannot hold fails for an entry published for Windows only, names
// Windows or macOS take for one fail where both are published for it, and elsewhere they pass.
TEST_F(ReleaseTest, CheckRefusesPerEntryWhatTheLaunchersOfItsPlatformsRefuse) {
    put("new", "a.txt", "a");
    publish({});
    const Json published = manifest();
    const Json& entry = published["a.txt"];
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<std::string>>> entries;  // names and their platforms
        std::string refusedAs;                                                  // empty: taken
    };
    const std::vector<std::string> win = {"win32", "win64"}, mac = {"darwin"}, linux = {"linux"};
    const std::string composed = "caf\xc3\xa9.txt", decomposed = "cafe\xcc\x81.txt";
    const std::vector<Case> cases = {
        {"backslash \"..\" on Windows",
         {{"..\\..\\evil.dll", {"win64"}}},
         "the launcher would refuse this name: it has a \"..\" segment"},
        {"backslash \"..\" elsewhere", {{"..\\..\\evil.dll", linux}}, ""},
        {"a drive on Windows", {{"C:evil.dll", {"win32"}}}, "C:evil.dll: the launcher would refuse this name: it"},
        {"a drive elsewhere", {{"C:evil.dll", mac}}, ""},
        {"absolute everywhere", {{"/etc/evil", linux}}, "the launcher would refuse this name: it is absolute"},
        {"a device name",
         {{"con.txt", win}},
         "Windows, which it is published for, cannot hold this name: \"con.txt\" is a device name"},
        {"a device name elsewhere", {{"con.txt", mac}}, ""},
        {"a trailing dot", {{"maps/dot.", win}}, "\"dot.\" ends in \".\""},
        {"a trailing space", {{"space /x.txt", {"win64"}}}, "\"space \" ends in \" \""},
        {"letter case on Windows", {{"a.txt", win}, {"A.TXT", {"win64"}}}, "a.txt and A.TXT: one file on Windows"},
        {"letter case on Linux", {{"a.txt", linux}, {"A.TXT", linux}}, ""},
        {"letter case on macOS", {{"a.txt", mac}, {"A.TXT", mac}}, "a.txt and A.TXT: one file on macOS"},
        {"a file and a folder", {{"DATA", win}, {"data/x", win}}, "DATA and the folder data/: one name on Windows"},
        {"composition on macOS", {{composed, mac}, {decomposed, mac}}, "one file on macOS"},
        {"composition on Windows", {{composed, win}, {decomposed, win}}, ""},
        {"letter case, one of them not for Windows", {{"a.txt", linux}, {"A.TXT", win}}, ""},
        // The launcher's own files, which a publish leaves out, are refused for every platform.
        {"the launcher's own file", {{".Users", linux}}, ".Users: the launcher would refuse this name: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json m = Json::object();
        for (const auto& [name, platforms] : c.entries) {
            m[name] = entry;
            m[name]["only"] = platforms;
        }
        auto tree = directoryTree(dir("out"));
        CheckReport report = checkTree(*tree, m.dump());
        if (c.refusedAs.empty()) {
            EXPECT_EQ(report.problems, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(report.problems.size(), 1u) << ::testing::PrintToString(report.problems);
        EXPECT_NE(report.problems[0].find(c.refusedAs), std::string::npos) << report.problems[0];
        // And a publish of such a tree says the same.
        if (c.entries.size() == 1 && c.entries[0].first.find("..") == std::string::npos &&
            c.entries[0].first[0] != '/' && c.entries[0].first[0] != '.') {
            fs::remove_all(dir("named"));
            put("named", c.entries[0].first, "x");
            std::string only;
            for (const auto& p : c.entries[0].second) only += (only.empty() ? "" : ",") + p;
            try {
                publishRelease(parsePublishOptions({"--only", only, dir("named"), dir("elsewhere")}), {});
                ADD_FAILURE() << "published";
            } catch (const PublishError& e) {
                EXPECT_NE(std::string(e.what()).find(report.problems[0]), std::string::npos) << e.what();
            }
        }
    }
}

// A manifest in UTF-16, which launchers read as they read UTF-8, is the same manifest to the prune and
// to the next publish.
TEST_F(ReleaseTest, AUtf16ManifestIsReadByThePruneAndThePublishAsTheLauncherReadsIt) {
    std::mt19937 rng(31);
    const std::string pak = test::structuredBytes(rng, 60000);
    put("r1", "a.pak", pak);
    put("r1", "b.txt", "b");
    put("r2", "a.pak", test::editedCopy(rng, pak, 4));
    put("r2", "b.txt", "b");
    publishRelease(parsePublishOptions({dir("r1"), dir("out")}), {});
    const std::string utf8 = served("patchmanifest.txt");
    const std::string download = manifest()["a.pak"]["dl"];
    std::string utf16 = "\xff\xfe";  // little-endian, with its byte-order mark
    for (char c : utf8) utf16 += std::string{c, '\0'};
    test::writeFile(dir("out/patchmanifest.txt"), utf16);

    PruneReport pruned = pruneRelease(dir("out"), 1, false, {});
    EXPECT_EQ(pruned.files.size(), 0u) << "the live release names every file";
    auto tree = directoryTree(dir("out"));
    EXPECT_EQ(checkTree(*tree, utf16).problems, std::vector<std::string>{});

    std::vector<std::string> notices;
    publishRelease(parsePublishOptions({"--from", dir("r1"), dir("r2"), dir("out")}), {},
                   [&](const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(notices, std::vector<std::string>{}) << "r1's players get their patch";
    EXPECT_EQ(manifest()["a.pak"]["patches"].size(), 1u);
    pruned = pruneRelease(dir("out"), 1, true, {});
    std::set<std::string> removed;
    for (const auto& f : pruned.files) removed.insert(f.path);
    EXPECT_TRUE(removed.count(download)) << "r1's download, which the UTF-16 manifest named";
    EXPECT_EQ(brokenDownloads(dir("out"), manifest()), std::vector<std::string>{});
}

// Releases made of large random files, slow enough to compress that a test can act between outputs
// (--jobs 1 makes them one at a time, the largest first).
// --check of OUT_DIR: a whole release passes, with each patch applied where its old version's download
// is still in OUT_DIR; every missing, truncated or wrong file is named, all in one run.
TEST_F(ReleaseTest, CheckFindsEveryMissingTruncatedAndWrongFileOfATree) {
    std::mt19937 rng(21);
    std::string a0 = test::structuredBytes(rng, 60000), b0 = test::structuredBytes(rng, 30000);
    put("v0", "a.bin", a0);
    put("v0", "b.bin", b0);
    put("v0", "c.txt", "c zero");
    put("stray", "a.bin", test::editedCopy(rng, a0, 4));  // a version never published: its download is not at hand
    put("new", "a.bin", test::editedCopy(rng, a0, 4));
    put("new", "b.bin", test::editedCopy(rng, b0, 4));
    put("new", "c.txt", "c one");
    put("new", "d.txt", "own name");
    auto published = [&](std::vector<std::string> args) {
        args.push_back(dir("out"));
        publishRelease(parsePublishOptions(args), {});
    };
    published({dir("v0")});
    published({"--from", dir("v0"), "--from", dir("stray"), "--own-name", "d.txt", dir("new")});
    Json m = manifest();
    auto check = [&](const std::string& target) {
        std::ostringstream out;
        PublishOptions options;
        options.checkTargets = {target};
        bool good = checkTargets(options, out);
        return std::pair{good, out.str()};
    };
    auto [good, shown] = check(dir("out"));
    EXPECT_TRUE(good) << shown;
    EXPECT_EQ(shown, dir("out") +
                         ": all 4 download(s) and 3 patch(es) present and correct; 2 patch(es) applied to their "
                         "old version, 1 checked by their digests alone (old version not at hand).\n");

    auto patchOf = [&](const std::string& name, const std::string& old) {
        return m[name]["patches"][sha1Hex(old)]["filename"].get<std::string>();
    };
    const std::string aPatch = patchOf("a.bin", a0), bPatch = patchOf("b.bin", b0);
    const std::string dlB = m["b.bin"]["dl"], dlC = m["c.txt"]["dl"], dlD = m["d.txt"]["dl"];
    // The sizes that spare the launcher its HEAD requests (the check above compared them with the tree).
    EXPECT_EQ(m["c.txt"]["size"], 5);
    EXPECT_EQ(m["c.txt"]["compSize"], served(dlC).size());
    EXPECT_EQ(m["b.bin"]["patches"][sha1Hex(b0)]["compPatchSize"], served(bPatch).size());
    EXPECT_TRUE(m["b.bin"]["patches"][sha1Hex(b0)]["patchSize"].is_number_unsigned());
    fs::remove(dir("out/" + dlB));                                        // missing
    test::writeFile(dir("out/" + aPatch), served(aPatch).substr(0, 40));  // truncated
    test::writeFile(dir("out/" + dlC), served(m["a.bin"]["dl"]));         // another file's download
    test::writeFile(dir("out/" + dlD), served(dlD) + "trailing bytes");   // same content, other bytes
    test::writeFile(dir("out/" + bPatch), "<html>404</html>");            // an error page saved as the file
    std::tie(good, shown) = check(dir("out"));
    EXPECT_FALSE(good);
    const std::vector<std::string> expected = {
        "a.bin: patch from " + sha1Hex(a0) + " " + aPatch + ": truncated: its bzip2 stream ends early",
        "b.bin: download " + dlB + ": missing",
        "b.bin: patch from " + sha1Hex(b0) + " " + bPatch + ": not a bzip2 stream (wrong file)",
        "c.txt: download " + dlC + ": decompresses to more than the manifest's 5 bytes (wrong file)",
        "d.txt: download " + dlD + ": has SHA-1 " + sha1Hex(served(dlD)) + ", not the compHash " +
            m["d.txt"]["compHash"].get<std::string>(),
    };
    std::string listed = dir("out") + ": 5 problem(s) in 4 download(s) and 3 patch(es):\n";
    for (const auto& line : expected) listed += "  " + line + "\n";
    EXPECT_EQ(shown, listed);

    // A patch with the digests its record states that does not make the file from the old version.
    test::writeFile(dir("out/" + aPatch), served(patchOf("a.bin", test::readFile(dir("stray/a.bin")))));
    Json edited = m;
    edited["a.bin"]["patches"][sha1Hex(a0)] = m["a.bin"]["patches"][sha1Hex(test::readFile(dir("stray/a.bin")))];
    edited["a.bin"]["patches"][sha1Hex(a0)]["filename"] = aPatch;
    test::writeFile(dir("out/patchmanifest.txt"), edited.dump());
    std::tie(good, shown) = check(dir("out"));
    EXPECT_FALSE(good);
    EXPECT_NE(shown.find("a.bin: patch from " + sha1Hex(a0) + " " + aPatch + ": applied to the old version makes"),
              std::string::npos)
        << shown;
    // A key that is no digest would name a path outside files/: refused, never read.
    edited["b.bin"]["patches"]["../../../etc"] = edited["b.bin"]["patches"][sha1Hex(b0)];
    test::writeFile(dir("out/patchmanifest.txt"), edited.dump());
    std::tie(good, shown) = check(dir("out"));
    EXPECT_NE(shown.find("  b.bin: patch from ../../../etc is keyed by no SHA-1 digest\n"), std::string::npos) << shown;

    // A decompression bomb served as a patch is stopped at the manifest's size or, without it, at what a
    // patch of its compressed size can hold: the check holds little of it.
    ASSERT_EQ(test::runCommand("head -c 256M /dev/zero | bzip2 -9 > '" + dir("out/" + bPatch) + "'"), 0);
    for (bool withSize : {true, false}) {
        Json bombed = m;
        if (!withSize) bombed["b.bin"]["patches"][sha1Hex(b0)].erase("patchSize");
        struct rusage before {
        }, after{};
        ::getrusage(RUSAGE_SELF, &before);
        auto tree = directoryTree(dir("out"));
        CheckReport report = checkTree(*tree, bombed.dump());
        ::getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak memory grew by more than 32 MiB (in KiB)";
        const std::string expectedProblem =
            "b.bin: patch from " + sha1Hex(b0) + " " + bPatch + ": decompresses to more than " +
            (withSize ? "the manifest's " + std::to_string(m["b.bin"]["patches"][sha1Hex(b0)]["patchSize"].get<int>()) +
                            " bytes (wrong file)"
                      : "a patch of " + std::to_string(fs::file_size(dir("out/" + bPatch))) +
                            " bytes can hold (a decompression bomb)");
        EXPECT_NE(std::find(report.problems.begin(), report.problems.end(), expectedProblem), report.problems.end())
            << expectedProblem;
    }

    fs::remove(dir("out/patchmanifest.txt"));
    std::tie(good, shown) = check(dir("out"));
    EXPECT_FALSE(good);
    EXPECT_EQ(shown, dir("out") + ": 1 problem(s) in 0 download(s) and 0 patch(es):\n  patchmanifest.txt: missing\n");
}

// A dry run makes and measures everything and writes nothing, neither in a new OUT_DIR nor in one with a
// live release; it lists what the players of each older version download, with the sizes the real
// publish then serves.
TEST_F(ReleaseTest, DryRunListsWhatThePlayersOfEachVersionDownloadAndWritesNothing) {
    std::mt19937 rng(23);
    // The icon is random so that it can't be compressed or patched to advantage, whereas the world
    // file is structured and edited, so that patches to it pay.
    std::string world = test::structuredBytes(rng, 80000), icon = test::randomBytes(rng, 700);
    put("v0", "data/world.pak", world);
    put("v0", "icon.png", icon);
    put("v1", "data/world.pak", test::editedCopy(rng, world, 5));
    put("v1", "icon.png", icon);
    put("new", "data/world.pak", test::editedCopy(rng, world, 5));
    put("new", "icon.png", test::randomBytes(rng, 700));  // no patch pays: the whole file
    put("new", "added.txt", "new in this version");
    // Called twice, once before OUT_DIR exists and once over a live release.
    auto dryRun = [&] {
        return publishRelease(
            parsePublishOptions({"--dry-run", "--from", dir("v0"), "--from", dir("v1"), dir("new"), dir("out")}), {});
    };
    PublishSummary summary = dryRun();
    EXPECT_FALSE(fs::exists(dir("out")));
    ASSERT_EQ(summary.players.size(), 2u);

    // The real publish gets the same arguments, so its files show the sizes that the dry run
    // should have foretold.
    publishRelease(parsePublishOptions({"--from", dir("v0"), "--from", dir("v1"), dir("new"), dir("out")}), {});
    Json m = manifest();
    auto sizeOf = [&](const std::string& path) {
        return static_cast<std::uint64_t>(fs::file_size(dir("out/" + path)));
    };
    // The size of the compressed patch as served, found by the digest of that version's own world
    // file.
    auto patchSize = [&](const std::string& from) {
        return sizeOf(
            m["data/world.pak"]["patches"][sha1Hex(test::readFile(dir(from + "/data/world.pak")))]["filename"]);
    };
    // The summary has one entry per --from, in the order given.
    for (std::size_t v = 0; v < 2; ++v) {
        const VersionDownloads& players = summary.players[v];
        const std::string from = v == 0 ? "v0" : "v1";
        SCOPED_TRACE(from);
        EXPECT_EQ(players.fromDir, dir(from));
        // Nothing is current in either version: the world file and the icon changed, and added.txt
        // is new.
        EXPECT_EQ(players.upToDate, 0u);
        ASSERT_EQ(players.downloads.size(), 3u);
        // Name, whether it is a patch, and size. Only the world file comes as a patch; the other
        // two are whole files.
        std::vector<std::tuple<std::string, bool, std::uint64_t>> got,
            expected = {
                {"added.txt", false, sizeOf(m["added.txt"]["dl"])},
                {"data/world.pak", true, patchSize(from)},
                {"icon.png", false, sizeOf(m["icon.png"]["dl"])},
            };
        std::uint64_t total = 0;
        for (const auto& d : players.downloads) {
            got.emplace_back(d.name, d.patch, d.bytes);
            total += d.bytes;
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(players.bytes, total);
    }

    // Over a live release: nothing in OUT_DIR changes, the kept manifests included.
    std::map<std::string, std::string> before;
    // Reads every file into memory, so a changed byte is found and not just a changed size or
    // name.
    for (const auto& e : fs::recursive_directory_iterator(dir("out")))
        if (e.is_regular_file()) before[e.path().string()] = test::readFile(e.path().string());
    put("new", "added.txt", "changed again");
    summary = dryRun();
    // The new content gives the dry run something to report, so the unchanged OUT_DIR can't be put
    // down to there being nothing to do.
    EXPECT_EQ(summary.players[1].downloads[0].name, "added.txt");
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(dir("out")))
        if (e.is_regular_file()) after[e.path().string()] = test::readFile(e.path().string());
    EXPECT_TRUE(after == before);
}

class PublishProcessTest : public ReleaseTest {
protected:
    void layRelease(const std::string& tree, unsigned seed) {
        std::mt19937 rng(seed);
        put(tree, "readme.txt", test::randomBytes(rng, 2 << 20));
        put(tree, "data/a.pak", test::randomBytes(rng, 3 << 19));
        put(tree, "data/b.pak", test::randomBytes(rng, 3 << 19));
    }
    std::vector<std::string> args(const std::string& tree) const {
        return {"--jobs", "1", "--own-name", "readme.txt", "--allow-whole-downloads", dir(tree), dir("out")};
    }
};

// A publish killed after its first output leaves the live release whole: the next release's content
// went under new names, never under one the live manifest uses.
TEST_F(PublishProcessTest, AKilledPublishLeavesTheLiveReleaseWholeAndTheNextOneItsLeftovers) {
    layRelease("v1", 1);
    layRelease("v2", 2);
    test::PublishProcess first(args("v1"));
    ASSERT_EQ(first.wait(), 0) << first.error();
    const std::string live = served("patchmanifest.txt");

    test::PublishProcess killed(args("v2"));
    ASSERT_TRUE(killed.waitForOutput("[1/3] ", 60)) << killed.output() << killed.error();
    // Killed while it writes its second output.
    for (int i = 0; i < 60000 && partFiles(dir("out")).empty(); ++i) std::this_thread::sleep_for(1ms);
    killed.kill();
    ASSERT_EQ(killed.wait(), -SIGKILL) << "the publish ended before it could be killed";
    EXPECT_EQ(served("patchmanifest.txt"), live);
    EXPECT_EQ(brokenDownloads(dir("out"), Json::parse(live)), std::vector<std::string>{});
    ASSERT_EQ(partFiles(dir("out")).size(), 1u) << "the output being written when it was killed";

    // The next publish removes what the killed one left, and says so.
    std::vector<std::string> notices;
    publishRelease(parsePublishOptions(args("v2")), {}, [&](const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(partFiles(dir("out")), std::vector<std::string>{});
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[1].find("removed 1 unfinished file(s)"), std::string::npos) << notices[1];
    EXPECT_EQ(brokenDownloads(dir("out"), manifest()), std::vector<std::string>{});
}

// A publish started while another runs into the same OUT_DIR waits for it and says so; it then reads
// the live manifest again: the release that went live meanwhile is named, and its players, whom this
// publish gives no patch, stop it. Given that release's tree, the one started last is the one left live.
TEST_F(PublishProcessTest, APublishStartedDuringAnotherWaitsForItAndNamesWhatWentLiveMeanwhile) {
    layRelease("v1", 1);
    put("v2", "readme.txt", "the second release");
    put("v2", "data/a.pak", "a");
    put("v2", "data/b.pak", "b");
    test::PublishProcess slow(args("v1"));
    ASSERT_TRUE(slow.waitForOutput("[1/3] ", 60)) << slow.output() << slow.error();
    test::PublishProcess quick({"--jobs", "1", "--own-name", "readme.txt", dir("v2"), dir("out")});
    EXPECT_TRUE(
        quick.waitForError("pellwick-publish: waiting for another publish into " + dir("out") + " to finish...", 60))
        << quick.error();
    EXPECT_EQ(slow.wait(), 0) << slow.error();
    const std::string v1 = served("patchmanifest.txt");
    EXPECT_EQ(quick.wait(), 1) << quick.error();
    EXPECT_NE(quick.error().find("the live release changed while this publish waited: release 1 is live now"),
              std::string::npos)
        << quick.error();
    EXPECT_NE(quick.error().find("players of the live release 1 have no patch: 3 files, 0.0 MB whole"),
              std::string::npos)
        << quick.error();
    EXPECT_EQ(served("patchmanifest.txt"), v1);

    publishRelease(parsePublishOptions({"--from", dir("v1"), "--own-name", "readme.txt", dir("v2"), dir("out")}), {});
    EXPECT_EQ(manifest()["readme.txt"]["hash"], sha1Hex("the second release"));
    EXPECT_EQ(brokenDownloads(dir("out"), manifest()), std::vector<std::string>{});
}

TEST(PublishCommand, HelpVersionUsageAndFailureExitCodes) {
    test::TempDir t;
    const std::string exe = PKV_PUBLISH_EXE;
    auto run = [&](const std::string& args) {
        return test::runCommand(exe + " " + args + " >" + t.file("out") + " 2>" + t.file("err"));
    };
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(test::readFile(t.file("out")).find("Usage: pellwick-publish"), std::string::npos);
    EXPECT_EQ(run("--version"), 0);
    EXPECT_EQ(test::readFile(t.file("out")), "pellwick-publish 1.5.9\n");
    EXPECT_EQ(run("--frobnicate a b"), 2);
    EXPECT_NE(test::readFile(t.file("err")).find("unknown option --frobnicate"), std::string::npos);
    EXPECT_EQ(run("--max-memory 4X a b"), 2);
    EXPECT_NE(test::readFile(t.file("err")).find("--max-memory needs a size of at least 1M"), std::string::npos);
    EXPECT_NE(test::readFile(t.file("err")).find("Usage: pellwick-publish"), std::string::npos);
    EXPECT_EQ(run(t.file("nothing-here") + " " + t.file("out-dir")), 1);
    EXPECT_NE(test::readFile(t.file("err")).find("not a directory"), std::string::npos);
    test::writeFile(t.write("game/a b.txt", "x"), "x");
    EXPECT_EQ(run("'" + t.file("game") + "' '" + t.file("release") + "'"), 0);
    EXPECT_NE(test::readFile(t.file("out")).find("[1/1] files/"), std::string::npos)
        << "one line per output off a terminal";
    EXPECT_TRUE(fs::exists(t.file("release/patchmanifest.txt")));

    test::writeFile(t.file("game/a b.txt"), "y");
    EXPECT_EQ(run("--allow-whole-downloads '" + t.file("game") + "' '" + t.file("release") + "'"), 0);
    EXPECT_EQ(run("--prune 1 '" + t.file("release") + "'"), 0);
    std::string shown = test::readFile(t.file("out"));
    EXPECT_NE(shown.find("Would remove 2 file(s)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("give --yes to remove them"), std::string::npos) << shown;
    EXPECT_EQ(run("--prune 1 --yes '" + t.file("release") + "'"), 0);
    EXPECT_NE(test::readFile(t.file("out")).find("Removed 2 file(s)"), std::string::npos);
    EXPECT_EQ(run("--prune 1 '" + t.file("release") + "'"), 0);
    EXPECT_NE(test::readFile(t.file("out")).find("Nothing to remove"), std::string::npos);
    EXPECT_EQ(run("--prune 1 " + t.file("no-release")), 1);
    EXPECT_EQ(run("--check '" + t.file("release") + "'"), 0);
    EXPECT_NE(test::readFile(t.file("out")).find("all 1 download(s) and 0 patch(es) present and correct"),
              std::string::npos);
    EXPECT_EQ(run("--check " + t.file("no-release")), 1);
    EXPECT_NE(test::readFile(t.file("out")).find("patchmanifest.txt: missing"), std::string::npos);
    test::writeFile(t.file("game/a b.txt"), "z");
    EXPECT_EQ(run("--dry-run --from '" + t.file("game") + "' '" + t.file("game") + "' '" + t.file("release") + "'"), 0);
    EXPECT_NE(test::readFile(t.file("out"))
                  .find("download 0 file(s), 0 bytes: 0 patch(es), 0 whole file(s); 1 file(s) "
                        "are up to date.\nNothing was written: a dry run.\n"),
              std::string::npos)
        << test::readFile(t.file("out"));
}

// The key files an operator may give --sign, made as the README says, each refused with its reason before
// OUT_DIR is made; a good one signs, and signs the live release anew.
// What a release drops stays on players' disks: the publish and its dry run say how much, with the first
// few names, and every name with --verbose. Progress off a terminal is plain lines by phase, with bytes.
TEST(PublishCommand, TheFilesAReleaseDropsAreListedAndProgressIsShownByPhaseAndBytes) {
    test::TempDir t;
    auto run = [&](const std::string& args) {
        return test::runCommand(std::string(PKV_PUBLISH_EXE) + " " + args + " >" + t.file("out") + " 2>" +
                                t.file("err"));
    };
    for (int i = 0; i < 14; ++i) {
        const std::string name = "maps/m" + std::to_string(i) + ".map";
        test::writeFile(t.write("v1/" + name, std::string(1000u + static_cast<unsigned>(i), 'm')),
                        std::string(1000u + static_cast<unsigned>(i), 'm'));
        if (i < 7) test::writeFile(t.write("v2/" + name, "kept"), "kept " + std::to_string(i));
    }
    ASSERT_EQ(run("'" + t.file("v1") + "' '" + t.file("out dir") + "'"), 0) << test::readFile(t.file("err"));
    const std::string firstRun = test::readFile(t.file("out"));
    EXPECT_NE(firstRun.find("hashing: 14 item(s), 0.0 MB\n"), std::string::npos) << firstRun;
    EXPECT_NE(firstRun.find("compressing and diffing: 14 item(s), 0.0 MB\n"), std::string::npos) << firstRun;
    EXPECT_NE(firstRun.find("[14/14] files/"), std::string::npos) << firstRun;
    EXPECT_NE(firstRun.find("(100%, 0.0 MB of 0.0 MB)\n"), std::string::npos) << firstRun;
    EXPECT_EQ(firstRun.find("drops"), std::string::npos);

    const std::string dropped =
        "This release drops 7 file(s) of the live release (0.0 MB); they stay on players' "
        "disks:\n  maps/m10.map\n  maps/m11.map\n  maps/m12.map\n  maps/m13.map\n  maps/m7.map\n";
    for (const std::string& options : {std::string("--dry-run"), std::string("--dry-run --verbose"), std::string()}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(run(options + " --from '" + t.file("v1") + "' '" + t.file("v2") + "' '" + t.file("out dir") + "'"), 0)
            << test::readFile(t.file("err"));
        const std::string shown = test::readFile(t.file("out"));
        EXPECT_NE(shown.find(dropped), std::string::npos) << shown;
        const bool verbose = options.find("--verbose") != std::string::npos;
        EXPECT_EQ(shown.find("  and 2 more (--verbose lists them all)\n") != std::string::npos, !verbose) << shown;
        EXPECT_EQ(shown.find("  maps/m9.map\n") != std::string::npos, verbose) << shown;
    }
    EXPECT_NE(test::readFile(t.file("out")).find("Published 7 file(s)"), std::string::npos);
}

// The key files an operator may give --sign, made as the README says, each refused with its reason before
// OUT_DIR is made; a good one signs, and signs the live release anew.
TEST(PublishCommand, KeysThatCannotSignAreRefusedBeforeAnythingIsWritten) {
    test::TempDir t;
    const std::string exe = PKV_PUBLISH_EXE;
    // The paths are in quotes because the key's file name has a space in it.
    auto run = [&](const std::string& args) {
        return test::runCommand(exe + " " + args + " >'" + t.file("out") + "' 2>'" + t.file("err") + "'");
    };
    const std::string key = t.file("keys/release key.pem");
    fs::create_directories(t.file("keys"));
    // The keys come from the openssl tool and not from the program's own code, so the test also
    // shows that files made that way can be read.
    ASSERT_EQ(test::runCommand("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null"), 0);
    ASSERT_EQ(test::runCommand("openssl pkey -in '" + key + "' -pubout -out '" + t.file("keys/public.pem") + "'"), 0);
    ASSERT_EQ(test::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" +
                               t.file("keys/rsa.pem") + "' 2>/dev/null"),
              0);
    test::writeFile(t.write("game/a.txt", "a"), "a");
    const std::string dirs = " '" + t.file("game") + "' '" + t.file("release") + "'";
    // A file that is missing, one with another algorithm, one with the public half, and one that
    // is no key at all. Each has its own message.
    struct Case {
        std::string keyFile, error;
    } cases[] = {
        {t.file("keys/missing.pem"), "signing key " + t.file("keys/missing.pem") + ": no such file"},
        {t.file("keys/rsa.pem"),
         "signing key " + t.file("keys/rsa.pem") +
             ": the key is RSA, not Ed25519 (make one with openssl genpkey -algorithm ed25519)"},
        {t.file("keys/public.pem"),
         "signing key " + t.file("keys/public.pem") + ": holds a public key; signing needs the private key"},
        {t.file("game/a.txt"), "no PEM private key in it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyFile);
        EXPECT_EQ(run("--sign '" + c.keyFile + "'" + dirs), 1);
        EXPECT_NE(test::readFile(t.file("err")).find(c.error), std::string::npos) << test::readFile(t.file("err"));
        // OUT_DIR doesn't exist before the loop and no case may make it, so this holds through all
        // four.
        EXPECT_FALSE(fs::exists(t.file("release"))) << "OUT_DIR was made";
    }
    EXPECT_EQ(run("--sign '" + key + "'" + dirs), 0) << test::readFile(t.file("err"));
    EXPECT_NE(test::readFile(t.file("out")).find("Signed as release 1, expiring "), std::string::npos);
    EXPECT_EQ(run("--sign '" + key + "' --expires-in 10 '" + t.file("release") + "'"), 0)
        << test::readFile(t.file("err"));
    // The first run published and signed as release 1; with a single directory the same manifest
    // is signed again and gets 2.
    EXPECT_NE(test::readFile(t.file("out")).find("Signed " + t.file("release") + "/patchmanifest.txt as release 2, "),
              std::string::npos)
        << test::readFile(t.file("out"));
    EXPECT_EQ(run("--check '" + t.file("release") + "' --release-key '" + t.file("keys/public.pem") + "'"), 0);
    EXPECT_NE(test::readFile(t.file("out")).find("patchmanifest.txt.sig: release 2, expires "), std::string::npos);
    // Equal to the live number isn't above it, so the run fails, and the error says that nothing
    // was signed.
    EXPECT_EQ(run("--sign '" + key + "' --release-number 2 '" + t.file("release") + "'"), 1);
    EXPECT_NE(test::readFile(t.file("err")).find("--release-number 2 is not above the live release's, 2"),
              std::string::npos);
    EXPECT_NE(test::readFile(t.file("err")).find("Nothing was signed."), std::string::npos);
}

// The publish tool started as `nobody`, with nothing under the clone, which may lie in a folder only its
// owner can enter (root's home): the program and the sanitizers' suppressions files are copied into
// `dir`, which everyone can read, and the sanitizers' options name the copies.
std::string publishAsNobody(const test::TempDir& dir) {
    constexpr auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups env";
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        std::string options = value;
        std::smatch found;
        if (std::regex_search(options, found, std::regex("suppressions=([^:]+)"))) {
            const std::string copy = dir.file(std::string(name) + ".supp");
            fs::copy_file(found[1].str(), copy, fs::copy_options::overwrite_existing);
            fs::permissions(copy, readable);
            options = found.prefix().str() + "suppressions=" + copy + found.suffix().str();
        }
        command += " " + std::string(name) + "='" + options + "'";
    }
    const std::string exe = dir.file("pellwick-publish");
    fs::copy_file(PKV_PUBLISH_EXE, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, readable);
    return command + " " + exe;
}

// A folder or file the publishing user cannot read fails the run and is named, instead of a release
// published without it. Run as another user, since root reads everything.
TEST(PublishCommand, WhatTheUserCannotReadFailsThePublishNamingIt) {
    test::TempDir t;
    fs::permissions(t.path(), fs::perms::all);
    std::string exe = PKV_PUBLISH_EXE;
    if (::geteuid() == 0) {
        if (test::runCommand("setpriv --reuid=nobody --regid=nogroup --clear-groups true") != 0)
            GTEST_SKIP() << "running as root, which reads everything, and setpriv or the user nobody is missing";
        exe = publishAsNobody(t);
    }
    struct Case {
        const char* what;
        std::string locked;  // made unreadable after the tree is laid out
        fs::perms mode;
        std::string named;  // in the error, under NEW_DIR
    };
    const std::vector<Case> cases = {
        {"a folder without any permission", "maps/locked", fs::perms::none, "maps/locked: cannot read this folder"},
        {"a folder that can be listed but not entered", "maps/locked",
         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, "maps/locked/inner.map: cannot read"},
        {"a file without read permission", "maps/locked/inner.map", fs::perms::none, "maps/locked/inner.map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string game = t.file("game"), out = t.file("release/out");
        fs::remove_all(game);
        fs::remove_all(t.file("release"));
        for (const char* name : {"a.txt", "maps/b.map", "maps/locked/inner.map", "maps/z/last.map"}) {
            test::writeFile(t.write("game/" + std::string(name), ""), name);
        }
        fs::create_directories(t.file("release"));
        fs::permissions(t.file("release"), fs::perms::all);
        fs::permissions(t.file("game/" + c.locked), c.mode);
        int status =
            test::runCommand(exe + " " + game + " " + out + " >" + t.file("stdout") + " 2>" + t.file("stderr"));
        fs::permissions(t.file("game/" + c.locked), fs::perms::owner_all);
        std::string err = test::readFile(t.file("stderr"));
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find(game + "/" + c.named), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(out + "/patchmanifest.txt"));
    }
}

}  // namespace
}  // namespace pkv::publish
