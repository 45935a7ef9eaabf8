// SPDX-License-Identifier: Apache-2.0
// The patch run against fake mirrors: what ends up on disk, in the mirror list, in the run log and on
// the queue to the window.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <random>
#include <thread>

#include "FakeFileSystem.h"
#include "PatcherFixture.h"
#include "messages/Texts.h"
#include "patcher/DigestRecords.h"
#include "patcher/ManagedFile.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "platform/InstallationLock.h"
#include "support/OutsideTools.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using test::Route;

// Exercises the patcher in two phases: construction fetches the mirror list and the manifest,
// creates directories and sends a HEAD for the managed files, and run() then brings those files up
// to date. Content, old files and broken routes therefore have to be set up before makePatcher(),
// and drain() clears the construction's messages where a test checks only those of the run. Both
// fixtures take the server, log, queue and directories from test::PatcherFixture; the Windows one
// adds a fake file system and its own working directory. Each test gets a new fixture object, but
// routes changed within a test stay changed for its later makePatcher() calls.
class PatcherTest : public ::testing::Test, public test::PatcherFixture {};

ToWindow progress(std::int64_t percentage, const std::string& text) { return ProgressUpdate{percentage, text}; }

TEST_F(PatcherTest, FreshInstallDownloadsEveryFileThroughTheFirstMirror) {
    std::mt19937 rng(1);
    std::string engine = test::randomBytes(rng, 200000), phase = test::structuredBytes(rng, 50000);
    publish("Pellwick", engine);
    publish("data/phases/phase_3.mf", phase, "downloads/phase_3.mf.bz2");
    publish("readme.txt", "hello");
    auto patcher = makePatcher();

    EXPECT_EQ(drain(), (std::vector<ToWindow>{test::status(texts::GUI_FetchingMirrors),
                                              test::status(texts::GUI_FetchingManifest),
                                              test::status(texts::GUI_CheckingForUpdates)}));
    EXPECT_TRUE(fs::is_directory(base + "/data/phases")) << "directories are made at construction";
    EXPECT_EQ(server.lastOptions.userAgent, "Brackenway/1.5.9 (linux)");
    EXPECT_EQ(server.lastOptions.connectTimeoutSeconds, 30);
    EXPECT_EQ(server.lastOptions.stallTimeoutSeconds, 15);
    EXPECT_EQ(server.count("HEAD https://m1.test/patches/downloads/phase_3.mf.bz2"), 1);
    EXPECT_EQ(patcher->totalSize(),
              static_cast<std::int64_t>(test::bzip2Compress(engine).size() + test::bzip2Compress(phase).size() +
                                        test::bzip2Compress("hello").size()));

    patcher->run(1);
    EXPECT_TRUE(installed("Pellwick") == engine);
    EXPECT_TRUE(installed("data/phases/phase_3.mf") == phase);
    EXPECT_EQ(installed("readme.txt"), "hello");
    EXPECT_TRUE(entriesIn(tmp).empty()) << "the system's temporary directory is not used";
    EXPECT_TRUE(entriesIn(base + "/.temp").empty()) << "downloads staged in the installation were moved into place";
    EXPECT_EQ(server.count("GET https://m2.test/Pellwick"), 0);
    EXPECT_EQ(patcher->mirrorsCopy(), mirrorBases);
    for (const auto& f : patcher->files()) EXPECT_EQ(f->downloaded(), f->size()) << f->name();

    auto messages = drain();
    ASSERT_FALSE(messages.empty());
    const auto* last = std::get_if<ProgressUpdate>(&messages.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->percentage, 100);
    const std::string kib = std::to_string((patcher->totalSize() + 512) / 1024);
    EXPECT_TRUE(last->text->starts_with("Updated 3 / 3 (")) << *last->text;
    EXPECT_TRUE(last->text->ends_with(" MiB/s, " + kib + " of " + kib + " KiB)")) << *last->text;

    const std::string loc = base + "/data/phases/phase_3.mf";
    EXPECT_TRUE(log.contains("Patcher INFO Patcher base configured to " + base));
    EXPECT_TRUE(log.contains("ManagedFile.data/phases/phase_3.mf INFO Requesting HEAD..."));
    EXPECT_TRUE(
        log.contains("ManagedFile.data/phases/phase_3.mf INFO " + loc + " did not exist, downloading fresh..."));
    EXPECT_TRUE(log.contains("ManagedFile.data/phases/phase_3.mf INFO Downloaded " + loc + " fresh."));
    EXPECT_TRUE(log.contains("Patcher INFO Running patcher."));
    EXPECT_TRUE(log.contains("Patcher INFO Patching concluded."));
}

