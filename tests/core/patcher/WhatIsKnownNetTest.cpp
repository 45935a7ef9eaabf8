// SPDX-License-Identifier: Apache-2.0
// What the patcher knows before it asks, against real HTTPS servers on loopback: sizes the manifest
// gives and what a mirror's answer may then come to, sizes mirrors claim, files the digest records
// show up to date, and content the installation already holds under another name.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include <map>

#include "FakeFileSystem.h"
#include "LoopbackPatchRun.h"
#include "PatchFixtures.h"
#include "patcher/ManagedFile.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"
#include "platform/FileSystem.h"
#include "support/TlsServer.h"

#ifndef PKV_RESIDENT_MEMORY_FACTOR
#define PKV_RESIDENT_MEMORY_FACTOR 1
#endif

namespace pkv {
namespace {

using test::Request;
using test::Response;
using test::TlsServer;

std::size_t heads(const TlsServer& server) {
    auto requests = server.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const Request& r) { return r.method == "HEAD"; }));
}

// 64 MiB of zeros in a few kilobytes, made by the bzip2 tool so that this process never holds them.
std::string bomb(const std::string& path) {
    EXPECT_EQ(test::runCommand("head -c 64M /dev/zero | bzip2 -9 > " + path), 0);
    return test::readFile(path);
}

// A directory of a small disk: its free space is what the files in it leave.
class SmallDisk : public test::FakeFileSystem {
public:
    SmallDisk(std::string directory, std::uint64_t capacity) : directory_(std::move(directory)), capacity_(capacity) {}
    std::optional<std::uint64_t> freeBytes(const std::string& directory) const override {
        if (directory != directory_) return FakeFileSystem::freeBytes(directory);
        std::uint64_t used = 0;
        for (const auto& entry : std::filesystem::directory_iterator(directory_)) used += entry.file_size();
        return capacity_ - std::min(used, capacity_);
    }

private:
    std::string directory_;
    std::uint64_t capacity_;
};

long peakResidentKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class KnownSizesNetTest : public ::testing::Test, public test::LoopbackPatchRun {
protected:
    KnownSizesNetTest() { serveMirrorList({m1.url("/patches/"), m2.url("/files/")}); }

    // The entry, with its sizes as pellwick-publish writes them, and its download at both mirrors.
    void publish(const std::string& name, const std::string& content, bool sizes = true) {
        const std::string compressed = test::bzip2Compress(content);
        manifest[name] = test::fullDownloadEntry(content, compressed);
        if (sizes) {
            manifest[name]["size"] = content.size();
            manifest[name]["compSize"] = compressed.size();
        }
        m1.handle("/patches/" + name, Response::ok(compressed));
        m2.handle("/files/" + name, Response::ok(compressed));
    }

    // A patch from `old` to the entry's content (Debian's bsdiff), with its sizes, at both mirrors.
    std::string publishPatch(const std::string& name, const std::string& old, const std::string& next) {
        test::writeFile(outer.file("old"), old);
        test::writeFile(outer.file("new"), next);
        EXPECT_EQ(test::runCommand("bsdiff " + outer.file("old") + " " + outer.file("new") + " " + outer.file("patch")),
                  0);
        const std::string patch = test::readFile(outer.file("patch")), compressed = test::bzip2Compress(patch);
        manifest[name]["patches"][sha1Hex(old)] = {{"filename", "p/" + name + ".patch"},
                                                   {"patchHash", sha1Hex(patch)},
                                                   {"compPatchHash", sha1Hex(compressed)},
                                                   {"patchSize", patch.size()},
                                                   {"compPatchSize", compressed.size()}};
        m1.handle("/patches/p/" + name + ".patch", Response::ok(compressed));
        m2.handle("/files/p/" + name + ".patch", Response::ok(compressed));
        return compressed;
    }

    std::unique_ptr<Patcher> makePatcher() { return LoopbackPatchRun::makePatcher(5); }

    bool removedFirstMirror(const std::string& file) { return log.contains(mirrorFailedLine(file, mirrors[0])); }

    TlsServer m1, m2;
};

