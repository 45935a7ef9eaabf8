// SPDX-License-Identifier: Apache-2.0
// Processes killed (SIGKILL) at random moments: a patch run against a loopback mirror, and a process
// saving the .users store. Whatever moment the kill hits, no managed file holds content that was not
// verified (a patched file written in place may be partial, and then fails its digest), the next run
// repairs everything, and the store file stays readable with every account it had.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "core/patcher/PatchFixtures.h"
#include "json/JsonText.h"
#include "patcher/PartialDownload.h"
#include "patcher/Patcher.h"
#include "patcher/Sha1.h"
#include "platform/FileSystem.h"
#include "savedlogins/SavedLoginsDecoder.h"
#include "savedlogins/XzContainer.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"
#include "support/TlsServer.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Response;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 30;

struct Version {
    std::optional<std::string> old;  // installed before the run (none: absent)
    std::string next;
};

class PatchInstallation {
public:
    explicit PatchInstallation(const std::string& tmpDir) : tmp_(tmpDir) {
        base_ = dir_.path() + "/game";
        std::mt19937 rng(99);
        for (int i = 0; i < 4; ++i) {
            Version v;
            v.next = test::randomBytes(rng, 150000);
            if (i < 2) v.old = test::randomBytes(rng, 100000);  // replaced by a full download
            files_["data/f" + std::to_string(i) + ".bin"] = v;
        }
        // Patched from its old version.
        Version engine;
        engine.old = test::structuredBytes(rng, 400000);
        engine.next = test::editedCopy(rng, *engine.old, 30);
        files_["engine.bin"] = engine;

        json::Json manifest = json::Json::object();
        for (const auto& [name, v] : files_) {
            std::string compressed = test::bzip2Compress(v.next);
            manifest[name] = {{"only", {"linux"}},
                              {"hash", sha1Hex(v.next)},
                              {"dl", nullptr},
                              {"compHash", sha1Hex(compressed)},
                              {"patches", json::Json::object()}};
            server_.handle("/files/" + name, Response::ok(compressed));
        }
        test::writeFile(dir_.file("old"), *engine.old);
        test::writeFile(dir_.file("new"), engine.next);
        if (test::runCommand("bsdiff " + dir_.file("old") + " " + dir_.file("new") + " " + dir_.file("patch")) != 0) {
            throw std::runtime_error("bsdiff failed");
        }
        std::string patch = test::readFile(dir_.file("patch"));
        manifest["engine.bin"]["patches"][sha1Hex(*engine.old)] = {
            {"filename", "p/engine.patch"}, {"patchHash", sha1Hex(patch)}, {"compPatchHash", "unused"}};
        server_.handle("/files/p/engine.patch", Response::ok(test::bzip2Compress(patch)));
        server_.handle("/api/mirrors",
                       Response::ok(json::Json(std::vector<std::string>{server_.url("/files/")}).dump()));
        server_.handle("/content/patchmanifest.txt", Response::ok(manifest.dump()));
    }

    // The installation as it was before any run.
    void reset() const {
        fs::remove_all(base_);
        fs::create_directories(base_ + "/data");
        for (const auto& [name, v] : files_) {
            if (v.old) test::writeFile(base_ + "/" + name, *v.old);
        }
    }

    // Requests the mirror has been sent so far, over every run; a kill is timed by them.
    std::size_t requests() const { return server_.requestCount(); }
    // Waits until the mirror has had `count` requests, or the child has ended (a run that an earlier kill
    // left half done may send fewer).
    bool waitForRequests(std::size_t count, pid_t child) const {
        for (auto giveUp = Clock::now() + 120s; Clock::now() < giveUp;) {
            if (server_.waitForRequests(count, 20ms)) return true;
            if (test::childEnded(child)) return false;
        }
        return false;
    }

    test::Child start() const {
        return test::spawnSelf({"--patch-child", "127.0.0.1:" + std::to_string(server_.port()), server_.caFile()},
                               {{"PATCHER_BASE", base_}, {"TMPDIR", tmp_}});
    }

    // Every managed file holds its old content or its new content (a file new to the installation
    // may be absent); nothing else is in the installation but its lock file and the new files that
    // runs write beside their targets before renaming them into place.
    // What the kills left, over all of them: runs stopped with some files new and some old, and new
    // files beside their targets.
    struct Seen {
        int halfDone = 0, leftovers = 0, kept = 0;
    };