TEST_F(PatcherTest, UpToDateInstallationIsOnlyReadAndReportsEachFile) {
    publish("a.bin", "aaaa");
    publish("b/b.bin", "bbbb");
    install("a.bin", "aaaa");
    install("b/b.bin", "bbbb");
    auto patcher = makePatcher();
    drain();
    auto before = server.requests().size();
    patcher->run(1);
    EXPECT_EQ(server.requests().size(), before) << "no request beyond the HEADs of the construction";
    // Each completion flushes the queue, so only the last progress message is left waiting.
    EXPECT_EQ(drain(), std::vector<ToWindow>{progress(100, "Updated 2 / 2 (0.0 MiB/s, 0 of 0 KiB)")});
    EXPECT_EQ(log.count("ManagedFile.a.bin INFO File is up to date."), 1);
}

TEST_F(PatcherTest, PatchIsAppliedWhenOneIsPublishedForTheCurrentDigest) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::mt19937 rng(2);
    std::string old = test::randomBytes(rng, 120000);
    std::string next = test::editedCopy(rng, old, 20);
    publish("game.bin", next);
    addPatch("game.bin", old, next);
    install("game.bin", old);
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_TRUE(installed("game.bin") == next);
    EXPECT_EQ(server.count("GET https://m1.test/patches/game.bin"), 0) << "no full download";
    EXPECT_TRUE(log.contains("ManagedFile.game.bin INFO Patch located! Patching..."));
    EXPECT_TRUE(log.contains("ManagedFile.game.bin INFO Patched file."));
    EXPECT_EQ(patcher->files()[0]->downloaded(), patcher->files()[0]->size());
}

TEST_F(PatcherTest, PatchWithTheWrongDigestFallsBackToAFullDownload) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    std::string old = "old content of the file", next = "new content of the file!";
    publish("f.bin", next);
    auto& record = addPatch("f.bin", old, next);
    record["patchHash"] = std::string(40, '0');
    install("f.bin", old);
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_EQ(installed("f.bin"), next);
    EXPECT_TRUE(log.contains("ManagedFile.f.bin WARNING Patch hash mismatch, expected " + std::string(40, '0') +
                             ", got " + sha1Hex(test::readFile(outer.file("p.patch")))));
    EXPECT_TRUE(log.contains("ManagedFile.f.bin INFO Patching failed! Downloading fresh..."));
    EXPECT_FALSE(log.contains("ManagedFile.f.bin INFO Downloaded " + base + "/f.bin fresh."));
    EXPECT_EQ(patcher->mirrorsCopy(), mirrorBases) << "the mirror that served the patch stays";
}

TEST_F(PatcherTest, PatchRecordWithoutAllItsFieldsFailsTheRunWithoutFullDownload) {
    PKV_SKIP_WITHOUT_TOOL("bsdiff", "bsdiff");
    publish("f.bin", "new");
    addPatch("f.bin", "old", "new").erase("compPatchHash");
    install("f.bin", "old");
    auto patcher = makePatcher();
    try {
        patcher->run(1);
        FAIL() << "run succeeded";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Patch descriptor is not fully qualified; it has missing parameters");
    }
    EXPECT_EQ(installed("f.bin"), "old");
    EXPECT_EQ(server.count("GET https://m1.test/patches/f.bin"), 0);
}

