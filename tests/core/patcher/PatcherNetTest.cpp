// SPDX-License-Identifier: Apache-2.0
// The patch run against real HTTPS servers on loopback (test CA), with the faults a mirror can have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "LoopbackPatchRun.h"
#include "PatchFixtures.h"
#include "http/Http.h"
#include "messages/MessageQueue.h"
#include "patcher/ManagedFile.h"
#include "patcher/PartialDownload.h"
#include "patcher/PatchDocuments.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"
#include "platform/FileSystem.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"
#include "support/Gzip.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TlsServer.h"

namespace pkv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Request;
using test::Response;
using test::TlsServer;

// The two mirrors are servers of their own.
class PatcherNetTest : public ::testing::Test, public test::LoopbackPatchRun {
protected:
    PatcherNetTest() { serveMirrorList({m1.url("/patches/"), m2.url("/files")}); }

    // The entry's full download at both mirrors (m1 under /patches/, m2 at its root).
    void publish(const std::string& name, const std::string& content) {
        std::string compressed = test::bzip2Compress(content);
        manifest[name] = test::fullDownloadEntry(content, compressed);
        m1.handle("/patches/" + name, Response::ok(compressed));
        m2.handle("/" + name, Response::ok(compressed));
    }

    // The entry alone: what the mirrors answer is the test's own.
    void declare(const std::string& name, const std::string& content) {
        manifest[name] = test::fullDownloadEntry(content, test::bzip2Compress(content));
    }

    std::unique_ptr<Patcher> makePatcher(double stallSeconds = 1) {
        return LoopbackPatchRun::makePatcher(stallSeconds);
    }

    // For the next case of a table: an empty installation and manifest, and no request seen yet.
    void startCaseAfresh() {
        fs::remove_all(base);
        fs::create_directories(base);
        m1.clearRequests();
        m2.clearRequests();
        manifest = json::Json::object();
    }

    // Some record of `capture`, trace lines included, holds the text.
    static bool recorded(const test::LogCapture& capture, const std::string& text) {
        auto records = capture.records();
        return std::any_of(records.begin(), records.end(),
                           [&](const std::string& r) { return r.find(text) != std::string::npos; });
    }

    TlsServer m1, m2;
};

