// SPDX-License-Identifier: Apache-2.0
// A release made by pellwick-publish, served from OUT_DIR by a loopback HTTPS mirror, brings every
// older installation to the new version through the real patcher: patched where a patch exists.
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>

#include "Check.h"
#include "PublishOptions.h"
#include "Release.h"
#include "core/patcher/PatchFixtures.h"
#include "launcher/WindowReports.h"
#include "messages/MessageQueue.h"
#include "patcher/Patcher.h"
#include "patcher/Sha1.h"
#include "releasesig/SignedRelease.h"
#include "support/FakePlatform.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TlsServer.h"

namespace pkv::publish {
namespace {

namespace fs = std::filesystem;
using test::Request;
using test::Response;
using Game = std::map<std::string, std::string>;  // manifest name -> content

// The publisher's cache of these tests lies in a folder of their own, not in the user's.
test::TempDir cacheHome;
const bool kOwnCache = ::setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1) == 0;

std::string percentDecoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// What a mirror serving a copy of OUT_DIR `dir` at /game/ answers.
Response servedFrom(const std::string& dir, const Request& r) {
    fs::path file = fs::path(dir) / percentDecoded(r.path().substr(6));
    if (!fs::is_regular_file(file)) return Response::text(404, "no such file");
    return Response::ok(test::readFile(file.string()));
}

void lay(const std::string& dir, const Game& game) {
    for (const auto& [name, content] : game) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        test::writeFile(dir + "/" + name, content);
    }
}

class PublishToPatcherTest : public ::testing::Test {
protected:
    // v0 -> v1 -> v2: changed, unchanged since v1, removed, renamed, added.
    void makeVersions(const std::string& readmeName, const std::string& renamedMap) {
        std::mt19937 rng(18);
        std::string world = test::structuredBytes(rng, 400000), engine = test::structuredBytes(rng, 150000);
        std::string readme = "Pellwick Oskaval\n" + test::structuredBytes(rng, 20000);
        v0 = {{"data/world.pak", world},
              {"engine.bin", engine},
              {readmeName, readme},
              {"data/legacy.idx", test::randomBytes(rng, 5000)},
              {"maps/old name.map", test::randomBytes(rng, 30000)}};
        v1 = v0;
        v1["data/world.pak"] = test::editedCopy(rng, world, 30);
        v1["engine.bin"] = test::editedCopy(rng, engine, 10);
        v1[readmeName] = test::editedCopy(rng, readme, 5);
        v2 = v1;
        v2["data/world.pak"] = test::editedCopy(rng, v1["data/world.pak"], 30);
        v2[readmeName] = test::editedCopy(rng, v1[readmeName], 5);
        v2.erase("data/legacy.idx");
        v2[renamedMap] = v2["maps/old name.map"];
        v2.erase("maps/old name.map");
        v2["data/new.bin"] = test::randomBytes(rng, 40000);
        // Large enough for its download's blocks to be compressed on several threads and joined.
        v2["data/archive.pak"] = test::structuredBytes(rng, 6u << 20);
        lay(dirs.file("v0"), v0);
        lay(dirs.file("v1"), v1);
        lay(dirs.file("v2"), v2);
    }