TEST_F(KnownSizesNetTest, SizesFromTheManifestMeanNoHeadRequest) {
    std::mt19937 rng(1);
    std::int64_t total = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string content = test::randomBytes(rng, 3000 + 1000 * static_cast<std::size_t>(i));
        publish("data/f" + std::to_string(i), content);
        total += manifest["data/f" + std::to_string(i)]["compSize"].get<std::int64_t>();
    }
    // A manifest of older publishers, without sizes: that file alone is measured, as before.
    publish("old.bin", "from an older publisher", false);
    auto patcher = makePatcher();
    EXPECT_EQ(heads(m1), 1u);
    EXPECT_TRUE(log.contains("ManagedFile.old.bin INFO Requesting HEAD..."));
    EXPECT_FALSE(log.contains("ManagedFile.data/f0 INFO Requesting HEAD..."));
    EXPECT_EQ(patcher->totalSize(),
              total + static_cast<std::int64_t>(test::bzip2Compress("from an older publisher").size()));
    patcher->run();
    EXPECT_EQ(installed("old.bin"), "from an older publisher");
    EXPECT_EQ(heads(m1) + heads(m2), 1u);
    EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
}

// Each case has m1 answer what contradicts the manifest: m1 is dropped and m2 serves the file.
TEST_F(KnownSizesNetTest, AnAnswerOfAnotherSizeThanTheManifestsFailsThatMirror) {
    std::mt19937 rng(2);
    const std::string old = test::structuredBytes(rng, 60000), next = test::editedCopy(rng, old, 10);
    const std::string compressed = test::bzip2Compress(next);
    struct Case {
        const char* what;
        bool patch;  // the installation holds `old`, for which a patch is published
        std::string served;
    } cases[] = {
        {"a download with bytes after its stream", false, compressed + "trailing"},
        {"a download cut short at a clean end", false, compressed.substr(0, compressed.size() / 2)},
        {"a download of longer content", false, test::bzip2Compress(next + "more")},
        {"a patch of another compressed size", true, ""},
        {"a decompression bomb for a patch", true, bomb(outer.file("bomb.bz2"))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        serveMirrorList({m1.url("/patches/"), m2.url("/files/")});
        manifest = json::Json::object();
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        publish("f.bin", next);
        if (c.patch) {
            const std::string patch = publishPatch("f.bin", old, next);
            if (c.served.empty()) c.served = patch + "trailing";
            m1.handle("/patches/p/f.bin.patch", Response::ok(c.served));
            test::writeFile(base + "/f.bin", old);
        } else {
            m1.handle("/patches/f.bin", Response::ok(c.served));
        }
        test::LogCapture caseLog;
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_TRUE(installed("f.bin") == next);
        EXPECT_TRUE(caseLog.contains(mirrorFailedLine("f.bin", mirrors[0])));
        EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
        if (c.patch) {
            EXPECT_TRUE(caseLog.contains("ManagedFile.f.bin INFO Patched file."));
        }
    }
}

// The bomb is stopped at the file's size from the manifest, or without it once it fills the disk from
// a few bytes, in both cases as that mirror's failure: the next mirror serves the file.
TEST_F(KnownSizesNetTest, ADecompressionBombFailsItsMirrorAndTheNextServes) {
    std::mt19937 rng(3);
    const std::string content = test::randomBytes(rng, 100000), bombBytes = bomb(outer.file("bomb.bz2"));
    for (bool sizes : {true, false}) {
        SCOPED_TRACE(sizes ? "size in the manifest" : "no size in the manifest");
        serveMirrorList({m1.url("/patches/"), m2.url("/files/")});
        manifest = json::Json::object();
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        publish("f.bin", content, sizes);
        m1.handle("/patches/f.bin", Response::ok(bombBytes));
        // A staging directory on a disk of 32 MiB, which the bomb's 64 MiB would fill.
        SmallDisk disk(base + "/.temp", 32u << 20);
        ScopedFileSystem useDisk(disk);
        test::LogCapture caseLog;
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_TRUE(installed("f.bin") == content);
        EXPECT_TRUE(caseLog.contains(mirrorFailedLine("f.bin", mirrors[0])));
        EXPECT_TRUE(std::filesystem::is_empty(base + "/.temp")) << "the bomb's output is removed";
    }
}

TEST_F(KnownSizesNetTest, AbsurdSizeClaimsFailTheirMirror) {
    for (const char* claim : {"4398046511104000000", "99999999999999999999999"}) {
        SCOPED_TRACE(claim);
        serveMirrorList({m1.url("/patches/"), m2.url("/files/")});
        manifest = json::Json::object();
        publish("a.bin", "content a", false);
        publish("b.bin", "content b", false);
        for (const char* name : {"/patches/a.bin", "/patches/b.bin"})
            m1.handle(name, Response::ok("").withoutContentLength().header("Content-Length", claim));
        test::LogCapture caseLog;
        auto patcher = makePatcher();
        EXPECT_EQ(patcher->totalSize(), static_cast<std::int64_t>(test::bzip2Compress("content a").size() +
                                                                  test::bzip2Compress("content b").size()));
        EXPECT_TRUE(caseLog.contains(mirrorFailedLine("a.bin", mirrors[0])));
        EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    }
}

// A mirror's claim that the full download is 1 GiB bounds a patch no more: what the patch may decompress
// to follows the bytes that arrived.
TEST_F(KnownSizesNetTest, APatchBombUnderAHugeClaimedSizeHoldsLittleMemory) {
    std::mt19937 rng(4);
    const std::string old = test::structuredBytes(rng, 60000), next = test::editedCopy(rng, old, 10);
    publish("f.bin", next, false);
    publishPatch("f.bin", old, next);
    manifest["f.bin"]["patches"].begin().value().erase("patchSize");
    manifest["f.bin"]["patches"].begin().value().erase("compPatchSize");
    m1.handle("/patches/f.bin", Response::ok("").withoutContentLength().header("Content-Length", "1073741824"));
    m1.handle("/patches/p/f.bin.patch", Response::ok(bomb(outer.file("bomb.bz2"))));
    test::writeFile(base + "/f.bin", old);
    auto patcher = makePatcher();
    ASSERT_EQ(patcher->files()[0]->size(), 1073741824);
    const long before = peakResidentKiB();
    patcher->run(1);
    EXPECT_LT(peakResidentKiB() - before, 32 * 1024 * PKV_RESIDENT_MEMORY_FACTOR);
    EXPECT_TRUE(installed("f.bin") == next);
    EXPECT_TRUE(log.contains("ManagedFile.f.bin INFO Patched file."));
    EXPECT_TRUE(removedFirstMirror("f.bin"));
}

// Version 1 of the game, installed and recorded by a run; then version 2, whose run is watched.
class InstalledContentNetTest : public KnownSizesNetTest {
protected:
    // Installs the file as a run left it an hour ago, and names it in the manifest of version 1.
    void installV1(const std::string& name, const std::string& content) {
        publish(name, content, false);
        std::filesystem::create_directories(std::filesystem::path(base + "/" + name).parent_path());
        test::writeFile(base + "/" + name, content);
        std::filesystem::last_write_time(base + "/" + name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // Runs version 1 (every file up to date, so its digests are recorded); the manifest is then empty
    // for version 2 and the servers forget what they were asked.
    void recordV1() {
        makePatcher()->run(1);
        manifest = json::Json::object();
        m1.clearRequests();
        m2.clearRequests();
    }
    std::size_t requestsFor(const std::string& name) {
        std::size_t n = 0;
        for (const auto* server : {&m1, &m2}) {
            for (const auto& r : server->requests()) n += r.path().find(name) != std::string::npos;
        }
        return n;
    }
};

TEST_F(InstalledContentNetTest, NoRequestForFilesTheRecordsShowUpToDate) {
    std::mt19937 rng(5);
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "dir" + std::to_string(i % 4) + "/f" + std::to_string(i);
        installV1(name, contents[name] = test::randomBytes(rng, 500));
    }
    recordV1();
    // Version 2 changes one file; another was changed on disk since the last run.
    for (const auto& [name, content] : contents) publish(name, content, false);
    publish("dir1/f1", "version 2 of f1", false);
    test::writeFile(base + "/dir2/f2", "damaged");
    auto patcher = makePatcher();
    EXPECT_EQ(heads(m1), 2u) << "only the two files that need work are measured";
    EXPECT_EQ(patcher->totalSize(), static_cast<std::int64_t>(test::bzip2Compress("version 2 of f1").size() +
                                                              test::bzip2Compress(contents["dir2/f2"]).size()));
    patcher->run(1);
    EXPECT_EQ(installed("dir1/f1"), "version 2 of f1");
    EXPECT_TRUE(installed("dir2/f2") == contents["dir2/f2"]);
    EXPECT_EQ(m1.requestCount(), 4u) << "two HEADs and two GETs";
    EXPECT_EQ(m2.requestCount(), 0u);
    std::optional<ToWindow> last;
    while (auto message = queue.tryTake()) last = *message;
    ASSERT_TRUE(last && std::holds_alternative<ProgressUpdate>(*last));
    EXPECT_EQ(std::get<ProgressUpdate>(*last).percentage, 100);
    EXPECT_TRUE(std::get<ProgressUpdate>(*last).text->starts_with("Updated 40 / 40 (")) << describe(*last);

    // Everything up to date: no request at all beyond the mirror list and the manifest. (A file written
    // within the clock tick in which the records were saved is not trusted to them until a run has read
    // it again: the run after the update may measure it.)
    makePatcher()->run(1);
    m1.clearRequests();
    makePatcher()->run(1);
    EXPECT_EQ(m1.requestCount(), 0u);
}

TEST_F(InstalledContentNetTest, AFileHeldUnderAnotherNameIsCopiedNotDownloaded) {
    std::mt19937 rng(6);
    std::map<std::string, std::string> renamed;
    for (int i = 0; i < 5; ++i) {
        installV1("maps/m" + std::to_string(i), renamed["zones/m" + std::to_string(i)] = test::randomBytes(rng, 3000));
    }
    installV1("same.txt", "unchanged");
    recordV1();
    // Version 2 renames the folder; one copy is damaged on disk since, so it alone is downloaded.
    for (const auto& [name, content] : renamed) publish(name, content, false);
    publish("same.txt", "unchanged", false);
    test::writeFile(base + "/maps/m4", "damaged");
    auto patcher = makePatcher();
    patcher->run(1);
    for (const auto& [name, content] : renamed) EXPECT_TRUE(installed(name) == content) << name;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "zones/m" + std::to_string(i);
        EXPECT_EQ(requestsFor(name), 0u) << name << " needs no request";
        EXPECT_TRUE(log.contains("ManagedFile." + name + " INFO Copied " + base + "/" + name + " from " + base +
                                 "/maps/m" + std::to_string(i) + "."));
    }
    EXPECT_EQ(requestsFor("zones/m4"), 2u) << "HEAD and GET of the one whose source is gone";
    EXPECT_TRUE(std::filesystem::exists(base + "/maps/m0")) << "the old files stay where they are";
}

TEST_F(InstalledContentNetTest, APatchPublishedForAnotherInstalledFilesDigestIsAppliedToIt) {
    std::mt19937 rng(7);
    const std::string v1 = test::structuredBytes(rng, 80000), v2 = test::editedCopy(rng, v1, 10);
    installV1("old/engine.dat", v1);
    recordV1();
    publish("new/engine.dat", v2, false);
    publishPatch("new/engine.dat", v1, v2);
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_TRUE(installed("new/engine.dat") == v2);
    EXPECT_TRUE(installed("old/engine.dat") == v1) << "the file patched from is only read";
    EXPECT_TRUE(log.contains("ManagedFile.new/engine.dat INFO Patched file."));
    auto requests = m1.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method + " " + requests.back().path(), "GET /patches/p/new/engine.dat.patch");
    EXPECT_EQ(requestsFor("/patches/new/engine.dat"), 1u) << "its HEAD, and no full download";
}

}  // namespace
}  // namespace pkv