// Lets go at once of anything that opens the fifo at `path` for reading (it gets an end of file instead
// of waiting for ever for a writer), and counts how often: a fault then fails the test instead of
// holding it up.
class FifoReleaser {
public:
    explicit FifoReleaser(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~FifoReleaser() {
        stop_ = true;
        thread_.join();
    }
    int released() const { return released_; }

private:
    void run() {
        while (!stop_) {
            struct stat st {};
            if (::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                // Opens only while a reader waits.
                int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++released_;
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> released_{0};
    std::thread thread_;
};

// The installation holds f.bin at an older version, for which a patch is published, and the new version
// is published in full.
class NotARegularFileTest : public PatcherNetTest {
protected:
    NotARegularFileTest() {
        std::mt19937 rng(21);
        old = test::structuredBytes(rng, 40000);
        next = test::editedCopy(rng, old, 12);
        publish("f.bin", next);
        test::writeFile(outer.file("old"), old);
        test::writeFile(outer.file("new"), next);
        EXPECT_EQ(test::runCommand("bsdiff " + outer.file("old") + " " + outer.file("new") + " " + outer.file("patch")),
                  0);
        const std::string patch = test::readFile(outer.file("patch"));
        manifest["f.bin"]["patches"][sha1Hex(old)] = {
            {"filename", "p/f.patch"}, {"patchHash", sha1Hex(patch)}, {"compPatchHash", "unused"}};
        m1.handle("/patches/p/f.patch", Response::ok(test::bzip2Compress(patch)));
        loc = base + "/f.bin";
    }
    // Requests for the patch or the full download of f.bin at the first mirror.
    int gets(const std::string& path) const {
        auto requests = m1.requests();
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const Request& r) { return r.method == "GET" && r.path() == path; }));
    }
    std::string notRegularLine() const {
        return "ManagedFile.f.bin INFO " + loc + " is not a regular file, downloading fresh...";
    }

    std::string old, next, loc;
};

// Anything but a regular file at a game file's name is never read: it is not up to date, and the full
// download takes its place. A link is removed and what it names left as it was; a fifo holds nothing up.
TEST_F(NotARegularFileTest, IsNeverReadAndTheDownloadTakesItsPlace) {
    enum class Kind { LinkOutside, LinkInside, Dangling, Fifo, Device };
    struct Case {
        const char* what;
        Kind kind;
        std::string linked;  // content of what the link names
    } cases[] = {
        // Read through, this one would count as up to date, and the next as input for the patch.
        {"link to a file outside holding the new version", Kind::LinkOutside, next},
        {"link to a file outside holding the old version", Kind::LinkOutside, old},
        {"link to another file of the installation", Kind::LinkInside, old},
        {"dangling link", Kind::Dangling, ""},
        {"fifo", Kind::Fifo, ""},
        {"device node", Kind::Device, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture caseLog;
        fs::remove_all(base);
        fs::create_directories(base);
        m1.clearRequests();
        std::string linked;  // the file the link names, when there is one
        switch (c.kind) {
            case Kind::LinkOutside:
                linked = outer.file("outside.bin");
                test::writeFile(linked, c.linked);
                fs::create_symlink(linked, loc);
                break;
            case Kind::LinkInside:
                linked = base + "/other.bin";
                test::writeFile(linked, c.linked);
                fs::create_symlink("other.bin", loc);
                break;
            case Kind::Dangling: fs::create_symlink(outer.file("nowhere"), loc); break;
            case Kind::Fifo: ASSERT_EQ(::mkfifo(loc.c_str(), 0600), 0); break;
            case Kind::Device:
                if (::mknod(loc.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
                    continue;  // no right to make device nodes here
                break;
        }
        fs::file_time_type linkedTime;
        if (!linked.empty()) {
            linkedTime = fs::last_write_time(linked);
            fs::last_write_time(linked, linkedTime - std::chrono::hours(1));  // a time no read or write keeps
            linkedTime = fs::last_write_time(linked);
        }
        FifoReleaser releaser(loc);
        auto patcher = makePatcher();
        patcher->run();
        EXPECT_EQ(releaser.released(), 0) << "the fifo was opened";
        EXPECT_EQ(fileSystem().entryKind(loc), EntryKind::Regular);
        EXPECT_TRUE(installed("f.bin") == next);
        EXPECT_TRUE(caseLog.contains(notRegularLine()));
        EXPECT_TRUE(caseLog.contains("ManagedFile.f.bin INFO Downloaded " + loc + " fresh."));
        EXPECT_EQ(gets("/patches/p/f.patch"), 0) << "no patch for content that was never read";
        EXPECT_EQ(gets("/patches/f.bin"), 1);
        if (!linked.empty()) {
            EXPECT_TRUE(test::readFile(linked) == c.linked) << "what the link named is untouched";
            EXPECT_EQ(fs::last_write_time(linked), linkedTime);
        }
        // The next run finds the regular file it put there up to date.
        test::LogCapture againLog;
        makePatcher()->run();
        EXPECT_TRUE(againLog.contains("ManagedFile.f.bin INFO File is up to date."));
    }
}

// A directory cannot be replaced by a file: the update fails as before, without reading or fetching,
// and the directory keeps what it holds.
TEST_F(NotARegularFileTest, ADirectoryFailsTheUpdateAndKeepsWhatItHolds) {
    fs::create_directories(loc);
    test::writeFile(loc + "/inside.txt", old);
    auto patcher = makePatcher();
    EXPECT_THROW(patcher->run(), FileSystemError);
    EXPECT_EQ(fileSystem().entryKind(loc), EntryKind::Directory);
    EXPECT_TRUE(test::readFile(loc + "/inside.txt") == old);
    EXPECT_EQ(gets("/patches/f.bin") + gets("/patches/p/f.patch"), 0);
}

// A digest known from an earlier reading (kept by the patcher, or in the records on disk) speaks for
// the regular file it was read from, not for a link put at its name since, even one to that very file.
TEST_F(NotARegularFileTest, AKnownDigestDoesNotSpeakForALinkPutInTheFilesPlace) {
    for (bool samePatcher : {true, false}) {
        SCOPED_TRACE(samePatcher ? "digest kept by the patcher" : "digest from the records");
        fs::remove_all(base);
        fs::create_directories(base);
        test::writeFile(loc, next);
        auto patcher = makePatcher();
        {
            test::LogCapture firstLog;
            patcher->run();
            ASSERT_TRUE(firstLog.contains("ManagedFile.f.bin INFO File is up to date."));
        }
        // The very file moves out, its inode and times with it, and a link to it takes its place.
        const std::string moved = outer.file(samePatcher ? "moved-a.bin" : "moved-b.bin");
        fs::rename(loc, moved);
        fs::create_symlink(moved, loc);
        const auto movedTime = fs::last_write_time(moved);
        if (!samePatcher) patcher = makePatcher();
        test::LogCapture caseLog;
        patcher->run();
        EXPECT_TRUE(caseLog.contains(notRegularLine()));
        EXPECT_EQ(fileSystem().entryKind(loc), EntryKind::Regular);
        EXPECT_TRUE(installed("f.bin") == next);
        EXPECT_TRUE(test::readFile(moved) == next);
        EXPECT_EQ(fs::last_write_time(moved), movedTime);
    }
}

TEST_F(PatcherNetTest, FreshInstallAndPatchOverKeptAliveConnections) {
    std::mt19937 rng(9);
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 12; ++i) {
        std::string name = "data/file" + std::to_string(i) + ".bin";
        contents[name] = test::randomBytes(rng, 1000 + 5000 * static_cast<std::size_t>(i));
        publish(name, contents[name]);
    }
    // One file is installed at an older version for which a patch is published.
    std::string old = test::structuredBytes(rng, 300000), next = test::editedCopy(rng, old, 25);
    publish("engine.bin", next);
    test::writeFile(outer.file("old"), old);
    test::writeFile(outer.file("new"), next);
    ASSERT_EQ(test::runCommand("bsdiff " + outer.file("old") + " " + outer.file("new") + " " + outer.file("patch")), 0);
    std::string patch = test::readFile(outer.file("patch"));
    manifest["engine.bin"]["patches"][sha1Hex(old)] = {
        {"filename", "p/engine.patch"}, {"patchHash", sha1Hex(patch)}, {"compPatchHash", "unused"}};
    m1.handle("/patches/p/engine.patch", Response::ok(test::bzip2Compress(patch)));
    test::writeFile(base + "/engine.bin", old);

    auto patcher = makePatcher();
    EXPECT_LE(m1.connectionsAccepted(), http::kBatchConnectionsPerHost) << "HEADs over a bounded set of connections";
    EXPECT_EQ(m2.requestCount(), 0u);
    const int afterHeads = m1.handshakesCompleted();
    patcher->run();
    for (const auto& [name, content] : contents) EXPECT_TRUE(installed(name) == content) << name;
    EXPECT_TRUE(installed("engine.bin") == next);
    EXPECT_EQ(m1.requests().back().header("user-agent"), config.userAgent);
    EXPECT_LE(m1.handshakesCompleted() - afterHeads, http::kStreamConnectionsPerHost + 1)
        << "connections are shared by the pool (and one kept from the construction)";
    EXPECT_TRUE(log.contains("ManagedFile.engine.bin INFO Patched file."));
    patcher->release();
    EXPECT_TRUE(test::waitFor([&] { return m1.openConnections() == 0; }, 30s)) << "release closes the client";
}

TEST_F(PatcherNetTest, NamesThatNeedEncodingReachTheMirrorAsThatPath) {
    struct Case {
        std::string name, target;
    } cases[] = {
        {"with space.txt", "/patches/with%20space.txt"},
        {"100%.txt", "/patches/100%25.txt"},
        {"%41.txt", "/patches/%2541.txt"},
        {"a#b.txt", "/patches/a%23b.txt"},
        {"what?.txt", "/patches/what%3F.txt"},
        {"a+b.txt", "/patches/a+b.txt"},
        {"a&b=c.txt", "/patches/a&b=c.txt"},
        {"c:d.txt", "/patches/c%3Ad.txt"},
        {"sub dir/c:d.txt", "/patches/sub%20dir/c:d.txt"},
        {"J\xc3\xbcrgen/\xc3\xa9t\xc3\xa9.txt", "/patches/J%C3%BCrgen/%C3%A9t%C3%A9.txt"},
    };
    for (const auto& c : cases) {
        std::string content = "content of " + c.name;
        std::string compressed = test::bzip2Compress(content);
        manifest[c.name] = test::fullDownloadEntry(content, compressed);
        m1.handle(c.target, Response::ok(compressed));
    }
    auto patcher = makePatcher();
    patcher->run(1);
    auto requests = m1.requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installed(c.name), "content of " + c.name);
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const Request& r) { return r.method == "GET" && r.target == c.target; }),
                  1);
        EXPECT_TRUE(log.contains("ManagedFile." + c.name + " INFO Requesting HEAD..."));
    }
    EXPECT_EQ(patcher->mirrorsCopy(), mirrors) << "no mirror was blamed";
    EXPECT_EQ(m2.requestCount(), 0u);
}

