// SPDX-License-Identifier: Apache-2.0
// How the patcher writes game files: a whole new file renamed into place, never through a link, with
// the old file byte-identical after any failure, normal modes, and one run per installation.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "FakeFileSystem.h"
#include "PatcherFixture.h"
#include "errors/Error.h"
#include "messages/Texts.h"
#include "patcher/ManagedFile.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PatcherErrors.h"
#include "platform/FileSystem.h"
#include "platform/InstallationLock.h"
#include "support/OutsideTools.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Writes through the real file system until `budget` bytes have gone out, then fails as a full disk.
class FullDisk : public test::FakeFileSystem {
public:
    explicit FullDisk(std::size_t budget) : budget_(budget) {}
    void writeBytes(RawFile& file, const char* data, std::size_t size) const override {
        std::lock_guard lock(mutex_);
        if (size > budget_) throw FileSystemError("Cannot write " + file.path() + ": disk full", file.path(), ENOSPC);
        budget_ -= size;
        FileSystem::writeBytes(file, data, size);
    }

private:
    mutable std::mutex mutex_;
    mutable std::size_t budget_;
};

class FileWritesTest : public ::testing::Test, public test::PatcherFixture {
protected:
    // An old and a new version of "f.bin", the new one three times as large, with a patch between them.
    void publishVersions(bool withPatch) {
        std::mt19937 rng(3);
        old = test::structuredBytes(rng, 30000);
        next = test::editedCopy(rng, old, 10) + test::randomBytes(rng, 60000);
        publish("f.bin", next);
        if (withPatch) addPatch("f.bin", old, next);
    }
    // Nothing but the managed file, the lock and the empty staging directory in the installation, nothing
    // in the system's temporary directory.
    void expectNoLeftovers() {
        EXPECT_EQ(entriesIn(base), (std::vector<std::string>{".pkv-digests", ".pkv-patch.lock", ".temp", "f.bin"}));
        EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{});
    }
    std::string old, next;
};

TEST_F(FileWritesTest, ALinkAtTheTargetIsReplacedAndWhatItPointsToIsUntouched) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    struct Case {
        const char* path;
        bool patch;
        bool crossDevice;
    } cases[] = {{"patch published for what the link names", true, false},
                 {"full download", false, false},
                 {"download across file systems", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::LogCapture caseLog;
        fs::remove_all(base);
        fs::create_directories(base);
        manifest = json::Json::object();
        publishVersions(c.patch);
        std::string outside = outer.file("outside-" + std::string(c.path));
        test::writeFile(outside, old);
        fs::create_symlink(outside, base + "/f.bin");
        test::FakeFileSystem files;
        files.renamesCrossDevices = c.crossDevice;
        ScopedFileSystem scoped(files);
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_FALSE(fs::is_symlink(base + "/f.bin"));
        EXPECT_TRUE(installed("f.bin") == next);
        EXPECT_TRUE(test::readFile(outside) == old) << "nothing is written through the link";
        // What the link names is not read either: no patch is applied to it, the full download replaces it.
        EXPECT_FALSE(caseLog.contains("ManagedFile.f.bin INFO Patched file."));
        EXPECT_TRUE(caseLog.contains("ManagedFile.f.bin INFO Downloaded " + base + "/f.bin fresh."));
        expectNoLeftovers();
    }
}

TEST_F(FileWritesTest, AFailedWriteLeavesTheOldFileByteIdenticalAndNothingBeside) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    for (bool patch : {true, false}) {
        for (bool crossDevice : {false, true}) {
            SCOPED_TRACE(std::string(patch ? "patch" : "full download") + (crossDevice ? ", across file systems" : ""));
            fs::remove_all(base);
            fs::create_directories(base);
            manifest = json::Json::object();
            publishVersions(patch);
            install("f.bin", old);
            ::chmod((base + "/f.bin").c_str(), 0640);
            FullDisk files(40000);
            files.renamesCrossDevices = crossDevice;
            ScopedFileSystem scoped(files);
            auto patcher = makePatcher();
            EXPECT_THROW(patcher->run(1), FileSystemError);
            EXPECT_TRUE(installed("f.bin") == old);
            EXPECT_EQ(modeOf(base + "/f.bin"), 0640u);
            expectNoLeftovers();
        }
    }
}