// Digests are compared as text, and the computed one is lowercase. The installed file therefore
// looks outdated although its content is right, and the fresh copy is then refused for the same
// reason.
TEST_F(PatcherTest, UppercaseDigestNeverMatchesAndTheDownloadFailsItsCheck) {
    publish("f.bin", "content");
    std::string upper = manifest["f.bin"]["hash"];
    // The cast to unsigned char is required because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest["f.bin"]["hash"] = upper;
    install("f.bin", "content");
    auto patcher = makePatcher();
    // A digest mismatch ends the run: it neither drops the mirror nor counts as a network failure
    // that another mirror could cure.
    EXPECT_THROW(patcher->run(1), HashMismatchException);
    EXPECT_TRUE(
        log.contains("ManagedFile.f.bin WARNING Hash mismatch, expected " + upper + ", got " + sha1Hex("content")));
    EXPECT_TRUE(log.contains("ManagedFile.f.bin ERROR ")) << "the failure's own (empty) text";
    EXPECT_FALSE(log.contains("Patcher WARNING Failed to patch, retrying with a single worker"));
    EXPECT_EQ(server.count("GET https://m2.test/f.bin"), 0) << "no other mirror is tried";
    EXPECT_TRUE(entriesIn(tmp).empty()) << "the refused download is removed";
    EXPECT_EQ(installed("f.bin"), "content");
}

TEST_F(PatcherTest, MirrorListSourcesInOrder) {
    const auto& sources = config.mirrorListSources;
    {
        SCOPED_TRACE("a body that is not JSON stops at once");
        server.serve(sources[0], Route{200, "<html>Maintenance</html>"});
        EXPECT_THROW(makePatcher(), json::JsonError);
        EXPECT_EQ(server.count("GET " + sources[1]), 0);
    }
    {
        SCOPED_TRACE("an error status, and a dead source, move on to the next");
        server.serve(sources[0], Route{503, R"(["https://m1.test/patches/"])"});
        server.kill(sources[1]);
        server.serve(sources[2], Route{200, R"(["https://m2.test/files"])"});
        publish("x", "x");
        auto patcher = makePatcher();
        EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{"https://m2.test/files"});
        EXPECT_TRUE(log.contains("Patcher ERROR Error fetching from " + sources[0]));
        EXPECT_TRUE(log.contains("Patcher ERROR Error fetching from " + sources[1]));
    }
}

TEST_F(PatcherTest, NoMirrorListSourceReachable) {
    for (const auto& s : config.mirrorListSources) server.kill(s);
    try {
        makePatcher();
        FAIL();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.url(), config.mirrorListSources[2]);
    }
    EXPECT_EQ(log.count("Patcher WARNING Unable to successfully fetch mirrors from any source"), 1);
    for (const auto& s : config.mirrorListSources) EXPECT_TRUE(log.contains("Patcher ERROR Error fetching from " + s));
}

TEST_F(PatcherTest, ManifestFailures) {
    server.kill(config.manifestUrl);
    publish("x", "x");
    EXPECT_THROW(std::make_unique<Patcher>(madeConfig(), reports,
                                           [this](const http::ClientOptions&) { return server.makeClient(); }),
                 TransportError);
    EXPECT_TRUE(log.contains("Patcher ERROR Error loading patch manifest"));
}

TEST_F(PatcherTest, DeadMirrorIsRemovedDuringHeadAndAllDeadFailsConstruction) {
    publish("a", "a");
    server.kill("https://m1.test/");
    auto patcher = makePatcher();
    // The removal lasts for the life of this patcher, so the run that follows would not ask m1
    // again.
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{"https://m2.test/files"});
    EXPECT_TRUE(
        log.contains("ManagedFile.a ERROR Mirror https://m1.test/patches/ failed integrity checks, removing..."));

    // A new patcher fetches the mirror list afresh and starts with both mirrors. Now both fail the
    // HEAD for the file, the list runs empty and construction gives up.
    server.kill("https://m2.test/");
    EXPECT_THROW(makePatcher(), NoMirrorsException);
    serveMirrorList(json::Json::array());
    EXPECT_THROW(makePatcher(), NoMirrorsException) << "an empty mirror list fails at the first file";
}

TEST_F(PatcherTest, MirrorAnsweringAnErrorStatusIsDropped) {
    publish("a", "a");
    server.serve("https://m1.test/patches/a", Route{404, "<html>Not Found</html>"});
    auto patcher = makePatcher();
    EXPECT_EQ(patcher->files()[0]->size(), static_cast<std::int64_t>(test::bzip2Compress("a").size()));
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{"https://m2.test/files"});
    patcher->run(1);
    EXPECT_EQ(installed("a"), "a");

    server.serve("https://m2.test/a", Route{200, "", false});
    install("a", "changed since");  // the records no longer show it up to date: it is measured
    EXPECT_THROW(makePatcher(), Error) << "no Content-Length";
}