TEST_F(PatcherNetTest, UrlTheClientRefusesFailsTheFileNotTheMirror) {
    mirrors = {"https://127.0.0.1:" + std::to_string(m1.port()) + "/bad base/", m2.url("/files")};
    web.handle("/api/mirrors", Response::ok(json::Json(mirrors).dump()));
    publish("a", "a");
    EXPECT_THROW(makePatcher(), http::InvalidUrlError);
    EXPECT_FALSE(log.contains(mirrorFailedLine("a", mirrors[0])));
    EXPECT_EQ(m1.requestCount(), 0u);
}

TEST_F(PatcherNetTest, ErrorStatusesMoveOnToTheNextSourceOrMirror) {
    {
        SCOPED_TRACE("a mirror-list source with an error page: the next source");
        test::LogCapture caseLog;
        web.handle("/api/mirrors", Response::text(404, "<html><body>Not Found</body></html>", "text/html"));
        web.handle("/mirrors.txt", Response::ok(json::Json(mirrors).dump()));
        auto patcher = makePatcher();
        EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
        EXPECT_TRUE(caseLog.contains("Patcher ERROR Error fetching from " + config.mirrorListSources[0]));
        EXPECT_TRUE(recorded(caseLog, "answered with status 404: " + config.mirrorListSources[0]));
        serveMirrorList(mirrors);
    }
    {
        SCOPED_TRACE("a manifest with an error status fails like an unreachable one");
        test::LogCapture caseLog;
        web.handle("/content/patchmanifest.txt", Response::text(503, "[]"));
        EXPECT_THROW(std::make_unique<Patcher>(config, reports), HttpStatusError);
        EXPECT_TRUE(caseLog.contains("Patcher ERROR Error loading patch manifest"));
    }
    {
        SCOPED_TRACE("a mirror that has not synced the release: the complete one serves it");
        test::LogCapture caseLog;
        std::mt19937 rng(3);
        const std::string content = test::randomBytes(rng, 20000);
        publish("new.bin", content);
        m1.handle("/patches/new.bin", Response::text(404, "<html><body>Not Found</body></html>", "text/html"));
        auto patcher = makePatcher();
        EXPECT_EQ(patcher->files()[0]->size(), static_cast<std::int64_t>(test::bzip2Compress(content).size()));
        EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
        EXPECT_TRUE(caseLog.contains(mirrorFailedLine("new.bin", mirrors[0])));
        EXPECT_TRUE(recorded(caseLog, "answered with status 404: " + mirrors[0] + "new.bin"));
        patcher->run(1);
        EXPECT_TRUE(installed("new.bin") == content);
    }
    {
        SCOPED_TRACE("a download that answers 404 although its HEAD did not: the next mirror");
        test::LogCapture caseLog;
        fs::remove_all(base);
        manifest = json::Json::object();
        publish("late.bin", "late content");
        const std::string compressed = test::bzip2Compress("late content");
        // Handlers hold copies: a connection may still be served after its case, on a thread joined at the end.
        m1.handle("/patches/late.bin", [compressed](const Request& r) {
            return r.method == "HEAD" ? Response::ok(compressed) : Response::text(404, "gone", "text/html");
        });
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_EQ(installed("late.bin"), "late content");
        EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    }
}

// The sizes are asked of the mirrors all at once; what the survey decides is what asking one file
// after the other decides.
TEST_F(PatcherNetTest, SizesComeFromTheFirstMirrorInListOrderThatAnswers) {
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i) {
        names.push_back("dir" + std::to_string(i % 3) + "/f" + std::to_string(i));
        declare(names.back(), "content " + std::to_string(i));
    }
    // m1 answers slowly with one length, m2 at once with another: the first in list order wins.
    m1.handlePrefix("/patches/", Response::ok(std::string(100, 'x')).idleBefore(300));
    m2.handlePrefix("/", Response::ok(std::string(7, 'y')));
    auto patcher = makePatcher(10);  // m1's pause must never pass for a stall, however loaded the machine
    for (const auto& file : patcher->files()) EXPECT_EQ(file->size(), 100) << file->name();
    EXPECT_EQ(m2.requestCount(), 0u) << "no request goes past a mirror that answers";
    EXPECT_EQ(patcher->totalSize(), 2400);
    for (const auto& name : names) EXPECT_EQ(log.count("ManagedFile." + name + " INFO Requesting HEAD..."), 1);
    EXPECT_LE(m1.connectionsAccepted(), http::kBatchConnectionsPerHost);
    EXPECT_GT(m1.connectionsAccepted(), 1) << "the requests went out together";
}