    void expectNothingUnverified(const std::string& when, Seen& seen) const {
        SCOPED_TRACE(when);
        int fresh = 0, stale = 0;
        for (const auto& [name, v] : files_) {
            std::string path = base_ + "/" + name;
            if (!fs::exists(path)) {
                EXPECT_FALSE(v.old.has_value()) << name << " was replaced, and is never absent";
                continue;
            }
            std::string content = test::readFile(path);
            if (content == v.next) {
                ++fresh;
            } else if (v.old && content == *v.old) {
                ++stale;
            } else {
                ADD_FAILURE() << name << " holds content that was never verified";
            }
        }
        seen.halfDone += fresh > 0 && stale > 0;
        for (const auto& e : fs::recursive_directory_iterator(base_)) {
            if (e.is_directory()) continue;
            std::string name = fs::relative(e.path(), base_).string();
            // Downloads staged in the installation's ".temp", which the next run sweeps.
            bool leftover = isReplacementFileName(e.path().filename().string()) ||
                            (name.starts_with(".temp/") && isTempFileName(e.path().filename().string()));
            seen.leftovers += leftover;
            // A download's compressed bytes, kept for the next run to go on from.
            bool kept = name.starts_with(std::string(kPartialDownloadsName) + "/");
            seen.kept += kept;
            EXPECT_TRUE(files_.count(name) > 0 || leftover || kept || name == kInstallationLockName ||
                        name == kDigestRecordsName)
                << "stray file " << name;
        }
    }

    // Up to date, with no leftover of the earlier runs.
    void expectUpToDate() const {
        for (const auto& [name, v] : files_) EXPECT_TRUE(test::readFile(base_ + "/" + name) == v.next) << name;
        for (const auto& e : fs::recursive_directory_iterator(base_)) {
            if (e.is_directory()) continue;
            std::string name = fs::relative(e.path(), base_).string();
            EXPECT_TRUE(files_.count(name) > 0 || name == kInstallationLockName || name == kDigestRecordsName)
                << e.path();
        }
    }

private:
    test::TempDir dir_;
    std::string base_, tmp_;
    std::map<std::string, Version> files_;
    test::TlsServer server_;
};

void killPatchRunsAtRandomMoments(const std::string& tmpDir, int kills) {
    PatchInstallation install(tmpDir);
    install.reset();
    // A whole undisturbed run counts the requests a run sends and the time one step takes. Each kill
    // waits for a chosen request to arrive (so a loaded machine shifts the kill along with the run),
    // then up to one step more, which lands it in the writing and renaming after an answer.
    const std::size_t before = install.requests();
    auto started = Clock::now();
    test::Child first = install.start();
    ASSERT_EQ(test::waitChild(first.pid), 0);
    const auto whole = Clock::now() - started;
    const std::size_t perRun = install.requests() - before;
    ASSERT_GT(perRun, 0u);
    install.expectUpToDate();
    const auto step = std::chrono::duration_cast<std::chrono::microseconds>(whole) / perRun;

    std::mt19937 rng(20240611);
    install.reset();
    int killedRunning = 0;
    PatchInstallation::Seen seen;
    for (int k = 0; k < kills; ++k) {
        if (k % 2 == 1) install.reset();  // every other kill hits a run that an earlier kill left half done
        const std::size_t request = std::uniform_int_distribution<std::size_t>(1, perRun)(rng);
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
            step * std::uniform_real_distribution<double>(0, 1)(rng));
        const std::size_t sent = install.requests();
        test::Child child = install.start();
        if (install.waitForRequests(sent + request, child.pid)) std::this_thread::sleep_for(delay);
        kill(child.pid, SIGKILL);
        killedRunning += test::waitChild(child.pid) == -SIGKILL;
        install.expectNothingUnverified("after kill " + std::to_string(k), seen);
    }
    EXPECT_GE(killedRunning, kills / 2) << "most kills hit a running patcher";
    std::cout << killedRunning << " of " << kills << " kills hit a running patcher; left " << seen.halfDone
              << " half-done installations, " << seen.leftovers << " new files beside their targets and " << seen.kept
              << " files of kept downloads\n";

    test::Child last = install.start();
    ASSERT_EQ(test::waitChild(last.pid), 0) << "the next run repairs every file";
    install.expectUpToDate();
}

TEST(CrashSafety, KilledPatchRunNeverPutsAnUnverifiedFileInPlace) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    test::TempDir tmp;
    killPatchRunsAtRandomMoments(tmp.path(), kKills);
}

// With the system's temporary directory on another file system: downloads are staged in the
// installation all the same, and renamed into place.
TEST(CrashSafety, KilledPatchRunAcrossFileSystemsNeverPutsAPartialCopyInPlace) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    struct stat shm {
    }, here{};
    if (stat("/dev/shm", &shm) != 0 || stat(fs::temp_directory_path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system for temporary files";
    }
    std::string tmp = "/dev/shm/pkv-crash-" + std::to_string(getpid());
    fs::create_directories(tmp);
    killPatchRunsAtRandomMoments(tmp, kKills / 2);
    fs::remove_all(tmp);
}