TEST_F(PatcherTest, TransferBrokenMidBodyMovesToTheNextMirror) {
    std::mt19937 rng(5);
    std::string content = test::randomBytes(rng, 100000);
    publish("a", content);
    // The body is the right one, so the transfer is lost to the break alone and not to a digest
    // mismatch.
    Route broken{200, test::bzip2Compress(content)};
    broken.fault = Route::Fault::TransportMidBody;
    server.serve("https://m1.test/patches/a", broken);
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_TRUE(installed("a") == content);
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{"https://m2.test/files"});
    EXPECT_TRUE(entriesIn(tmp).empty()) << "the broken transfer's temporary file is removed";
}

// The client raises TlsError for a refused handshake: a network failure like any other.
TEST_F(PatcherTest, TlsFailureMovesToTheNextMirror) {
    publish("a", "a");
    Route tls{200, test::bzip2Compress("a")};
    tls.fault = Route::Fault::Tls;
    server.serve("https://m1.test/patches/a", tls);
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_EQ(installed("a"), "a");
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{"https://m2.test/files"});
    EXPECT_TRUE(
        log.contains("ManagedFile.a ERROR Mirror https://m1.test/patches/ failed integrity checks, removing..."));
    // The change of mirror happens inside the file's own download, so the run as a whole is not
    // started over.
    EXPECT_EQ(log.count("Patcher WARNING Failed to patch, retrying with a single worker"), 0);
}

TEST_F(PatcherTest, TwoFilesFailingAtTheSameMirrorRemoveItOnce) {
    publish("a", "aaa");
    publish("b", "bbb");
    // Holds each request to m1 until the other has arrived, so both files meet the failure while
    // m1 is still listed. Two threads are needed: if one thread made both requests, the first
    // would wait forever.
    std::barrier both(2);
    for (const char* name : {"a", "b"}) {
        Route broken{200, test::bzip2Compress(name[0] == 'a' ? "aaa" : "bbb")};
        broken.fault = Route::Fault::Transport;
        broken.onRequest = [&] { both.arrive_and_wait(); };
        server.serve(std::string("https://m1.test/patches/") + name, broken);
    }
    auto patcher = makePatcher();
    // The second worker to report m1 finds it already removed. It must accept that and go on to
    // m2, without taking m2 out in its place.
    patcher->run(2);
    EXPECT_EQ(installed("a"), "aaa");
    EXPECT_EQ(installed("b"), "bbb");
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{"https://m2.test/files"});
    EXPECT_EQ(log.count("ManagedFile.a ERROR Mirror https://m1.test/patches/ failed integrity checks, removing..."), 1);
    EXPECT_EQ(log.count("ManagedFile.b ERROR Mirror https://m1.test/patches/ failed integrity checks, removing..."), 1);
}