TEST_F(PatcherNetTest, AMirrorThatFailsOneFileIsGoneForEveryLaterFile) {
    for (int i = 0; i < 30; ++i) declare("f" + std::to_string(i), "content");
    // File 10's request breaks at m1; the others would get an answer there. Files before it keep m1's
    // length, the rest take m2's, as when each file asks in turn.
    m1.handlePrefix("/patches/", [](const Request& r) {
        return r.path() == "/patches/f10" ? Response::resetBeforeStatus() : Response::ok(std::string(50, 'x'));
    });
    m2.handlePrefix("/", Response::ok(std::string(20, 'y')));
    auto patcher = makePatcher();
    for (int i = 0; i < 30; ++i) EXPECT_EQ(patcher->files()[i]->size(), i < 10 ? 50 : 20) << i;
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    EXPECT_EQ(log.count(mirrorFailedLine("f10", mirrors[0])), 1);
    auto lines = log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("failed integrity checks") != std::string::npos; }),
        1)
        << "the mirror is removed once, by the first file that found it failing";
}

TEST_F(PatcherNetTest, TheFirstFileInManifestOrderThatFailsEndsConstruction) {
    for (int i = 0; i < 8; ++i) declare("f" + std::to_string(i), "content");
    // f2 finds no mirror (both answer it 404, slowly); f5's answer lacks a length and comes first.
    auto answers = [](const std::string& prefix) {
        return [prefix](const Request& r) {
            if (r.path() == prefix + "f2") return Response::text(404, "no").idleBefore(400);
            if (r.path() == prefix + "f5") return Response::empty(200).withoutContentLength().closing();
            return Response::ok("x");
        };
    };
    m1.handlePrefix("/patches/", answers("/patches/"));
    m2.handlePrefix("/", answers("/"));
    EXPECT_THROW(makePatcher(), NoMirrorsException);
    EXPECT_TRUE(log.contains(mirrorFailedLine("f2", mirrors[0])));
    EXPECT_TRUE(log.contains(mirrorFailedLine("f2", mirrors[1])));
    EXPECT_FALSE(log.contains("ManagedFile.f5 INFO Requesting HEAD...")) << "the walk ended before f5";

    m1.handlePrefix("/patches/", Response::ok("x"));
    m2.handlePrefix("/", Response::ok("x"));
    m1.handle("/patches/f5", Response::empty(200).withoutContentLength().closing());
    EXPECT_THROW(makePatcher(), Error) << "no Content-Length is the file's own failure; the mirror stays";
}

TEST_F(PatcherNetTest, ASlowOrSilentMirrorHoldsNoMoreThanTheConnectionBound) {
    for (int i = 0; i < 60; ++i) declare("f" + std::to_string(i), "content");
    // m1 never answers (it stays silent until the server stops): each request ends at the read time-out,
    // and with the first the mirror is gone. The time-out is long enough for a loaded machine's handshakes
    // with m2.
    m1.handlePrefix("/patches/", Response::ok("x").idleBefore(600000));
    m2.handlePrefix("/", Response::ok(std::string(7, 'y')));
    auto patcher = makePatcher(5);
    for (const auto& file : patcher->files()) EXPECT_EQ(file->size(), 7) << file->name();
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    EXPECT_LE(m1.connectionsAccepted(), http::kBatchConnectionsPerHost);
    EXPECT_LE(m1.requestCount(), static_cast<std::size_t>(http::kBatchConnectionsPerHost));
}

// Serves the body of one file at a mirror: the nth GET (from 0) gets answer(n, request); HEADs the whole
// file. The handler keeps its own count, which outlives the test's locals.
TlsServer::Handler servedInTurn(std::string compressed,
                                std::function<Response(int, const Request&, const std::string&)> answer) {
    auto gets = std::make_shared<std::atomic<int>>(0);
    return [gets, compressed = std::move(compressed), answer = std::move(answer)](const Request& r) {
        if (r.method == "HEAD") return Response::ok(compressed);
        return answer((*gets)++, r, compressed);
    };
}

// The GETs of a path that reached a server.
std::vector<Request> getsOf(const TlsServer& server, const std::string& path) {
    std::vector<Request> gets;
    for (const auto& r : server.requests()) {
        if (r.method == "GET" && r.path() == path) gets.push_back(r);
    }
    return gets;
}

// The byte a resumed request asks from ("Range: bytes=N-"), or -1.
long long rangeFrom(const Request& r) {
    auto range = r.header("Range");
    if (!range || !range->starts_with("bytes=")) return -1;
    return std::stoll(range->substr(6));
}

std::string resumeLine(const std::string& file, const std::string& url, long long offset) {
    return "ManagedFile." + file + " INFO Resuming " + url + " at byte " + std::to_string(offset);
}