    // The readme is served under its own name, the rest as .bz2 downloads.
    void publishAndServe(const std::string& readmeName, std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--from", dirs.file("v0"), "--from", dirs.file("v1"), "--own-name", readmeName,
                                 dirs.file("v2"), dirs.file("out")});
        publishRelease(parsePublishOptions(args), {});
        const std::string out = dirs.file("out");
        web.handle("/api/mirrors", Response::ok(json::Json::array({mirror.url("/game/")}).dump()));
        web.handle("/content/patchmanifest.txt", Response::ok(test::readFile(out + "/patchmanifest.txt")));
        mirror.handlePrefix("/game/", [out](const Request& r) { return servedFrom(out, r); });
    }

    // Installs `from`, runs the patcher, and checks every file against the new version.
    void patchFrom(const Game& from, const std::string& what) {
        SCOPED_TRACE(what);
        test::TempDir place;
        const std::string base = place.file("game");
        test::FakePlatform platform;
        ScopedPlatform scoped(platform);
        const PatcherConfig config =
            test::loopbackPatcherConfig(platform, base, place.file("tmp"), web.port(), web.caFile());
        lay(base, from);
        test::LogCapture log;
        MessageQueue queue;
        WindowReports reports(queue);
        try {
            Patcher patcher(config, reports);
            patcher.run();
            patcher.release();
        } catch (...) {
            std::string lines;
            for (const auto& line : log.lines()) lines += line + "\n";
            FAIL() << "the patch run failed; its log:\n" << lines;
        }
        for (const auto& [name, content] : v2) {
            EXPECT_TRUE(test::readFile(base + "/" + name) == content) << name;
            auto old = from.find(name);
            std::string logger = "ManagedFile." + name + " INFO ";
            if (old == from.end()) {
                EXPECT_TRUE(log.contains(logger + "Downloaded " + base + "/" + name + " fresh.")) << name;
            } else if (old->second == content) {
                EXPECT_TRUE(log.contains(logger + "File is up to date.")) << name;
            } else if (patched) {
                EXPECT_TRUE(log.contains(logger + "Patched file.")) << name;
            } else {
                EXPECT_TRUE(log.contains(logger + "No patch found for " + base + "/" + name + "! Downloading fresh..."))
                    << name;
                EXPECT_TRUE(log.contains(logger + "Downloaded " + base + "/" + name + " fresh.")) << name;
            }
        }
        EXPECT_EQ(log.count("Patching failed! Downloading fresh..."), 0);
    }

    void publishAndPatchFromEveryVersion(const std::string& readme, const std::string& map);

    Game v0, v1, v2;
    bool patched = true;  // false: the release names no patch
    test::TempDir dirs;
    test::TlsServer web, mirror;
};

// Publishes three versions with the two names given and patches from each older one and from nothing.
void PublishToPatcherTest::publishAndPatchFromEveryVersion(const std::string& readme, const std::string& map) {
    makeVersions(readme, map);
    publishAndServe(readme);
    patchFrom(v0, "from v0");
    patchFrom(v1, "from v1");
    patchFrom({}, "fresh installation");
}

TEST_F(PublishToPatcherTest, EveryOlderVersionAndAnEmptyInstallationReachTheNewOne) {
    publishAndPatchFromEveryVersion("data/readme.txt", "maps/harbour.map");
}

// Names with spaces and non-ASCII letters reach the mirror percent-encoded and land under their own names.
TEST_F(PublishToPatcherTest, NamesWithSpacesAndNonAsciiLettersReachTheNewVersion) {
    publishAndPatchFromEveryVersion("data/read me.txt", "maps/Grünwald harbour.map");
}

// A release made within a memory bound too small for any patch names none: every older installation
// downloads its changed files whole.
TEST_F(PublishToPatcherTest, PatchesSkippedForTheMemoryBoundAreDownloadedWhole) {
    makeVersions("data/readme.txt", "maps/harbour.map");
    publishAndServe("data/readme.txt", {"--max-memory", "1M"});
    patched = false;
    patchFrom(v0, "from v0");
    patchFrom(v1, "from v1");
}