// An entry for another platform is skipped before its fields are read, while a missing field in an
// entry for this one stops construction.
TEST_F(PatcherTest, OnlyEntriesOfThisPlatformAreManagedAndMustBeComplete) {
    publish("linux.bin", "l");
    manifest["win.exe"] = {{"only", {"win32", "win64"}}};  // no other field: never read
    auto patcher = makePatcher();
    ASSERT_EQ(patcher->files().size(), 1u);
    EXPECT_EQ(server.count("HEAD https://m1.test/patches/win.exe"), 0);

    manifest["linux.bin"].erase("compHash");
    EXPECT_THROW(makePatcher(), ManifestError) << "compHash is required though never used";
}

TEST_F(PatcherTest, NothingForThisPlatform) {
    manifest["win.exe"] = {{"only", {"win32"}}};
    auto patcher = makePatcher();
    drain();
    // With no files there is no completion to report, so nothing reaches the window, yet the log
    // still shows the start and the end of the run.
    patcher->run();
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(log.contains("Patcher INFO Running patcher."));
    EXPECT_TRUE(log.contains("Patcher INFO Patching concluded."));
    EXPECT_EQ(patcher->totalSize(), 0);
}

// The names cover a direct climb, a climb hidden behind a directory (data/../../escape.bin reduces
// to ../escape.bin), an absolute path, the parent directory itself, and a/.., which reduces to the
// installation directory.
TEST_F(PatcherTest, HostileManifestNamesTouchNothingOutsideTheInstallation) {
    const auto outside = entriesIn(outer.path());
    for (const char* name : {"../escape.bin", "data/../../escape.bin", "/tmp/pkv-escape.bin", "..", "a/.."}) {
        SCOPED_TRACE(name);
        manifest = json::Json::object();
        // A good entry stands beside the bad one, to show that a single bad name refuses the whole
        // manifest.
        publish("inside/ok.bin", "fine");
        publish(name, "evil");
        EXPECT_THROW(makePatcher(), ManifestError);
        EXPECT_EQ(server.count(std::string("HEAD ") + resolveUrl(mirrorBases[0], name)), 0);
    }
    auto now = entriesIn(outer.path());
    // The good entry's directory may have been created before the bad name was met, so it is left
    // out of the comparison. std::erase does nothing if it is absent.
    std::erase(now, "game/inside");
    EXPECT_EQ(now, outside);
    // This path lies outside the outer directory, so the listing above cannot show it.
    EXPECT_FALSE(fs::exists("/tmp/pkv-escape.bin"));
}