// A body that breaks off after some of it arrived goes on at the same mirror from the first byte it
// lacks, for the same version (If-Range); the mirror stays in the list for the other files.
TEST_F(PatcherNetTest, CutMidBodyResumesAtTheSameMirror) {
    std::mt19937 rng(4);
    const std::string content = test::randomBytes(rng, 200000);
    const std::string compressed = test::bzip2Compress(content);
    const std::size_t half = compressed.size() / 2;
    struct Case {
        const char* what;
        std::function<Response(Response)> fault;
    } cases[] = {
        // Silent far longer than the stall limit, so only the stall rule can end it.
        {"stall in mid-body", [half](Response r) { return r.idleMidBody(half, 600000); }},
        {"reset in mid-body", [half](Response r) { return r.resetMidBody(half); }},
        {"closed in mid-body", [half](Response r) { return r.closeMidBody(half); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture caseLog;
        startCaseAfresh();
        publish("a", content);
        publish("b", "the other file");
        m1.handle("/patches/a",
                  servedInTurn(compressed, [fault = c.fault](int n, const Request& r, const std::string& body) {
                      Response whole = Response::file(r, body, "\"v1\"");
                      return n == 0 ? fault(whole) : whole;
                  }));
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_TRUE(installed("a") == content);
        EXPECT_EQ(installed("b"), "the other file");
        EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
        auto gets = getsOf(m1, "/patches/a");
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_FALSE(gets[0].header("Range"));
        const long long from = rangeFrom(gets[1]);
        EXPECT_GT(from, 0);
        EXPECT_LE(from, static_cast<long long>(half));
        EXPECT_EQ(gets[1].header("If-Range"), "\"v1\"");
        EXPECT_EQ(caseLog.count(resumeLine("a", m1.url("/patches/a"), from)), 1);
        EXPECT_TRUE(getsOf(m2, "/a").empty() && getsOf(m2, "/b").empty()) << "the second mirror is never asked";
    }
}

// A patch resumes as a full download does; it is then applied as usual.
TEST_F(PatcherNetTest, APatchCutMidBodyResumesAtTheSameMirror) {
    std::mt19937 rng(13);
    const std::string old = test::structuredBytes(rng, 200000), next = test::editedCopy(rng, old, 20);
    publish("f.bin", next);
    test::writeFile(outer.file("old"), old);
    test::writeFile(outer.file("new"), next);
    ASSERT_EQ(test::runCommand("bsdiff " + outer.file("old") + " " + outer.file("new") + " " + outer.file("patch")), 0);
    const std::string patch = test::readFile(outer.file("patch"));
    const std::string compressed = test::bzip2Compress(patch);
    manifest["f.bin"]["patches"][sha1Hex(old)] = {
        {"filename", "p/f.patch"}, {"patchHash", sha1Hex(patch)}, {"compPatchHash", "unused"}};
    const std::size_t half = compressed.size() / 2;
    m1.handle("/patches/p/f.patch", servedInTurn(compressed, [half](int n, const Request& r, const std::string& body) {
                  Response whole = Response::file(r, body, "\"p1\"");
                  return n == 0 ? whole.closeMidBody(half) : whole;
              }));
    test::writeFile(base + "/f.bin", old);
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_TRUE(installed("f.bin") == next);
    EXPECT_TRUE(log.contains("ManagedFile.f.bin INFO Patched file."));
    auto gets = getsOf(m1, "/patches/p/f.patch");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(rangeFrom(gets[1]), static_cast<long long>(half));
    EXPECT_TRUE(getsOf(m1, "/patches/f.bin").empty()) << "no full download";
    EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
}

// Every mirror cuts the body: each resumes where the last stopped. A mirror whose resume brings no byte
// is dropped; the next asks for the same offset without the other mirror's validator.
TEST_F(PatcherNetTest, ACutAtEveryMirrorResumesAtTheNext) {
    std::mt19937 rng(5);
    const std::string content = test::randomBytes(rng, 300000);
    const std::string compressed = test::bzip2Compress(content);
    const std::size_t third = compressed.size() / 3;
    publish("a", content);
    m1.handle("/patches/a", servedInTurn(compressed, [third](int n, const Request& r, const std::string& body) {
                  return n == 0 ? Response::file(r, body, "\"m1\"").closeMidBody(third) : Response::resetBeforeStatus();
              }));
    m2.handle("/a", servedInTurn(compressed, [third](int n, const Request& r, const std::string& body) {
                  Response rest = Response::file(r, body, "\"m2\"");
                  return n == 0 ? rest.closeMidBody(third) : rest;
              }));
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_TRUE(installed("a") == content);
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    EXPECT_EQ(log.count(mirrorFailedLine("a", mirrors[0])), 1);
    auto atM1 = getsOf(m1, "/patches/a");
    auto atM2 = getsOf(m2, "/a");
    ASSERT_GE(atM1.size(), 2u);
    ASSERT_EQ(atM2.size(), 2u);
    EXPECT_EQ(rangeFrom(atM1[1]), static_cast<long long>(third));
    EXPECT_EQ(rangeFrom(atM2[0]), static_cast<long long>(third));
    EXPECT_FALSE(atM2[0].header("If-Range")) << "another mirror's validator names nothing there";
    EXPECT_EQ(rangeFrom(atM2[1]), static_cast<long long>(2 * third));
    EXPECT_EQ(atM2[1].header("If-Range"), "\"m2\"");
    EXPECT_TRUE(log.contains(resumeLine("a", m2.url("/a"), static_cast<long long>(2 * third))));
}

// An answer to a resumed request that is not the rest of the same version drops what was held, and the
// body is taken whole from its start: a server that ignores Range (200), a new release on the mirror
// (If-Range answered with the whole new body), and one that ignores If-Range (206 of the new version).
TEST_F(PatcherNetTest, AnAnswerThatIsNotTheRestStartsAfresh) {
    std::mt19937 rng(6);
    const std::string older = test::randomBytes(rng, 150000);
    const std::string content = test::randomBytes(rng, 150000);
    const std::string olderCompressed = test::bzip2Compress(older);
    const std::string compressed = test::bzip2Compress(content);
    const std::size_t half = olderCompressed.size() / 2;
    using Answer = std::function<Response(const Request&)>;
    struct Case {
        const char* what;
        std::string first;  // what the first, cut, answer held
        Answer later;
        int gets;
    } cases[] = {
        // Each answer holds its own copy: the server's threads read it (see servedInTurn).
        {"range ignored", compressed, [compressed](const Request&) { return Response::ok(compressed); }, 2},
        {"new release", olderCompressed,
         [compressed](const Request& r) { return Response::file(r, compressed, "\"new\""); }, 2},
        {"If-Range ignored", olderCompressed,
         [compressed](const Request& r) {
             Request unconditional = r;
             unconditional.headers.erase(std::remove_if(unconditional.headers.begin(), unconditional.headers.end(),
                                                        [](const auto& h) { return h.first == "If-Range"; }),
                                         unconditional.headers.end());
             return Response::file(unconditional, compressed, "\"new\"");
         },
         3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        startCaseAfresh();
        publish("a", content);
        m1.handle("/patches/a", servedInTurn(compressed, [first = c.first, later = c.later, half](
                                                             int n, const Request& r, const std::string&) {
                      return n == 0 ? Response::file(r, first, "\"old\"").closeMidBody(half) : later(r);
                  }));
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_TRUE(installed("a") == content);
        EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
        auto gets = getsOf(m1, "/patches/a");
        ASSERT_EQ(gets.size(), static_cast<std::size_t>(c.gets));
        EXPECT_EQ(gets[1].header("If-Range"), "\"old\"");
        EXPECT_FALSE(gets.back().header("Range") && c.gets == 3) << "after a 206 of another version: no range";
    }
}

// A first run that loses the network in mid-body: the compressed bytes it got stay in the installation
// with what they are, for the next run.
class KeptDownloadTest : public PatcherNetTest {
protected:
    KeptDownloadTest() {
        std::mt19937 rng(7);
        content = test::randomBytes(rng, 1500000);  // large enough to be kept
        compressed = test::bzip2Compress(content);
        half = compressed.size() / 2;
        publish("a", content);
        m1.handle("/patches/a", servedInTurn(compressed, [this](int n, const Request& r, const std::string& body) {
                      return n == 0 ? Response::file(r, body, "\"v1\"").closeMidBody(half)
                                    : Response::resetBeforeStatus();
                  }));
        m2.handle("/a", servedInTurn(compressed, [](int, const Request&, const std::string&) {
                      return Response::resetBeforeStatus();
                  }));
        auto first = makePatcher();
        EXPECT_THROW(first->run(1), NoMirrorsException);
        kept = base + "/" + kPartialDownloadsName + "/" + PartialDownload::keyOf("a");
        EXPECT_EQ(fs::file_size(kept + ".part"), half);
        // The network is back.
        m1.clearRequests();
        m1.handle("/patches/a", servedInTurn(compressed, [](int, const Request& r, const std::string& body) {
                      return Response::file(r, body, "\"v1\"");
                  }));
        m2.handle("/a", Response::ok(compressed));
    }

    std::string content, compressed, kept;
    std::size_t half = 0;
};

TEST_F(KeptDownloadTest, TheNextRunGoesOnFromTheKeptBytes) {
    auto next = makePatcher();
    next->run(1);
    EXPECT_TRUE(installed("a") == content);
    auto gets = getsOf(m1, "/patches/a");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(rangeFrom(gets[0]), static_cast<long long>(half));
    EXPECT_EQ(gets[0].header("If-Range"), "\"v1\"");
    EXPECT_EQ(
        log.count(resumeLine("a", m1.url("/patches/a"), static_cast<long long>(half)) + ", kept by an earlier run"), 1);
    EXPECT_FALSE(fs::exists(base + "/" + kPartialDownloadsName)) << "nothing is kept once every file is in place";
}

// What was kept is used only when it is what the manifest asks for and can be read; anything else is
// removed and the download starts from its first byte.
TEST_F(KeptDownloadTest, AStaleOrDamagedLeftoverIsRemovedAndTheDownloadStartsAfresh) {
    const std::string identity = test::readFile(kept + ".json");
    const std::string bytes = test::readFile(kept + ".part");
    struct Case {
        const char* what;
        std::function<void()> spoil;
    } cases[] = {
        {"another release",
         [&] {
             auto record = json::parseJsonBytes(identity);
             record["compHash"] = "of another release";
             test::writeFile(kept + ".json", record.dump());
         }},
        {"another download name",
         [&] {
             auto record = json::parseJsonBytes(identity);
             record["dl"] = "b";
             test::writeFile(kept + ".json", record.dump());
         }},
        {"unreadable identity", [&] { test::writeFile(kept + ".json", "{\"dl\": "); }},
        {"more bytes than the download has", [&] { test::writeFile(kept + ".part", bytes + compressed); }},
        {"bytes that are no bzip2", [&] { test::writeFile(kept + ".part", "<html>" + bytes.substr(6)); }},
        {"a damaged byte",
         [&] {
             std::string damaged = bytes;
             damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
             test::writeFile(kept + ".part", damaged);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(base + "/a");
        test::writeFile(kept + ".json", identity);
        test::writeFile(kept + ".part", bytes);
        c.spoil();
        m1.clearRequests();
        auto next = makePatcher();
        next->run(1);
        EXPECT_TRUE(installed("a") == content);
        auto gets = getsOf(m1, "/patches/a");
        ASSERT_FALSE(gets.empty());
        EXPECT_FALSE(gets.back().header("Range")) << "the download came whole";
        EXPECT_FALSE(fs::exists(kept + ".part"));
    }
}

// Keeping a download's bytes only saves a later run time: a disk that refuses them (here a file where their
// folder goes) costs nothing but the keeping, with many files under way at once.
TEST_F(PatcherNetTest, DownloadsGoOnWhenTheirBytesCannotBeKept) {
    std::mt19937 rng(77);
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "f" + std::to_string(i);
        contents[name] = test::randomBytes(rng, i % 4 == 0 ? 1200000 : 30000);
        publish(name, contents[name]);
    }
    auto patcher = makePatcher();
    test::writeFile(base + "/" + kPartialDownloadsName, "in the way");
    patcher->run();
    for (const auto& [name, content] : contents) EXPECT_TRUE(installed(name) == content) << name;
    EXPECT_TRUE(
        log.contains("ManagedFile.f0 WARNING The download is not kept for a later run: Cannot create directory " +
                     base + "/" + kPartialDownloadsName + ": Not a directory"));
}

// A mirror that serves fewer connections at once than the client opens keeps serving every file (its
// other connections wait unanswered until they time out): it stays in the list.
TEST_F(PatcherNetTest, AMirrorServingFewerConnectionsThanTheBoundIsKept) {
    TlsServer narrow(TlsServer::Options{.maxConnections = 2});
    serveMirrorList({narrow.url("/"), m2.url("/files")});
    std::mt19937 rng(12);
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 3 * http::kStreamConnectionsPerHost; ++i) {
        const std::string name = "f" + std::to_string(i);
        contents[name] = test::randomBytes(rng, 20000);
        publish(name, contents[name]);
        narrow.handle("/" + name, Response::ok(test::bzip2Compress(contents[name])));
    }
    auto patcher = LoopbackPatchRun::makePatcher(1, 1);
    patcher->run();
    for (const auto& [name, content] : contents) EXPECT_TRUE(installed(name) == content) << name;
    EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
    EXPECT_EQ(m2.requestCount(), 0u);
}

TEST_F(PatcherNetTest, BodyEndingBeforeItsStreamFailsTheDigestCheck) {
    std::string content(300000, 'z');
    std::mt19937 rng(8);
    content += test::randomBytes(rng, 100000);
    publish("a", content);
    std::string compressed = test::bzip2Compress(content);
    m1.handle("/patches/a", Response::ok(compressed.substr(0, compressed.size() / 2)));
    auto patcher = makePatcher();
    EXPECT_THROW(patcher->run(1), HashMismatchException);
    const std::string warning = "ManagedFile.a WARNING Hash mismatch, expected " + sha1Hex(content) + ", got ";
    auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(warning); }));
    EXPECT_FALSE(fs::exists(base + "/a"));
}

