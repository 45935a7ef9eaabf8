// SPDX-License-Identifier: Apache-2.0
// Signed releases against real HTTPS servers on loopback: a build with release keys takes a manifest only
// with a signed release document that vouches for it, refuses every other before a file is touched, and
// keeps the highest release number it took in the installation.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "LoopbackPatchRun.h"
#include "PatchFixtures.h"
#include "http/Http.h"
#include "patcher/Patcher.h"
#include "patcher/ReleaseRecord.h"
#include "releasesig/SignedRelease.h"
#include "settings/Settings.h"
#include "support/Gzip.h"
#include "support/TlsServer.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using test::Response;
using Clock = std::chrono::system_clock;

const std::int64_t kNow = *parseUtcText("2026-03-01T09:00:00Z");
const std::int64_t kNextMonth = kNow + 30 * 86400;
const std::string kSignedReleaseTarget = std::string("/content/patchmanifest.txt") + kSignedReleaseSuffix;

// Every file under a directory with its content, to show that nothing was touched.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).generic_string();
        files[name] = entry.is_regular_file() ? test::readFile(entry.path().string()) : "<directory>";
    }
    return files;
}

// Some line of the run log starts with `start` and holds `part`.
bool logged(const test::LogCapture& log, const std::string& start, const std::string& part = "") {
    for (const auto& line : log.lines()) {
        if (line.starts_with(start) && line.find(part, start.size()) != std::string::npos) return true;
    }
    return false;
}

// A release of one file in a folder of its own (whose making would be the first thing touched), served
// by one mirror; the build's release keys and the clock are the test's.
class SignedPatchRun : public test::LoopbackPatchRun {
public:
    explicit SignedPatchRun(const std::vector<ReleasePublicKey>& keys) {
        trust(keys);
        platform.wallClock = Clock::time_point(std::chrono::seconds(kNow));
        serveMirrorList({mirror.url("/")});
        std::string compressed = test::bzip2Compress(content);
        manifest["data/world.pak"] = test::fullDownloadEntry(content, compressed);
        mirror.handle("/data/world.pak", Response::ok(compressed));
        test::writeFile(base + "/keep.txt", "the player's own file");
    }

    // The keys the next patchers check releases with (a build's, or pellwick-patch --release-key's).
    void trust(const std::vector<ReleasePublicKey>& keys) {
        config.releaseKeys.clear();
        for (const auto& key : keys) config.releaseKeys.push_back(key.text());
    }
    // The record's line for a key, as the file holds it.
    static std::string line(std::uint64_t release, const ReleaseSigningKey& key) {
        return std::to_string(release) + " " + key.publicKey().text() + "\n";
    }

    // The manifest's bytes as makePatcher serves them.
    std::string manifestBytes() const { return manifest.dump(); }
    void serveSignedRelease(const std::string& document) { web.handle(kSignedReleaseTarget, Response::ok(document)); }
    std::string record() const { return base + "/" + kReleaseRecordName; }

    // Constructs a patcher that must be refused; the refusal's check.
    ReleaseCheck refusal() {
        try {
            makePatcher(2);
        } catch (const ReleaseRefusedError& e) {
            EXPECT_TRUE(log.contains(std::string("Patcher ERROR ") + e.what())) << "the run log says which check";
            return e.check();
        }
        ADD_FAILURE() << "the release was taken";
        return ReleaseCheck::Document;
    }

    const std::string content = "world data, version 2";
    test::TlsServer mirror;
};