// A release made from a played installation would carry the operator's logins and records: the launcher
// refuses it as it refuses a name leading outside, before anything is asked or written.
TEST_F(PatcherTest, ManifestNamingTheLaunchersOwnFilesIsRefusedAndTouchesNothing) {
    install(".users", "the player's logins");
    install(".pkv-release", "12\n");
    for (const char* name : {".users", ".pkv-release", ".pkv-digests", "logs_launcher/old.log", ".temp/pkv-x"}) {
        SCOPED_TRACE(name);
        manifest = json::Json::object();
        publish("inside/ok.bin", "fine");
        publish(name, "the operator's");
        try {
            makePatcher();
            ADD_FAILURE() << "not refused";
        } catch (const ManifestError& e) {
            EXPECT_NE(std::string(e.what()).find("which is the launcher's own, not the game's"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(server.count(std::string("HEAD ") + resolveUrl(mirrorBases[0], name)), 0);
    }
    EXPECT_EQ(installed(".users"), "the player's logins");
    EXPECT_EQ(installed(".pkv-release"), "12\n");
    EXPECT_FALSE(fs::exists(base + "/logs_launcher"));
}

// Another user who can write the installation swaps the engine and forges its digest record (the stamp
// of the swapped file, the manifest's digest): the engine, the one file that is run, is read whole by
// every run and put right; the records save reading the other files.
TEST_F(PatcherTest, ASwappedEngineWithAForgedRecordIsRepaired) {
    publish("PKVEngine", "the engine");
    publish("data.bin", "the data");
    makePatcher()->run();
    const std::string engine = base + "/PKVEngine";
    test::writeFile(engine, "a program of another user's");
    fs::last_write_time(engine, fs::last_write_time(engine) - std::chrono::hours(1));
    DigestRecords forged;
    forged.load(base + "/" + kDigestRecordsName, 1);
    forged.remember("PKVEngine", *regularFileStamp(engine), sha1Hex("the engine"));
    forged.save(base + "/" + kDigestRecordsName, {"PKVEngine", "data.bin"});

    auto patcher = makePatcher();
    EXPECT_EQ(patcher->manifestDigest("PKVEngine"), sha1Hex("the engine"));
    patcher->run();
    EXPECT_EQ(installed("PKVEngine"), "the engine");
    EXPECT_TRUE(log.contains("ManagedFile.data.bin INFO File is up to date."));
}

// A power loss right after a run must not take a game file's name back to its old content while the
// records already name the new one: every folder is synced after its game files were renamed into
// place and before the records, which are synced after theirs.
TEST_F(PatcherTest, RenamesAreMadeDurableBeforeTheRecordsAndTheRecordsAfterTheirs) {
    test::FakeFileSystem files;
    ScopedFileSystem scoped(files);
    publish("a.bin", "a");
    publish("data/b.bin", "b");
    makePatcher()->run(1);
    const std::vector<std::string> events = files.renamesAndSyncs();
    auto at = [&](const std::string& event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
    const auto records = at("rename " + base + "/" + kDigestRecordsName);
    ASSERT_LT(records, static_cast<std::ptrdiff_t>(events.size()));
    EXPECT_LT(at("rename " + base + "/a.bin"), at("sync " + base));
    EXPECT_LT(at("rename " + base + "/data/b.bin"), at("sync " + base + "/data"));
    EXPECT_LT(at("sync " + base + "/data"), records);
    EXPECT_LT(at("sync " + base), records);
    EXPECT_EQ(events.back(), "sync " + base) << "the records' own rename";
}

// The fake clock moves a second before each MiB arrives, and ten seconds before the third: a stall.
TEST_F(PatcherTest, ProgressShowsTheRecentRateItsFallInAStallAnd100OnlyWhenTheFileIsInPlace) {
    constexpr std::size_t mib = 1 << 20;
    std::mt19937 rng(7);
    const std::string content = test::randomBytes(rng, 3 * mib - 4096);  // 3.0 MiB once compressed
    publish("big.bin", content);
    Route route(200, test::bzip2Compress(content));
    route.chunk = mib;
    Patcher* running = nullptr;
    route.beforeChunk = [&](std::size_t at) {
        if (at == 2 * mib) {
            platform.advance(10.0);
            running->tickProgress();  // what the patcher's own ticks do meanwhile
        }
        platform.advance(1.0);
    };
    for (const auto& mirror : mirrorBases) server.serve(resolveUrl(mirror, "big.bin"), route);
    // Every report as it is made: the window's queue keeps only the newest once a file completes.
    struct Recorder : PatchReports {
        std::mutex mutex;
        std::vector<std::int64_t> percentages;
        std::vector<std::string> texts;
        void status(const std::string&) override {}
        void progress(std::int64_t percentage, const std::string& text) override {
            std::lock_guard lock(mutex);
            percentages.push_back(percentage);
            texts.push_back(text);
        }
    } recorder;
    serveManifest();
    Patcher patcher(madeConfig(), recorder, [this](const http::ClientOptions&) { return server.makeClient(); });
    running = &patcher;
    patcher.run(1);
    std::vector<std::int64_t> percentages = recorder.percentages;
    const std::vector<std::string> texts = recorder.texts;
    ASSERT_FALSE(percentages.empty());
    EXPECT_EQ(percentages.back(), 100);
    percentages.pop_back();
    for (auto p : percentages) EXPECT_LT(p, 100) << "before the file is in place";
    auto shown = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    EXPECT_TRUE(shown("Updated 0 / 1 (1.0 MiB/s, 1.0 of 3.0 MiB, about 1 min left)"));
    EXPECT_TRUE(shown("Updated 0 / 1 (0.0 MiB/s, 2.0 of 3.0 MiB)")) << "the stall";
    EXPECT_TRUE(shown("Updated 0 / 1 (0.2 MiB/s, 3.0 of 3.0 MiB)")) << "one MiB in the last five seconds";
}

// The fake clock jumps while a document is being received: past its deadline, whatever the rate.
TEST_F(PatcherTest, EachDocumentHasADeadline) {
    publish("a", "a");
    // One late answer at a time: the manifest is fetched while the mirror list is, and both read the one
    // fake clock, so the manifest's own outcome is not looked at while the list's source is late.
    Route late(200, "");
    late.onRequest = [this] { platform.advance(121); };
    const std::string list = json::Json(mirrorBases).dump();
    late.body = list;
    server.serve(config.mirrorListSources[0], late);
    server.serve(config.mirrorListSources[1], list);
    try {
        makePatcher();
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(log.contains("Patcher ERROR Error fetching from " + config.mirrorListSources[0]));
    EXPECT_EQ(server.count("GET " + config.mirrorListSources[1]), 1) << "the next source was asked";

    server.serve(config.mirrorListSources[0], list);
    serveManifest();
    late.body = manifest.dump();
    server.serve(config.manifestUrl, late);
    EXPECT_THROW(std::make_unique<Patcher>(madeConfig(), reports,
                                           [this](const http::ClientOptions&) { return server.makeClient(); }),
                 TransportError);
    EXPECT_TRUE(log.contains("Patcher ERROR Error loading patch manifest"));
}

TEST_F(PatcherTest, CompletedFileFlushesWhatWaitsForTheWindow) {
    publish("a", "a");
    install("a", "a");
    auto patcher = makePatcher();
    queue.put(test::status("stale"));
    patcher->patch(*patcher->files()[0]);
    EXPECT_EQ(drain(), std::vector<ToWindow>{progress(100, "Updated 1 / 1 (0.0 MiB/s, 0 of 0 KiB)")});
}

TEST_F(PatcherTest, ReleaseClosesTheClientAndRemovesDotTempUnlessAnotherRunIsStagingThere) {
    publish("a", "a");
    auto patcher = makePatcher();
    ASSERT_TRUE(fs::is_directory(base + "/.temp"));
    {
        InstallationLock otherRun(base + "/" + kInstallationLockName);
        ASSERT_TRUE(otherRun.tryLock());
        patcher->release();
        EXPECT_TRUE(fs::is_directory(base + "/.temp"));
    }
    EXPECT_THROW(patcher->client().head("https://m1.test/patches/a"), TransportError);
    makePatcher()->release();
    EXPECT_FALSE(fs::exists(base + "/.temp"));
}

// Windows, played on Linux: the system's temporary directory is on C:, and the patcher works in the
// installation's hidden ".temp" all the same.
class WindowsPatcherTest : public ::testing::Test, public test::PatcherFixture {
protected:
    // The fake's temporary directory is set before the fake is put in place. The working directory
    // belongs to the whole process, so the old one is saved before moving into a directory of this
    // test's own.
    WindowsPatcherTest() : test::PatcherFixture("win32") {
        files.systemTemp = "C:\\Users\\p\\AppData\\Local\\Temp";
        scopedFs.emplace(files);
        previousCwd = fs::current_path();
        fs::create_directories(outer.path() + "/cwd");
        fs::current_path(outer.path() + "/cwd");
    }
    // Runs before the members and the base fixture are destroyed, so the process has left the
    // test's directory by the time the fixture's outer directory goes.
    ~WindowsPatcherTest() override { fs::current_path(previousCwd); }

    std::string dotTemp() const { return base + "/.temp"; }

    // Declared before scopedFs, and so destroyed after it: the fake outlives the scope that was
    // given it.
    test::FakeFileSystem files;
    // Optional so that the constructor can fill in the fake first and only then install it.
    std::optional<ScopedFileSystem> scopedFs;
    fs::path previousCwd;
};

TEST_F(WindowsPatcherTest, FileInUseIsMovedIntoDotTempWhichReleaseRemoves) {
    publish("Pellwick.exe", "new engine", nullptr, {"win64"});
    install("Pellwick.exe", "old engine");
    files.inUse.insert(base + "/Pellwick.exe");
    auto patcher = makePatcher();
    EXPECT_EQ(patcher->tempdir(), dotTemp());
    EXPECT_TRUE(fs::is_directory(dotTemp()));
    EXPECT_EQ(files.hidden(), std::vector<std::string>{dotTemp()});
    patcher->run(1);
    EXPECT_EQ(test::readFile(base + "/Pellwick.exe"), "new engine");
    auto aside = entriesIn(dotTemp());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(dotTemp() + "/" + aside[0]), "old engine");
    EXPECT_TRUE(entriesIn(tmp).empty()) << "the system's temporary directory is not used";
    patcher->release();
    EXPECT_FALSE(fs::exists(dotTemp()));
}

// Windows counts every reparse point as a link, whatever it names: never read (read, this one would
// count as up to date), not moved aside, and replaced by the full download.
TEST_F(WindowsPatcherTest, AReparsePointAtAGameFilesNameIsNeverReadButReplaced) {
    publish("Pellwick.exe", "new engine", nullptr, {"win64"});
    install("Pellwick.exe", "new engine");
    files.reparsePoints.insert(base + "/Pellwick.exe");
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_TRUE(log.contains("ManagedFile.Pellwick.exe INFO " + base +
                             "/Pellwick.exe is not a regular file, downloading fresh..."));
    // The old and new contents are equal, so the content check below would pass even if nothing
    // had been done; this request is what proves the replacement.
    EXPECT_EQ(server.count("GET https://m1.test/patches/Pellwick.exe"), 1);
    EXPECT_EQ(test::readFile(base + "/Pellwick.exe"), "new engine");
    EXPECT_TRUE(entriesIn(dotTemp()).empty()) << "nothing was moved aside";
}

TEST_F(WindowsPatcherTest, ExistingDotTempIsUsedUnchangedAndNotHiddenAgain) {
    fs::create_directories(dotTemp());
    test::writeFile(dotTemp() + "/left-over", "x");
    publish("a.dll", "a", nullptr, {"win64"});
    auto patcher = makePatcher();
    // The directory is hidden only when the patcher creates it, so one that already exists keeps
    // its attributes as well as its contents.
    EXPECT_TRUE(files.hidden().empty());
    EXPECT_TRUE(fs::exists(dotTemp() + "/left-over"));
}

TEST_F(WindowsPatcherTest, ThirtyTwoBitMarkerSelectsTheWin32Entries) {
    publish("x64.dll", "64", nullptr, {"win64"});
    publish("x86.dll", "32", nullptr, {"win32"});
    // The temporary patcher lives until the end of the full expression, long enough for the
    // comparison of the name. at(0) throws if no entry was selected, where [0] would be undefined.
    EXPECT_EQ(makePatcher()->files().at(0)->name(), "x64.dll");
    // The marker lies in the installation directory and is looked for at construction, so the same
    // manifest now gives x86.dll to a new patcher.
    install(".use_32bit", "");
    auto patcher = makePatcher();
    ASSERT_EQ(patcher->files().size(), 1u);
    EXPECT_EQ(patcher->files()[0]->name(), "x86.dll");
}

}  // namespace
}  // namespace pkv