TEST_F(PatcherNetTest, BytesAfterTheStreamAreIgnored) {
    publish("a", "the content");
    m1.handle("/patches/a", Response::ok(test::bzip2Compress("the content") + "<!-- appended by a proxy -->"));
    auto patcher = makePatcher();
    patcher->run(1);
    EXPECT_EQ(installed("a"), "the content");
}

TEST_F(PatcherNetTest, UntrustedCertificateIsATransportFailure) {
    TlsServer untrusted(TlsServer::Options{true, 30000});
    untrusted.handle("/a", Response::ok(test::bzip2Compress("a")));
    mirrors = {untrusted.url("/"), m2.url("/files")};
    web.handle("/api/mirrors", Response::ok(json::Json(mirrors).dump()));
    publish("a", "a");
    auto patcher = makePatcher();
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    EXPECT_TRUE(log.contains(mirrorFailedLine("a", mirrors[0])));
    patcher->run(1);
    EXPECT_EQ(installed("a"), "a");
    EXPECT_EQ(untrusted.requestCount(), 0u) << "nothing is sent to a server that failed verification";
}

TEST_F(PatcherNetTest, EveryMirrorDead) {
    int deadPort;
    {
        TlsServer gone;
        deadPort = gone.port();
    }
    mirrors = {"https://127.0.0.1:" + std::to_string(deadPort) + "/a/",
               "https://127.0.0.1:" + std::to_string(deadPort) + "/b/"};
    web.handle("/api/mirrors", Response::ok(json::Json(mirrors).dump()));
    publish("a", "a");
    EXPECT_THROW(makePatcher(), NoMirrorsException);
    EXPECT_TRUE(log.contains(mirrorFailedLine("a", mirrors[0])));
    EXPECT_TRUE(log.contains(mirrorFailedLine("a", mirrors[1])));
}