TEST(SignedReleaseNet, EveryRefusalFailsConstructionBeforeAnyFileIsTouched) {
    const auto key = ReleaseSigningKey::generate(), stranger = ReleaseSigningKey::generate();
    struct Case {
        const char* what;
        std::function<void(SignedPatchRun&)> arrange;
        ReleaseCheck check;
        std::string why;
    } cases[] = {
        {"no signed release on the server", [](SignedPatchRun&) {}, ReleaseCheck::Document,
         "missing at https://127.0.0.1:"},
        {"an error page in its place",
         [](SignedPatchRun& r) { r.web.handle(kSignedReleaseTarget, Response::text(503, "<html>busy</html>")); },
         ReleaseCheck::Document, "answered HTTP 503 at"},
        {"a malformed document",
         [&](SignedPatchRun& r) {
             std::string doc = key.signRelease(3, kNextMonth, sha256Hex(r.manifestBytes()));
             r.serveSignedRelease(doc + "trailing garbage\n");
         },
         ReleaseCheck::Document, "malformed: has 6 lines"},
        {"signed with a key the build does not have",
         [&](SignedPatchRun& r) {
             r.serveSignedRelease(stranger.signRelease(3, kNextMonth, sha256Hex(r.manifestBytes())));
         },
         ReleaseCheck::Signature, "fits none of the 1 release key(s)"},
        {"one byte of the manifest changed",
         [&](SignedPatchRun& r) {
             r.serveSignedRelease(key.signRelease(3, kNextMonth, sha256Hex(r.manifestBytes())));
             // One hexadecimal digit of the digest: the one byte a hostile server would change.
             std::string hash = r.manifest["data/world.pak"]["hash"];
             hash[0] = hash[0] == 'e' ? 'f' : 'e';
             r.manifest["data/world.pak"]["hash"] = hash;
         },
         ReleaseCheck::ManifestDigest, "the signed release names"},
        {"a size added to the manifest after signing (it would let a mirror send more)",
         [&](SignedPatchRun& r) {
             r.serveSignedRelease(key.signRelease(3, kNextMonth, sha256Hex(r.manifestBytes())));
             r.manifest["data/world.pak"]["size"] = 1 << 30;
         },
         ReleaseCheck::ManifestDigest, "the signed release names"},
        {"expired",
         [&](SignedPatchRun& r) { r.serveSignedRelease(key.signRelease(3, kNow, sha256Hex(r.manifestBytes()))); },
         ReleaseCheck::Expiry, "release 3 expired at 2026-03-01T09:00:00Z (now 2026-03-01T09:00:00Z)"},
        {"older than the installation's",
         [&](SignedPatchRun& r) {
             test::writeFile(r.record(), "4\n");
             r.serveSignedRelease(key.signRelease(3, kNextMonth, sha256Hex(r.manifestBytes())));
         },
         ReleaseCheck::ReleaseNumber, "release 3 is older than release 4, which this installation has accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SignedPatchRun run({key.publicKey()});
        c.arrange(run);
        const auto before = tree(run.base);
        EXPECT_EQ(run.refusal(), c.check);
        EXPECT_TRUE(logged(
            run.log,
            "Patcher ERROR Release refused by the " + std::string(releaseCheckName(c.check)) + " check: ", c.why))
            << "the run log says which check refused and why";
        EXPECT_EQ(tree(run.base), before) << "nothing in the installation was made or changed";
        EXPECT_EQ(run.mirror.requestCount(), 0u) << "no mirror was asked";
        EXPECT_FALSE(logged(run.log, "Patcher INFO Signed release")) << "nothing was taken";
    }
}

// The release number is kept only once a release passed every check, and only when it is higher than the
// one kept; the same release again is taken (a player pressing Go twice), an older one not.
TEST(SignedReleaseNet, AcceptedReleaseIsRecordedAndPatched) {
    const auto key = ReleaseSigningKey::generate();
    SignedPatchRun run({key.publicKey()});
    auto take = [&](std::uint64_t number) {
        run.serveSignedRelease(key.signRelease(number, kNextMonth, sha256Hex(run.manifestBytes())));
        return run.makePatcher(2);
    };

    EXPECT_FALSE(fs::exists(run.record()));
    auto patcher = take(7);
    EXPECT_EQ(test::readFile(run.record()), run.line(7, key));
    EXPECT_TRUE(run.log.contains("Patcher INFO Signed release 7 accepted: manifest SHA-256 " +
                                 sha256Hex(run.manifestBytes()) +
                                 ", signed with release key 1 of 1, expires 2026-03-31T09:00:00Z"));
    patcher->run();
    patcher->release();
    EXPECT_EQ(run.installed("data/world.pak"), run.content);

    take(7)->release();
    EXPECT_EQ(test::readFile(run.record()), run.line(7, key));
    run.serveSignedRelease(key.signRelease(6, kNextMonth, sha256Hex(run.manifestBytes())));
    EXPECT_EQ(run.refusal(), ReleaseCheck::ReleaseNumber);
    EXPECT_EQ(test::readFile(run.record()), run.line(7, key));
    take(12)->release();
    EXPECT_EQ(test::readFile(run.record()), run.line(12, key));

    // Both documents compressed on the way: the release vouches for the manifest's decoded bytes.
    run.web.handle(kSignedReleaseTarget,
                   test::gzippedAnswer(key.signRelease(13, kNextMonth, sha256Hex(run.manifestBytes()))));
    run.web.handle("/content/patchmanifest.txt", test::gzippedAnswer(run.manifestBytes()));
    Patcher(run.config, run.reports, [](const http::ClientOptions& options) {
        return http::makeClient(options);
    }).release();
    EXPECT_EQ(test::readFile(run.record()), run.line(13, key));
    for (const auto& r : run.web.requests()) EXPECT_TRUE(r.header("Accept-Encoding")) << r.target;

    // A record that holds no number is said, and written anew by the next release taken.
    test::writeFile(run.record(), "twelve\n");
    take(5)->release();
    EXPECT_EQ(test::readFile(run.record()), run.line(5, key));
    EXPECT_EQ(
        run.log.count("Patcher WARNING No release number can be read from " + run.record() + "; it is written anew"),
        1);

    // A link there is neither followed to read nor written through: it is replaced.
    const std::string elsewhere = run.base + "/../elsewhere";
    test::writeFile(elsewhere, "99\n");
    fs::remove(run.record());
    fs::create_symlink(elsewhere, run.record());
    take(6)->release();
    EXPECT_FALSE(fs::is_symlink(run.record()));
    EXPECT_EQ(test::readFile(run.record()), run.line(6, key));
    EXPECT_EQ(test::readFile(elsewhere), "99\n");
}

// pellwick-patch --release-key takes a staging server's releases on a real installation: they are kept
// under their key, and never raise the number the build's own keys are held to. A build with two keys
// holds both to the higher of their numbers, so that the key rolled over from cannot take it back.
TEST(SignedReleaseNet, EachKeysReleasesAreKeptApart) {
    const auto live = ReleaseSigningKey::generate(), next = ReleaseSigningKey::generate(),
               staging = ReleaseSigningKey::generate();
    SignedPatchRun run({staging.publicKey()});
    auto take = [&](const ReleaseSigningKey& key, std::uint64_t number) {
        run.serveSignedRelease(key.signRelease(number, kNextMonth, sha256Hex(run.manifestBytes())));
        run.makePatcher(2)->release();
    };
    take(staging, 1799106657);
    run.trust({live.publicKey(), next.publicKey()});
    take(live, 5);
    take(next, 6);
    run.serveSignedRelease(live.signRelease(5, kNextMonth, sha256Hex(run.manifestBytes())));
    EXPECT_EQ(run.refusal(), ReleaseCheck::ReleaseNumber) << "held to the newer key's 6";

    run.trust({staging.publicKey()});
    run.serveSignedRelease(staging.signRelease(1799106656, kNextMonth, sha256Hex(run.manifestBytes())));
    EXPECT_EQ(run.refusal(), ReleaseCheck::ReleaseNumber) << "the staging key is held to its own number";
    const auto record = readReleaseRecord(run.record());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->byKey, (std::map<std::string, std::uint64_t>{{live.publicKey().text(), 5},
                                                                   {next.publicKey().text(), 6},
                                                                   {staging.publicKey().text(), 1799106657}}));
}

