// SPDX-License-Identifier: Apache-2.0
// The patch run against mirrors that misbehave on purpose or by accident, on real HTTPS servers on
// loopback (test CA). The read time-out is 2 s here (15 s in the launcher), so the stalls stay short.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/patcher/FakeMirrors.h"
#include "core/patcher/LoopbackPatchRun.h"
#include "core/patcher/PatchFixtures.h"
#include "core/patcher/PatcherFixture.h"
#include "messages/MessageQueue.h"
#include "patcher/ManagedFile.h"
#include "patcher/PatchDocuments.h"
#include "patcher/Patcher.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"
#include "settings/Settings.h"
#include "support/FakePlatform.h"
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

constexpr double kStallSeconds = 2;
// A silent mirror stays silent far longer than the stall time-out, so that a slow (sanitized, loaded)
// run still tells the time-out from the late answer.
constexpr int kSilentMs = 30000;

// The web, CDN and download hosts are one server; three mirrors of their own, in this order.
class HostileMirrorTest : public ::testing::Test, public test::LoopbackPatchRun {
protected:
    HostileMirrorTest() { serveMirrorList({m[0].url("/"), m[1].url("/"), m[2].url("/")}); }

    // The entry, and its full download served well by every mirror.
    void publish(const std::string& name, const std::string& content) {
        std::string compressed = test::bzip2Compress(content);
        manifest[name] = test::fullDownloadEntry(content, compressed);
        for (auto& server : m) server.handle("/" + name, Response::ok(compressed));
    }

    // `get` answers the GETs of the name at mirror i; HEADs are answered well.
    void serveGet(int i, const std::string& name, const Response& get) {
        std::string compressed = test::bzip2Compress(contents(name));
        m[i].handle("/" + name, [compressed, get](const Request& r) {
            return r.method == "HEAD" ? Response::ok(compressed) : get;
        });
    }

    std::string contents(const std::string& name) { return published_.at(name); }

    void publishContent(const std::string& name, const std::string& content) {
        published_[name] = content;
        publish(name, content);
    }

    std::unique_ptr<Patcher> makePatcher() { return LoopbackPatchRun::makePatcher(kStallSeconds); }
    int gets(int i, const std::string& name) const {
        int n = 0;
        for (const auto& r : m[i].requests()) n += r.method == "GET" && r.path() == "/" + name;
        return n;
    }
    std::vector<std::string> tempFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().string());
        return names;
    }
    std::string mirrorFailed(const std::string& file, int i) const {
        return mirrorFailedLine(file, mirrors[static_cast<std::size_t>(i)]);
    }

    TlsServer m[3];
    std::map<std::string, std::string> published_;
};

TEST_F(HostileMirrorTest, AlteredBytesFailTheDigestAndLeaveTheTargetUntouched) {
    publishContent("data/a.bin", "version 2 of the file");
    fs::create_directories(base + "/data");
    test::writeFile(base + "/data/a.bin", "version 1 of the file");
    serveGet(0, "data/a.bin", Response::ok(test::bzip2Compress("version 2 of the fil3")));
    auto patcher = makePatcher();
    EXPECT_THROW(patcher->run(1), HashMismatchException);
    EXPECT_EQ(installed("data/a.bin"), "version 1 of the file");
    EXPECT_EQ(gets(1, "data/a.bin") + gets(2, "data/a.bin"), 0) << "a digest mismatch tries no other mirror";
    EXPECT_EQ(patcher->mirrorsCopy(), mirrors) << "and removes none";
    EXPECT_TRUE(tempFiles().empty()) << "the altered download is removed";
}

TEST_F(HostileMirrorTest, SwappedContentsFailBothDigests) {
    publishContent("a.bin", "the content of a");
    publishContent("b.bin", "the content of b, which is longer");
    test::writeFile(base + "/a.bin", "old a");
    test::writeFile(base + "/b.bin", "old b");
    serveGet(0, "a.bin", Response::ok(test::bzip2Compress(contents("b.bin"))));
    serveGet(0, "b.bin", Response::ok(test::bzip2Compress(contents("a.bin"))));
    auto patcher = makePatcher();
    EXPECT_THROW(patcher->run(2), HashMismatchException);
    EXPECT_EQ(installed("a.bin"), "old a");
    EXPECT_EQ(installed("b.bin"), "old b");
}

TEST_F(HostileMirrorTest, CorruptThenStalledThenGoodMirror) {
    std::mt19937 rng(3);
    publishContent("a.bin", test::randomBytes(rng, 50000));
    serveGet(0, "a.bin",
             Response::rawBytes("\x7f"
                                "ELF garbage where an answer belongs\r\n\r\n"));
    serveGet(1, "a.bin", Response::ok(test::bzip2Compress(contents("a.bin"))).idleBefore(kSilentMs));
    auto patcher = makePatcher();
    auto started = std::chrono::steady_clock::now();
    patcher->run(1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSilentMs / 2))
        << "the stall ends at the read time-out";
    EXPECT_TRUE(installed("a.bin") == contents("a.bin"));
    EXPECT_EQ(patcher->mirrorsCopy(), std::vector<std::string>{mirrors[2]});
    EXPECT_TRUE(log.contains(mirrorFailed("a.bin", 0)));
    EXPECT_TRUE(log.contains(mirrorFailed("a.bin", 1)));
}