// The manifest's host sends a byte every 20 ms: never silent long enough for the stall time-out, so
// only the minimum rate (1000 bytes a second over a second here, 1 KiB over a minute in the launcher)
// ends it.
TEST_F(PatcherNetTest, ATricklingManifestEndsAtTheMinimumRate) {
    publish("a", "a");
    web.handle("/content/patchmanifest.txt", Response::ok(manifest.dump() + std::string(4000, ' ')).trickle(20));
    try {
        Patcher patcher(config, reports, [](http::ClientOptions options) {
            EXPECT_GT(options.minimumRate.bytesPerSecond, 0);
            EXPECT_GT(options.minimumRate.windowSeconds, 0);
            options.stallTimeoutSeconds = 5;
            options.minimumRate = {1000, 1};
            return http::makeClient(options);
        });
        ADD_FAILURE() << "the manifest was read";
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.contains("Patcher ERROR Error loading patch manifest"));
}

// Mirrors that refuse every connection, far more than a patcher takes: the first hundred are tried, each
// once, and the rest never.
TEST_F(PatcherNetTest, AnEndlessListOfRefusingMirrorsCostsOnlyItsFirstHundred) {
    int deadPort;
    {
        TlsServer gone;
        deadPort = gone.port();
    }
    mirrors.clear();
    for (int i = 0; i < 20000; ++i)
        mirrors.push_back("https://127.0.0.1:" + std::to_string(deadPort) + "/" + std::to_string(i) + "/");
    web.handle("/api/mirrors", Response::ok(json::Json(mirrors).dump()));
    publish("a", "a");
    publish("b", "b");
    EXPECT_THROW(makePatcher(), NoMirrorsException);
    EXPECT_TRUE(log.contains("Patcher WARNING The mirror list from " + config.mirrorListSources[0] +
                             " names 20000 mirrors; the first 100 are used"));
    EXPECT_EQ(log.count(mirrorFailedLine("a", mirrors[99])), 1);
    EXPECT_EQ(log.count(mirrorFailedLine("a", mirrors[100])), 0);
    auto records = log.records();
    EXPECT_EQ(
        std::count_if(records.begin(), records.end(),
                      [](const std::string& r) { return r.find("failed integrity checks") != std::string::npos; }),
        100);
}

// The player's connection is to blame only when no source could be reached at all; a source that answered
// with an error, wherever it stands in the list, speaks of the service.
TEST_F(PatcherNetTest, NoMirrorSourceReachedIsToldApartFromSourcesThatFailed) {
    int deadPort;
    {
        TlsServer gone;
        deadPort = gone.port();
    }
    const std::string dead = "https://127.0.0.1:" + std::to_string(deadPort);
    web.handle("/down", Response::text(503, "down for maintenance"));
    publish("a", "a");
    auto failureWith = [&](std::vector<std::string> sources) -> std::string {
        config.mirrorListSources = std::move(sources);
        try {
            makePatcher();
        } catch (const NoServerReachedError& e) {
            return "no server reached: " + e.url();
        } catch (const HttpStatusError& e) {
            return "status " + std::to_string(e.status());
        }
        return "none";
    };
    EXPECT_EQ(failureWith({dead + "/a", dead + "/b", dead + "/c"}), "no server reached: " + dead + "/c");
    EXPECT_EQ(failureWith({web.url("/down"), dead + "/b"}), "status 503");
    EXPECT_EQ(failureWith({dead + "/a", web.url("/down")}), "status 503");
}