// A build with two keys (while the operator rolls the key over) takes a release signed with either.
TEST(SignedReleaseNet, KeyRolloverTakesAReleaseSignedWithTheSecondKey) {
    const auto oldKey = ReleaseSigningKey::generate(), newKey = ReleaseSigningKey::generate();
    SignedPatchRun run({oldKey.publicKey(), newKey.publicKey()});
    run.serveSignedRelease(newKey.signRelease(20, kNextMonth, sha256Hex(run.manifestBytes())));
    auto patcher = run.makePatcher(2);
    EXPECT_TRUE(run.log.contains("Patcher INFO Signed release 20 accepted: manifest SHA-256 " +
                                 sha256Hex(run.manifestBytes()) +
                                 ", signed with release key 2 of 2, expires 2026-03-31T09:00:00Z"));
    patcher->run();
    EXPECT_EQ(run.installed("data/world.pak"), run.content);
    patcher->release();

    run.serveSignedRelease(oldKey.signRelease(21, kNextMonth, sha256Hex(run.manifestBytes())));
    run.makePatcher(2)->release();
    EXPECT_TRUE(run.log.contains("Patcher INFO Signed release 21 accepted: manifest SHA-256 " +
                                 sha256Hex(run.manifestBytes()) +
                                 ", signed with release key 1 of 2, expires 2026-03-31T09:00:00Z"));
}

// Without release keys the signed release is never asked for, whatever the server holds: a release that
// a keyed build would refuse installs, and no release number is kept.
TEST(SignedReleaseNet, BuildWithoutKeysNeverAsksForTheSignedRelease) {
    const auto key = ReleaseSigningKey::generate();
    SignedPatchRun run({});
    run.serveSignedRelease(key.signRelease(3, kNow - 1, sha256Hex("another manifest")));
    auto patcher = run.makePatcher(2);
    patcher->run();
    patcher->release();
    EXPECT_EQ(run.installed("data/world.pak"), run.content);
    for (const auto& request : run.web.requests()) EXPECT_NE(request.target, kSignedReleaseTarget);
    EXPECT_FALSE(fs::exists(run.record()));
    EXPECT_FALSE(logged(run.log, "Patcher INFO Signed release"));
}

}  // namespace
}  // namespace pkv
