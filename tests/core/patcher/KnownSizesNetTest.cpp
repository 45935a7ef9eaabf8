// SPDX-License-Identifier: Apache-2.0
// Sizes that the manifest gives, and sizes that mirrors claim, against real HTTPS servers on loopback:
// what is asked, what a mirror's answer may come to, and what a mirror that lies costs.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <random>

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
        SmallDisk disk(tmp, 32u << 20);
        ScopedFileSystem useDisk(disk);
        test::LogCapture caseLog;
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_TRUE(installed("f.bin") == content);
        EXPECT_TRUE(caseLog.contains(mirrorFailedLine("f.bin", mirrors[0])));
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the bomb's output is removed";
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

}  // namespace
}  // namespace pkv