TEST_F(PatcherNetTest, TwoFilesFailingAtTheSameMirrorAtOnce) {
    publish("a", "aaa");
    publish("b", "bbb");
    // curl may repeat a request whose reused connection died before any answer, so GETs are counted.
    std::atomic<int> arrived{0};
    auto failTogether = [&](const std::string& content) {
        return [&arrived, compressed = test::bzip2Compress(content)](const Request& r) {
            if (r.method == "HEAD") return Response::ok(compressed);
            ++arrived;
            for (int i = 0; i < 5000 && arrived.load() < 2; ++i) std::this_thread::sleep_for(1ms);
            return Response::resetBeforeStatus();
        };
    };
    m1.handle("/patches/a", failTogether("aaa"));
    m1.handle("/patches/b", failTogether("bbb"));
    auto patcher = makePatcher();
    patcher->run(2);
    EXPECT_GE(arrived.load(), 2) << "the two transfers were under way together";
    EXPECT_EQ(installed("a"), "aaa");
    EXPECT_EQ(installed("b"), "bbb");
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[1]});
    EXPECT_EQ(log.count(mirrorFailedLine("a", mirrors[0])), 1);
    EXPECT_EQ(log.count(mirrorFailedLine("b", mirrors[0])), 1);
}

// The mirror list and the manifest are asked for compressed and read decoded. Downloads are asked for as
// the mirror holds them, even from a mirror that labels its files with a coding (as one configured to
// serve ".bz2" as gzip does), and so is the range that resumes one.
TEST_F(PatcherNetTest, DocumentsArriveCompressedAndDownloadsAsTheMirrorHoldsThem) {
    std::mt19937 rng(5);
    const std::string content = test::randomBytes(rng, 200000);
    const std::string compressed = test::bzip2Compress(content);
    publish("data/a.bin", content);
    m1.handle("/patches/data/a.bin", servedInTurn(compressed, [](int n, const Request& r, const std::string& body) {
                  Response answer = Response::file(r, body, "\"v1\"").header("Content-Encoding", "gzip");
                  return n == 0 ? answer.closeMidBody(body.size() / 2) : answer;
              }));
    web.handle("/api/mirrors", test::gzippedAnswer(json::Json(mirrors).dump()));
    web.handle("/content/patchmanifest.txt", test::gzippedAnswer(manifest.dump()));
    Patcher patcher(config, reports, [](const http::ClientOptions& options) { return http::makeClient(options); });
    patcher.run(1);
    EXPECT_TRUE(installed("data/a.bin") == content);
    EXPECT_EQ(patcher.mirrorsCopy(), mirrors);

    for (const auto& r : web.requests()) {
        EXPECT_NE(r.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos) << r.target;
    }
    auto toMirror = m1.requests();
    ASSERT_GE(toMirror.size(), 3u) << "HEAD, GET, resumed GET";
    EXPECT_GT(rangeFrom(getsOf(m1, "/patches/data/a.bin").back()), 0);
    for (const auto& r : toMirror) EXPECT_FALSE(r.header("Accept-Encoding")) << r.method << " " << r.target;
}

// A document that cannot be read decoded fails its source as a broken one does: a coding the client
// cannot decode, a damaged body, a small body that inflates past the cap, and one whose bytes decode to
// nothing until its deadline has passed.
TEST_F(PatcherNetTest, ADocumentThatCannotBeDecodedFailsItsSource) {
    publish("a", "a");
    const std::string list = json::Json(mirrors).dump();
    const std::string bomb = test::gzipCompress(std::string(kMaxPatchDocumentBytes + 1, ' '));
    EXPECT_LT(bomb.size(), 100000u);
    // Empty stored blocks between an empty member's header and its end.
    const std::string empty = test::gzipCompress("");
    std::string nothing = empty.substr(0, 10);
    std::optional<test::LogCapture> caseLog;
    for (int i = 0; i < 400; ++i) nothing += std::string("\0\0\0\xff\xff", 5);
    nothing += empty.substr(10);
    struct Case {
        const char* what;
        std::function<Response()> answer;
        const char* failure;
    } cases[] = {
        {"an unknown coding", [&] { return Response::ok(list).header("Content-Encoding", "xz"); },
         "body in a coding that cannot be decoded (Content-Encoding: xz): Unrecognized content encoding type"},
        {"a damaged body", [] { return Response::ok("not gzip").header("Content-Encoding", "gzip"); },
         "body in a coding that cannot be decoded (Content-Encoding: gzip)"},
        {"a bomb", [&] { return Response::ok(bomb).header("Content-Encoding", "gzip"); },
         "body longer than 67108864 bytes"},
        {"nothing decoded until after the deadline",
         [&] {
             // Once the mirror list is read: it is fetched meanwhile and reads the same clock.
             test::waitFor([&] { return caseLog->contains("Patcher INFO Fetching patch manifest..."); }, 60s);
             platform.advance(121);
             return Response::ok(nothing).header("Content-Encoding", "gzip").trickle(1);
         },
         "body not received whole within 120 seconds"},
    };
    auto construct = [this] {
        Patcher patcher(config, reports, [](const http::ClientOptions& options) { return http::makeClient(options); });
    };
    platform.fakeClock = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        caseLog.emplace();
        web.handle("/content/patchmanifest.txt", [&](const Request&) { return c.answer(); });
        try {
            construct();
            ADD_FAILURE() << "the manifest was read";
        } catch (const TransportError& e) {
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
        }
        EXPECT_TRUE(caseLog->contains("Patcher ERROR Error loading patch manifest"));
    }

    // A mirror-list source that sends such a body has failed: the next is asked.
    web.handle("/api/mirrors", [&](const Request&) { return cases[1].answer(); });
    web.handle("/mirrors.txt", Response::ok(list));
    auto patcher = makePatcher();
    EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
    EXPECT_TRUE(log.contains("Patcher ERROR Error fetching from " + config.mirrorListSources[0]));
}

}  // namespace
}  // namespace pkv