// The case that was seen: on a 64 KiB file system, a 30 KB file patched to 90 KB.
TEST_F(FileWritesTest, PatchOnAFullFileSystemLeavesTheOldFile) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::remove_all(base);
    fs::create_directories(base);
    if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{base};
    publishVersions(true);
    install("f.bin", old);
    auto patcher = makePatcher();
    EXPECT_THROW(patcher->run(1), FileSystemError);
    EXPECT_TRUE(installed("f.bin") == old);
    EXPECT_TRUE(log.contains("ManagedFile.f.bin INFO Patch located! Patching..."));
    expectNoLeftovers();
}

TEST_F(FileWritesTest, NewFilesGetTheUmasksModeAndReplacedOnesKeepTheirs) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(6);
    publish("new.bin", "new file");
    publish("replaced.bin", "version 2");
    std::string patchedOld = test::structuredBytes(rng, 20000), patchedNew = test::editedCopy(rng, patchedOld, 5);
    publish("patched.bin", patchedNew);
    addPatch("patched.bin", patchedOld, patchedNew);
    install("replaced.bin", "version 1");
    install("patched.bin", patchedOld);
    ::chmod((base + "/replaced.bin").c_str(), 0604);
    ::chmod((base + "/patched.bin").c_str(), 0750);
    makePatcher()->run(1);
    EXPECT_EQ(installed("patched.bin"), patchedNew);
    // The umask is read once per process; the test runs with the one it was started with.
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(modeOf(base + "/new.bin"), 0666u & ~mask);
    EXPECT_EQ(modeOf(base + "/replaced.bin"), 0604u);
    EXPECT_EQ(modeOf(base + "/patched.bin"), 0750u);
}

TEST_F(FileWritesTest, NotEnoughFreeSpaceFailsWithAClearDescriptionAndLeavesTheOldFile) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(8);
    struct Case {
        const char* what;
        std::string content;
        bool patch;
        std::string directory;  // the one with too little space
        std::uint64_t freeBytes;
        std::string expected;
    } cases[] = {
        {"download larger than the free space", test::randomBytes(rng, 1500000), false, "staging", 512 * 1024,
         "need 2 MiB, 0 MiB free"},
        {"download whose content keeps growing", std::string(40 << 20, '\0'), false, "staging", 4 << 20,
         "need 16 MiB, 4 MiB free"},
        {"download larger than the installation's free space", test::randomBytes(rng, 1500000), false, "base",
         512 * 1024, "need 2 MiB, 0 MiB free"},
        {"patch whose result is larger than the free space", "", true, "base", 32 * 1024, "need 1 MiB, 0 MiB free"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture caseLog;
        fs::remove_all(base);
        fs::create_directories(base);
        manifest = json::Json::object();
        if (c.patch) {
            publishVersions(true);
        } else {
            old = "the old version";
            publish("f.bin", c.content);
        }
        install("f.bin", old);
        test::FakeFileSystem files;
        const std::string directory = c.directory == "staging" ? base + "/.temp" : base;
        files.freeSpace[directory] = c.freeBytes;
        ScopedFileSystem scoped(files);
        auto patcher = makePatcher();
        try {
            patcher->run(1);
            ADD_FAILURE() << "the run succeeded";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(std::string(e.what()), "not enough free space in " + directory + ": " + c.expected);
        }
        EXPECT_TRUE(installed("f.bin") == old);
        expectNoLeftovers();
    }
}

#ifndef PKV_RESIDENT_MEMORY_FACTOR
#define PKV_RESIDENT_MEMORY_FACTOR 1
#endif