// A run killed in the middle of a download leaves its compressed bytes: the next run asks the mirror only
// for the rest, of the same version.
TEST(CrashSafety, KilledDownloadGoesOnFromItsKeptBytesAtTheNextRun) {
    test::TempDir dir;
    const std::string base = dir.path() + "/game", tmp = dir.path() + "/tmp";
    fs::create_directories(tmp);
    std::mt19937 rng(31);
    const std::string content = test::randomBytes(rng, 1500000);
    const std::string compressed = test::bzip2Compress(content);
    const std::size_t half = compressed.size() / 2;
    test::TlsServer server;
    auto gets = std::make_shared<std::atomic<int>>(0);
    server.handle("/files/big.bin", [=](const test::Request& r) {
        if (r.method == "HEAD") return Response::ok(compressed);
        // The first run gets half of it and then nothing more, until it is killed.
        Response answer = Response::file(r, compressed, "\"v1\"");
        return (*gets)++ == 0 ? answer.idleMidBody(half, 60000) : answer;
    });
    server.handle("/api/mirrors", Response::ok(json::Json(std::vector<std::string>{server.url("/files/")}).dump()));
    json::Json manifest = {{"big.bin",
                            {{"only", {"linux"}},
                             {"hash", sha1Hex(content)},
                             {"dl", nullptr},
                             {"compHash", sha1Hex(compressed)},
                             {"patches", json::Json::object()}}}};
    server.handle("/content/patchmanifest.txt", Response::ok(manifest.dump()));
    auto start = [&] {
        return test::spawnSelf({"--patch-child", "127.0.0.1:" + std::to_string(server.port()), server.caFile()},
                               {{"PATCHER_BASE", base}, {"TMPDIR", tmp}});
    };
    const std::string kept = base + "/" + kPartialDownloadsName + "/" + PartialDownload::keyOf("big.bin") + ".part";
    test::Child first = start();
    const bool halfKept = test::waitFor(
        [&] {
            std::error_code ec;
            return fs::file_size(kept, ec) == half;
        },
        60s);
    kill(first.pid, SIGKILL);
    EXPECT_EQ(test::waitChild(first.pid), -SIGKILL);
    ASSERT_TRUE(halfKept);

    test::Child next = start();
    ASSERT_EQ(test::waitChild(next.pid), 0);
    EXPECT_TRUE(test::readFile(base + "/big.bin") == content);
    const test::Request last = server.requests().back();
    EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(half) + "-");
    EXPECT_EQ(last.header("If-Range"), "\"v1\"");
    EXPECT_FALSE(fs::exists(kept));
}

TEST(CrashSafety, StoreKilledDuringSavesStaysReadableWithEveryAccount) {
    test::TempDir dir;
    const std::string path = dir.file(".users");
    std::mt19937 rng(5);
    std::set<std::string> seen;
    int killedSaving = 0;
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        test::Child child = test::spawnSelf({"--store-child", path, std::to_string(k)}, {}, true);
        bool saved = test::readByte(child.outputFd, 20);
        if (saved)
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
        kill(child.pid, SIGKILL);
        killedSaving += test::waitChild(child.pid) == -SIGKILL;
        close(child.outputFd);
        ASSERT_TRUE(saved) << "the child saved once";

        auto bytes = readFileBytes(path);
        ASSERT_TRUE(bytes);
        auto text = decompress_lzma(*bytes);
        ASSERT_TRUE(text) << "the file unpacks";
        json::Json value;
        ASSERT_NO_THROW(value = json::parseJsonBytes(*text)) << "the whole text is there";
        std::ostringstream ignored;
        SavedLogins record = SavedLoginsDecoder(ignored).decode(*text);
        std::set<std::string> names;
        for (const auto& [name, cookie] : record.pairs) {
            names.insert(name);
            ASSERT_TRUE(cookie && cookie->starts_with("cookie-")) << name;
        }
        for (const auto& name : seen) EXPECT_TRUE(names.count(name)) << name << " was lost";
        seen = names;
    }
    EXPECT_EQ(killedSaving, kKills);
    EXPECT_FALSE(seen.empty());
}

// Across file systems a move is a copy: it goes beside the target under a name of its own and is then
// renamed over the target, so the target holds its old content until the new one is whole.
TEST(CrashSafety, MoveAcrossFileSystemsCopiesBesideTheTargetThenRenames) {
    struct OtherDevice : FileSystem {
        std::string tempDir, target;
        mutable std::vector<std::string> targetAtEachRename;
        std::error_code renameEntry(const std::string& from, const std::string& to) const override {
            if (to == target) targetAtEachRename.push_back(fs::exists(target) ? test::readFile(target) : "<none>");
            if (from.rfind(tempDir, 0) == 0) return std::make_error_code(std::errc::cross_device_link);
            return FileSystem::renameEntry(from, to);
        }
    } other;
    test::TempDir dir;
    other.tempDir = dir.file("tmp");
    other.target = dir.file("game/file.bin");
    fs::create_directories(other.tempDir);
    fs::create_directories(dir.file("game"));
    test::writeFile(other.target, "old content");
    test::writeFile(other.tempDir + "/pkv-download", "new content");
    ScopedFileSystem scoped(other);

    moveFile(other.tempDir + "/pkv-download", other.target);
    EXPECT_EQ(test::readFile(other.target), "new content");
    EXPECT_EQ(other.targetAtEachRename, (std::vector<std::string>{"old content", "old content"}))
        << "the failed rename, then the rename of the whole copy";
    EXPECT_FALSE(fs::exists(other.tempDir + "/pkv-download"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("game")), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pkv