// One misbehaving answer at the first mirror: either the next mirror serves the file (the first is
// removed), or the answer is used as it came.
TEST_F(HostileMirrorTest, OneMisbehavingAnswerAtTheFirstMirror) {
    const std::string content = "file content served to the patcher";
    const std::string compressed = test::bzip2Compress(content);
    auto rawAnswer = [&](const std::string& statusLine) {
        return Response::rawBytes(statusLine + "\r\nContent-Length: " + std::to_string(compressed.size()) + "\r\n\r\n" +
                                  compressed);
    };
    enum Outcome { NextMirror, Used };
    struct Case {
        const char* what;
        bool atHead;
        Response answer;
        Outcome outcome;
    } cases[] = {
        {"silent past the read time-out before the first byte", false, Response::ok(compressed).idleBefore(kSilentMs),
         NextMirror},
        {"silent past the read time-out before the HEAD answer", true, Response::ok(compressed).idleBefore(kSilentMs),
         NextMirror},
        // A byte every 1/80 of the time-out: as a byte a second against the launcher's 15 s, and more.
        {"trickling a byte at a time", false, Response::ok(compressed).trickle(25), Used},
        {"status 999", false, rawAnswer("HTTP/1.1 999 Strange"), NextMirror},
        {"negative status", false, rawAnswer("HTTP/1.1 -200 OK"), NextMirror},
        {"one-digit status", false, rawAnswer("HTTP/1.1 2 OK"), NextMirror},
        {"a hundred digits of status", false, rawAnswer("HTTP/1.1 " + std::string(100, '2') + " OK"), NextMirror},
        {"HTTP/0.9: the body without a status line", false, Response::rawBytes(compressed), NextMirror},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture caseLog;
        fs::remove_all(base);
        fs::create_directories(base);
        manifest = json::Json::object();
        for (auto& server : m) server.clearRequests();
        publishContent("f.bin", content);
        // The handler holds its own copies: a connection the patcher gave up on may still be served after
        // this case's end, on a thread the server joins only when it stops.
        m[0].handle("/f.bin", [atHead = c.atHead, answer = c.answer, compressed](const Request& r) {
            if ((r.method == "HEAD") == atHead) return answer;
            return Response::ok(compressed);
        });
        auto started = std::chrono::steady_clock::now();
        auto patcher = makePatcher();
        patcher->run(1);
        EXPECT_EQ(installed("f.bin"), content);
        if (c.outcome == NextMirror) {
            // Far below the silence: the stall time-out ended it, not the server's answer at last.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSilentMs / 2));
            EXPECT_EQ(patcher->mirrorsCopy(), (std::vector<std::string>{mirrors[1], mirrors[2]}));
            EXPECT_EQ(caseLog.count(mirrorFailed("f.bin", 0)), 1);
        } else {
            EXPECT_EQ(patcher->mirrorsCopy(), mirrors);
            EXPECT_EQ(gets(1, "f.bin"), 0);
        }
        if (HasFailure()) {
            for (const auto& line : caseLog.records()) std::cerr << line << '\n';
        }
    }
}

// An endless mirror-list or manifest body is cut off at the cap as a broken transfer: the next
// mirror-list source is asked; the manifest has no other source.
TEST(PatchDocumentCap, EndlessMirrorListOrManifestIsABrokenTransfer) {
    test::PatcherFixture fixture;
    test::Route endless(200, std::string(kMaxPatchDocumentBytes + 1, ' '));
    endless.chunk = 1 << 20;
    fixture.server.serve(fixture.config.mirrorListSources.at(0), endless);
    fixture.server.serve(fixture.config.mirrorListSources.at(1), json::Json(fixture.mirrorBases).dump());
    fixture.publish("a", "a");
    auto patcher = fixture.makePatcher();
    EXPECT_EQ(patcher->mirrorsCopy(), fixture.mirrorBases);
    EXPECT_TRUE(fixture.log.contains("Patcher ERROR Error fetching from " + fixture.config.mirrorListSources.at(0)));

    fixture.server.serve(fixture.config.manifestUrl, endless);
    EXPECT_THROW(std::make_unique<Patcher>(fixture.madeConfig(), fixture.reports,
                                           [&](const http::ClientOptions&) { return fixture.server.makeClient(); }),
                 TransportError);
    EXPECT_TRUE(fixture.log.contains("Patcher ERROR Error loading patch manifest"));
}

}  // namespace
}  // namespace pkv