TEST_F(FileWritesTest, EndlessPatchIsABrokenTransferWithMemoryBounded) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    publishVersions(true);
    install("f.bin", old);
    // 64 MiB of content out of a few kilobytes (made by the bzip2 tool, so that this process never
    // holds the 64 MiB itself): without a bound the whole of it would be held.
    ASSERT_EQ(test::runCommand("head -c 64M /dev/zero | bzip2 -9 > " + outer.file("bomb.bz2")), 0);
    std::string bomb = test::readFile(outer.file("bomb.bz2"));
    std::string patchName = manifest["f.bin"]["patches"].begin().value()["filename"];
    server.serve(downloadUrl(mirrorBases[0], patchName), bomb);
    auto patcher = makePatcher();
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    patcher->run(1);
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024 * PKV_RESIDENT_MEMORY_FACTOR)
        << "peak memory grew by more than " << 32 * PKV_RESIDENT_MEMORY_FACTOR << " MiB (in KiB)";
    EXPECT_TRUE(installed("f.bin") == next) << "the next mirror served the patch";
    EXPECT_TRUE(log.contains("ManagedFile.f.bin INFO Patched file."));
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrorBases[1]});
    auto lines = log.records();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& r) { return r.find("patch longer than ") != std::string::npos; }));
}

// The free space is the seam's: the installation's disk has 1 MiB, and a fresh install needs 5.
TEST_F(FileWritesTest, AnUpdateThatCannotFitIsRefusedBeforeTheFirstTransferAndAnUpToDateOneRuns) {
    std::mt19937 rng(12);
    std::vector<std::string> contents;
    for (const char* name : {"a.bin", "data/b.bin", "data/c.bin"}) {
        contents.push_back(test::randomBytes(rng, 1500000));
        publish(name, contents.back());
    }
    test::FakeFileSystem files;
    files.freeSpace[base] = 1 << 20;
    files.disks[base] = "/mnt/games";
    ScopedFileSystem scoped(files);
    auto patcher = makePatcher();
    try {
        patcher->run(2);
        ADD_FAILURE() << "the run began";
    } catch (const NotEnoughSpaceForUpdateError& e) {
        EXPECT_EQ(e.disk(), "/mnt/games");
        EXPECT_EQ(e.needMiB(), 5u);
        EXPECT_EQ(e.freeMiB(), 1u);
        EXPECT_EQ(std::string(e.what()),
                  "not enough free space for the update of " + base + " on /mnt/games: need 5 MiB, 1 MiB free");
    }
    for (const auto& request : server.requests()) EXPECT_FALSE(request.starts_with("GET https://m")) << request;

    install("a.bin", contents[0]);
    install("data/b.bin", contents[1]);
    install("data/c.bin", contents[2]);
    files.freeSpace[base] = 0;
    makePatcher()->run(2);  // nothing to write, nothing asked of the disk
}

TEST_F(FileWritesTest, LeftoversOfAStoppedRunAreRemovedByTheNext) {
    publish("sub/a.bin", "a");
    install("sub/.pkv-new-abcd1234", "half a file");
    install(".pkv-new-0123_xyz", "half another");
    install("sub/keep.txt", "not ours");
    makePatcher()->run(1);
    EXPECT_EQ(entriesIn(base), (std::vector<std::string>{".pkv-digests", ".pkv-patch.lock", ".temp", "sub", "sub/a.bin",
                                                         "sub/keep.txt"}));
}

TEST_F(FileWritesTest, ASecondRunWaitsForTheFirstProcessToEnd) {
    publish("a.bin", "a");
    auto patcher = makePatcher();
    drain();
    // Another process holds the installation and is then killed: the OS releases its lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        InstallationLock lock(base + "/.pkv-patch.lock");
        lock.lock();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The waiting run says so on the queue and in the log before the holder ends.
    std::optional<ToWindow> shown;
    bool logged = false;
    std::thread killer([&] {
        for (int i = 0; i < 12000 && !(shown = queue.tryTake()); ++i) std::this_thread::sleep_for(5ms);
        logged = log.contains("Patcher INFO Waiting for another patch run on " + base + " to finish...");
        ::kill(holder, SIGKILL);
    });
    patcher->run(1);
    killer.join();
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(installed("a.bin"), "a");
    EXPECT_EQ(shown, test::status(texts::WaitingForOtherPatchRun));
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pkv