// The check by URL reads each mirror of the list over HTTPS as the launcher would: the synced mirror
// passes; one still serving the previous release is named with its other manifest and each file it lacks.
TEST_F(PublishToPatcherTest, CheckOfTheMirrorListNamesTheMirrorThatHasNotSynced) {
    makeVersions("data/readme.txt", "maps/harbour.map");
    // The previous release went to the lagging mirror; the new one keeps its downloads beside its own.
    publishRelease(parsePublishOptions(
                       {"--from", dirs.file("v0"), "--own-name", "data/readme.txt", dirs.file("v1"), dirs.file("out")}),
                   {});
    fs::copy(dirs.file("out"), dirs.file("previous"), fs::copy_options::recursive);
    publishAndServe("data/readme.txt");
    test::TlsServer lagging;
    const std::string previous = dirs.file("previous");
    lagging.handlePrefix("/game/", [previous](const Request& r) { return servedFrom(previous, r); });
    web.handle("/api/mirrors", Response::ok(json::Json::array({mirror.url("/game/"), lagging.url("/game/")}).dump()));

    PublishOptions options;
    options.mirrorList = web.url("/api/mirrors");
    options.manifest = dirs.file("out/patchmanifest.txt");
    options.extraCaFile = web.caFile();
    std::ostringstream out;
    EXPECT_FALSE(checkTargets(options, out));
    std::string shown = out.str();
    json::Json manifest = json::Json::parse(test::readFile(options.manifest));
    EXPECT_NE(shown.find(mirror.url("/game/") + ": all 6 download(s) and 5 patch(es) present and correct; 2 patch(es) "
                                                "applied to their old version, 3 checked by their digests alone (old "
                                                "version not at hand).\n"),
              std::string::npos)
        << shown;
    // A mirror serving another manifest is named at once and read no further.
    EXPECT_NE(shown.find(lagging.url("/game/") + ": 1 problem(s) in 0 download(s) and 0 patch(es):\n"
                                                 "  patchmanifest.txt: not the manifest checked against"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("missing"), std::string::npos) << shown;

    // Its own manifest read from the mirror; a certificate from an unknown CA is a problem, not a pass.
    options = PublishOptions();
    options.checkTargets = {lagging.url("/game/")};
    options.extraCaFile = web.caFile();
    out.str("");
    EXPECT_TRUE(checkTargets(options, out)) << out.str();
    options.extraCaFile.clear();
    out.str("");
    EXPECT_FALSE(checkTargets(options, out));
    EXPECT_NE(out.str().find("patchmanifest.txt: cannot be fetched"), std::string::npos) << out.str();
}

// --quick asks a mirror for sizes alone: HEAD requests, and GETs for nothing but the manifest and its
// signed release document. It names a file missing or of another size than the manifest states (or, where
// it states none, than the published copy beside --manifest), a mirror not synced, one that cannot be
// reached; the files of a mirror that refuses HEAD are read whole instead.
TEST_F(PublishToPatcherTest, QuickCheckAsksForSizesAloneAndFindsMissingWrongSizedAndStaleFiles) {
    makeVersions("data/readme.txt", "maps/harbour.map");
    publishAndServe("data/readme.txt");
    const std::string out = dirs.file("out"), served = dirs.file("served"), base = mirror.url("/game/");
    fs::copy(out, served, fs::copy_options::recursive);
    std::atomic<bool> refuseHead{false};
    mirror.handlePrefix("/game/", [&refuseHead, served](const Request& r) {
        if (refuseHead && r.method == "HEAD") return Response::text(405, "no HEAD here");
        return servedFrom(served, r);
    });
    PublishOptions options;
    options.checkTargets = {base};
    options.manifest = out + "/patchmanifest.txt";
    options.extraCaFile = web.caFile();
    options.quick = true;
    std::size_t heads = 0, gameGets = 0;
    auto check = [&] {
        mirror.clearRequests();
        std::ostringstream shown;
        bool good = checkTargets(options, shown);
        heads = gameGets = 0;
        for (const auto& r : mirror.requests()) {
            if (r.method == "HEAD") ++heads;
            else if (!r.path().starts_with("/game/patchmanifest.txt")) ++gameGets;
        }
        return std::pair{good, shown.str()};
    };
    const char* allThere =
        "all 6 download(s) and 5 patch(es) present with the sizes stated (sizes only: contents not read)";
    auto [good, shown] = check();
    EXPECT_TRUE(good) << shown;
    EXPECT_EQ(shown, base + ": " + allThere + ".\n");
    EXPECT_EQ(heads, 11u);
    EXPECT_EQ(gameGets, 0u);

    const std::string manifestText = test::readFile(options.manifest);
    json::Json m = json::Json::parse(manifestText);
    const std::string dl = m["data/new.bin"]["dl"];
    const auto patches = m["data/world.pak"]["patches"];
    const std::string oldHash = patches.begin().key(), patch = patches.begin().value()["filename"];
    fs::remove(served + "/" + dl);
    test::writeFile(served + "/" + patch, test::readFile(out + "/" + patch).substr(0, 40));
    const std::string missing = "  data/new.bin: download " + dl + ": missing (HTTP 404 at " + base + dl + ")\n";
    const std::string cut = "  data/world.pak: patch from " + oldHash + " " + patch + ": has 40 bytes, ";
    std::tie(good, shown) = check();
    EXPECT_FALSE(good);
    EXPECT_EQ(shown, base + ": 2 problem(s) in 6 download(s) and 5 patch(es) (sizes only: contents not read):\n" +
                         missing + cut + "the manifest says " + std::to_string(fs::file_size(out + "/" + patch)) +
                         "\n");
    EXPECT_EQ(gameGets, 0u);

    // A manifest without sizes: the copy beside it is the measure.
    json::Json unsized = m;
    for (auto& [name, entry] : unsized.items()) {
        entry.erase("size");
        entry.erase("compSize");
        for (auto& [from, record] : entry["patches"].items()) {
            record.erase("patchSize");
            record.erase("compPatchSize");
        }
    }
    test::writeFile(out + "/patchmanifest.txt", unsized.dump());
    test::writeFile(served + "/patchmanifest.txt", unsized.dump());
    std::tie(good, shown) = check();
    EXPECT_FALSE(good);
    EXPECT_NE(shown.find(missing + cut + out + "/" + patch + " has " +
                         std::to_string(fs::file_size(out + "/" + patch)) + "\n"),
              std::string::npos)
        << shown;

    // Not synced: named at once, and no file asked for.
    test::writeFile(out + "/patchmanifest.txt", manifestText);
    std::tie(good, shown) = check();
    EXPECT_FALSE(good);
    EXPECT_EQ(shown, base + ": 1 problem(s) in 0 download(s) and 0 patch(es) (sizes only: contents not read):\n" +
                         "  patchmanifest.txt: not the manifest checked against " + options.manifest +
                         " (an older release: not synced yet?)\n");
    EXPECT_EQ(heads, 0u);

    // A mirror that answers HEAD with 405: each file is read and checked whole.
    test::writeFile(served + "/patchmanifest.txt", manifestText);
    refuseHead = true;
    std::tie(good, shown) = check();
    EXPECT_FALSE(good);
    EXPECT_EQ(shown, base + ": 2 problem(s) in 6 download(s) and 5 patch(es) (sizes only: contents not read):\n" +
                         missing + "  data/world.pak: patch from " + oldHash + " " + patch +
                         ": truncated: its bzip2 stream ends early\n  11 file(s) read whole (answered HEAD with HTTP "
                         "405)\n");
    EXPECT_EQ(gameGets, 11u);
    fs::copy_file(out + "/" + dl, served + "/" + dl);
    fs::copy_file(out + "/" + patch, served + "/" + patch, fs::copy_options::overwrite_existing);
    std::tie(good, shown) = check();
    EXPECT_TRUE(good) << shown;
    EXPECT_EQ(shown, base + ": " + allThere + "; 11 read whole and found correct (answered HEAD with HTTP 405).\n");

    options.checkTargets = {"https://127.0.0.1:1/game/"};
    std::tie(good, shown) = check();
    EXPECT_FALSE(good);
    EXPECT_NE(shown.find("  data/new.bin: download " + dl + ": cannot be fetched: "), std::string::npos) << shown;
}

// The operator's cycle before going live: the release on a staging server is checked there and installed
// from there by pellwick-patch, whose run-time options replace the hosts it was built with.
TEST_F(PublishToPatcherTest, AReleaseOnAStagingServerIsCheckedAndInstalledByPellwickPatch) {
    makeVersions("data/readme.txt", "maps/harbour.map");
    publishAndServe("data/readme.txt");
    PublishOptions check;
    check.mirrorList = web.url("/api/mirrors");
    check.manifest = web.url("/content/patchmanifest.txt");
    check.extraCaFile = web.caFile();
    std::ostringstream shown;
    EXPECT_TRUE(checkTargets(check, shown)) << shown.str();

    for (const auto& [what, from] : {std::pair{"from v0", v0}, std::pair{"fresh installation", Game{}}}) {
        SCOPED_TRACE(what);
        test::TempDir place;
        const std::string base = place.file("game");
        lay(base, from);
        fs::create_directories(base);
        std::string command = std::string(PKV_PATCH_EXE) + " --base '" + base + "' --manifest-url " +
                              web.url("/content/patchmanifest.txt") +
                              " --mirror-list-url https://127.0.0.1:1/unreachable" + " --mirror-list-url " +
                              web.url("/api/mirrors") + " --extra-ca '" + web.caFile() + "' >'" + place.file("out") +
                              "' 2>&1";
        ASSERT_EQ(test::runCommand(command), 0) << test::readFile(place.file("out"));
        EXPECT_NE(test::readFile(place.file("out")).find("Up to date."), std::string::npos);
        for (const auto& [name, content] : v2) EXPECT_TRUE(test::readFile(base + "/" + name) == content) << name;
    }
    // Without the staging CA the same server is refused: nothing is trusted beyond what the run names.
    test::TempDir place;
    fs::create_directories(place.file("game"));
    EXPECT_EQ(test::runCommand(std::string(PKV_PATCH_EXE) + " --base '" + place.file("game") + "' --manifest-url " +
                               web.url("/content/patchmanifest.txt") + " --mirror-list-url " + web.url("/api/mirrors") +
                               " >/dev/null 2>&1"),
              1);
}

// A signed release on a staging server is installed by pellwick-patch given its public key; given another
// key the run refuses it before a game file is touched and says why, as the launcher built with that key would.
TEST_F(PublishToPatcherTest, ASignedReleaseIsInstalledOnlyByARunWithItsKey) {
    const auto key = ReleaseSigningKey::generate(), stranger = ReleaseSigningKey::generate();
    const std::string keyFile = dirs.file("keys/release.pem");
    fs::create_directories(dirs.file("keys"));
    test::writeFile(keyFile, key.pem());
    auto publicFile = [&](const ReleaseSigningKey& k, const std::string& name) {
        test::writeFile(dirs.file("keys/" + name),
                        "-----BEGIN PUBLIC KEY-----\n" + k.publicKey().text() + "\n-----END PUBLIC KEY-----\n");
        return dirs.file("keys/" + name);
    };
    const std::string mine = publicFile(key, "mine.pub.pem"), theirs = publicFile(stranger, "theirs.pub.pem");
    makeVersions("data/readme.txt", "maps/harbour.map");
    publishAndServe("data/readme.txt", {"--sign", keyFile});
    web.handle("/content/patchmanifest.txt.sig", Response::ok(test::readFile(dirs.file("out/patchmanifest.txt.sig"))));

    PublishOptions check;
    check.checkTargets = {mirror.url("/game/")};
    check.extraCaFile = web.caFile();
    check.releaseKeyFiles = {mine};
    std::ostringstream shown;
    EXPECT_TRUE(checkTargets(check, shown)) << shown.str();
    EXPECT_NE(shown.str().find("patchmanifest.txt.sig: release 1, expires "), std::string::npos) << shown.str();

    auto patch = [&](const std::string& base, const std::string& publicKey, const std::string& output) {
        return test::runCommand(std::string(PKV_PATCH_EXE) + " --base '" + base + "' --manifest-url " +
                                web.url("/content/patchmanifest.txt") + " --mirror-list-url " +
                                web.url("/api/mirrors") + " --extra-ca '" + web.caFile() + "' --release-key '" +
                                publicKey + "' >'" + output + "' 2>&1");
    };
    test::TempDir place;
    const std::string refused = place.file("refused"), taken = place.file("taken");
    lay(refused, v0);
    lay(taken, v0);
    EXPECT_EQ(patch(refused, theirs, place.file("refused.out")), 1);
    const std::string said = test::readFile(place.file("refused.out"));
    EXPECT_NE(said.find("pellwick-patch: Release refused by the signature check: the signature fits none of the 1 "
                        "release key(s)"),
              std::string::npos)
        << said;
    for (const auto& [name, content] : v0) EXPECT_TRUE(test::readFile(refused + "/" + name) == content) << name;
    EXPECT_FALSE(fs::exists(refused + "/.pkv-release"));
    EXPECT_FALSE(fs::exists(refused + "/data/new.bin"));

    ASSERT_EQ(patch(taken, mine, place.file("taken.out")), 0) << test::readFile(place.file("taken.out"));
    for (const auto& [name, content] : v2) EXPECT_TRUE(test::readFile(taken + "/" + name) == content) << name;
    EXPECT_EQ(test::readFile(taken + "/.pkv-release"), "1 " + key.publicKey().text() + "\n");
}

}  // namespace
}  // namespace pkv::publish
