// SPDX-License-Identifier: Apache-2.0
// The sandbox answers every endpoint in the forms the launcher reads, over verified HTTPS.
#include <arpa/inet.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AccountService.h"
#include "GameContent.h"
#include "SandboxOptions.h"
#include "SandboxServer.h"
#include "releasesig/SignedRelease.h"
#include "support/DocumentedOption.h"
#include "support/OutsideTools.h"
#include "support/TempDir.h"

// Runs the sandbox server and checks its answers as a client would see them: mirror lists,
// manifest, game files, accounts, faults and control requests. Tests on the fixture start a server
// inside the test process, on ports the system picks and with a state directory of their own, then
// reach it over HTTPS, or over plain HTTP for control. Restarting through the fixture keeps that
// directory, which is how tests see what survives a restart. The remaining tests drive the server
// class directly, run the built executable, or call the option parser without a server.
extern char** environ;

namespace pkv::sandbox {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Whether another program could bind the loopback port now.
bool portFree(int port) {
    // The probe sets no SO_REUSEADDR, so bind fails while another socket listens on the port. The
    // socket is closed before the answer is returned, so asking does not itself occupy the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// Decodes one bz2 stream in memory. There is no error result: damaged or cut-off input gives
// whatever was decoded up to that point, and empty input gives an empty string, so callers learn
// of trouble by comparing digests or contents.
std::string bunzip(const std::string& in) {
    std::string out;
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return out;
    // bzlib declares its input pointer without const but only reads through it.
    s.next_in = const_cast<char*>(in.data());
    s.avail_in = static_cast<unsigned>(in.size());
    char buf[65536];
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        rc = BZ2_bzDecompress(&s);
        // What is left of avail_out tells how much was written: a file of 100000 bytes arrives as
        // 65536 and then 34464. The append comes before rc is looked at again, because the call
        // that reports the end of the stream may also deliver the last bytes.
        out.append(buf, sizeof buf - s.avail_out);
        // All input is used up and the buffer still has room, yet the stream has not ended: the
        // input was cut short. Without this break the loop would call the decoder forever. A full
        // buffer is no such sign, since more output may be waiting.
        if (rc == BZ_OK && s.avail_in == 0 && s.avail_out != 0) break;
    }
    BZ2_bzDecompressEnd(&s);
    return out;
}

// Each test gets a fresh state directory and a running sandbox without faults or signing key. A
// test that needs other settings calls startSandbox again, which replaces the server but not the
// directory.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override { startSandbox({}); }

    // Also serves as a restart: state.path() stays the same, so whatever the previous server wrote
    // there is found by the next. The ports are chosen anew, so a port number or mirror address
    // read before the call is stale after it.
    void startSandbox(std::map<HostId, std::set<Fault>> faults, int stallSeconds = 20, std::string signKey = "") {
        // The old server has to go first, because a state directory takes one sandbox at a time.
        server.reset();
        SandboxOptions o;
        o.signKey = std::move(signKey);
        o.stateDir = state.path();
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The real number comes from server->port(id) once the server has started.
        for (HostId id : kAllHosts) o.ports[id] = 0;
        o.controlPort = 0;
        o.faults = std::move(faults);
        o.stallSeconds = stallSeconds;
        server = std::make_unique<SandboxServer>(o, GameContent::load(PKV_SANDBOX_CONTENT_DIR));
        server->start();
    }

    // Trusts the CA certificate the sandbox wrote into its state directory, so a request succeeds
    // only if the server's certificate chains to it and names the given host. Port and certificate
    // are looked up at each call, which keeps this right after a restart.
    std::unique_ptr<httplib::SSLClient> client(HostId id, const std::string& host = "127.0.0.1") {
        auto c = std::make_unique<httplib::SSLClient>(host, server->port(id));
        c->set_ca_cert_path((state.path() + "/ca.pem").c_str());
        c->enable_server_certificate_verification(true);
        // Far above what a loaded (sanitized) machine takes to answer; a stall below ends sooner.
        c->set_connection_timeout(30);
        c->set_read_timeout(30);
        return c;
    }

    // Opens a new connection for each request. The result is false when no complete answer came,
    // for example when the connection was refused or closed midway; an HTTP error status still
    // counts as a result.
    httplib::Result get(HostId id, const std::string& path) { return client(id)->Get(path.c_str()); }

    // A client of the control listener that names the sandbox's token.
    std::unique_ptr<httplib::Client> control() {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->controlPort());
        c->set_bearer_token_auth(server->controlToken());
        // A publish rebuilds a release: on a loaded machine that outlasts the client's 5 s default.
        c->set_read_timeout(std::chrono::seconds(120));
        c->set_write_timeout(std::chrono::seconds(120));
        return c;
    }

    // Posts one login form and returns the parsed answer. For any status but 200, or no answer at
    // all, it returns a null value: looking up a field in that gives null, so the caller's
    // comparison fails as an ordinary expectation.
    Json login(const std::string& form, int expectStatus = 200) {
        auto r = client(HostId::Web)->Post("/api/login?format=json", form, "application/x-www-form-urlencoded");
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, expectStatus) << form;
        return r->status == 200 ? Json::parse(r->body) : Json();
    }

    // Declared before the server so that it is destroyed after it: the server stops while its
    // state directory still exists.
    test::TempDir state;
    std::unique_ptr<SandboxServer> server;
};

TEST_F(SandboxTest, ThreeMirrorListSourcesGiveBothMirrorsAsJson) {
    // Built from the running server, since the ports in these addresses differ from run to run.
    // Array comparison is ordered, so each source must list the first mirror before the second.
    Json expected = Json::array({server->mirrorBase(HostId::Mirror1), server->mirrorBase(HostId::Mirror2)});
    // The first element spells out std::pair because the list's element type is deduced from it;
    // the others then convert to that type.
    for (auto [host, path] :
         {std::pair{HostId::Web, "/api/mirrors"}, {HostId::Cdn, "/mirrors.txt"}, {HostId::Download, "/patches/"}}) {
        auto r = get(host, path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(Json::parse(r->body), expected) << path;
    }
}

TEST_F(SandboxTest, CertificateVerifiesForLocalhostAndLoopbackAddress) {
    // Verification compares the host used for the connection with the names in the certificate, so
    // it has to carry both the IP address and the DNS name.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto r = client(HostId::Status, host)->Get("/status");
        ASSERT_TRUE(r) << host << ": " << httplib::to_string(r.error());
        EXPECT_NE(r->body.find("Published game version: 2"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(state.file("ca.key").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds: a regular file's 0100600 becomes
    // 0600, readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SandboxTest, LauncherVersionPerPlatformAndNewsWithBothKindsOfSiteRelativeLink) {
    for (const char* os : {"windows", "linux", "mac"}) {
        auto r = get(HostId::Download, std::string("/launcher/") + os + "/pkv_launcher.json");
        ASSERT_TRUE(r);
        Json j = Json::parse(r->body);
        ASSERT_TRUE(j.is_array() && j[0].is_object()) << os;
        EXPECT_EQ(j[0]["version"], "1.5.9");
        EXPECT_TRUE(j[0]["rnotes"].is_string() && j[0]["update"].is_string());
    }
    auto news = get(HostId::Site, "/news/launcher");
    ASSERT_TRUE(news);
    EXPECT_NE(news->body.find("href=\"/news/"), std::string::npos);
    EXPECT_NE(news->body.find("url('/assets/news-banner.png')"), std::string::npos);
    EXPECT_NE(news->body.find("href='/news/"), std::string::npos);  // single quotes: stays relative
    auto banner = get(HostId::Site, "/assets/news-banner.png");
    ASSERT_TRUE(banner);
    // A PNG file starts with a byte that is not text, followed by the letters PNG, hence the
    // offset of 1.
    EXPECT_EQ(banner->body.substr(1, 3), "PNG");
    EXPECT_EQ(get(HostId::Site, "/news/harbour-guild")->status, 200);
}

// Every full file and every patch of the release the build published, fetched as the patcher would,
// gives the manifest's digests; the patches applied with Debian's bspatch to the older file give the
// newer one.
TEST_F(SandboxTest, ManifestFilesAndPatchesReproduceTheNewVersion) {
    PKV_SKIP_WITHOUT_TOOL("bspatch", "bsdiff");
    auto r = get(HostId::Cdn, "/content/patchmanifest.txt");
    ASSERT_TRUE(r);
    Json manifest = Json::parse(r->body);
    GameContent content = GameContent::load(PKV_SANDBOX_CONTENT_DIR);
    // Without this count a manifest that lacks files would pass, because the loop below visits
    // just the entries it finds.
    ASSERT_EQ(manifest.size(), content.files(2).size());
    test::TempDir work;
    int patched = 0;
    for (const auto& [name, entry] : manifest.items()) {
        for (const char* field : {"only", "hash", "dl", "compHash", "patches"})
            ASSERT_TRUE(entry.contains(field)) << name << field;
        // A null dl means the file is fetched under its manifest name; otherwise dl is the path
        // below /pkv/.
        std::string dl = entry["dl"].is_null() ? name : entry["dl"].get<std::string>();
        for (HostId mirror : {HostId::Mirror1, HostId::Mirror2}) {
            // A HEAD answer has no body, so its Content-Length is held against the size of what
            // GET delivers.
            auto head = client(mirror)->Head(("/pkv/" + dl).c_str());
            auto body = get(mirror, "/pkv/" + dl);
            ASSERT_TRUE(head && body) << dl;
            EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(body->body.size()));
            // compHash covers the bytes as sent, still bz2-compressed; hash covers the file after
            // unpacking. A patcher can thus check the download first and the installed file
            // afterwards.
            EXPECT_EQ(sha1Hex(body->body), entry["compHash"]);
            EXPECT_EQ(sha1Hex(bunzip(body->body)), entry["hash"]) << name;
        }
        // Patches are keyed by the hash of the file they start from. The patch itself is sent
        // bz2-compressed too: patchHash is for the unpacked patch, compPatchHash for the download.
        for (const auto& [fromHash, p] : entry["patches"].items()) {
            auto body = get(HostId::Mirror2, "/pkv/" + p["filename"].get<std::string>());
            ASSERT_TRUE(body);
            std::string bsdiff = bunzip(body->body);
            EXPECT_EQ(bsdiff.substr(0, 8), "BSDIFF40");
            EXPECT_EQ(sha1Hex(bsdiff), p["patchHash"]);
            EXPECT_EQ(sha1Hex(body->body), p["compPatchHash"]);
            std::string old = content.installedFile(1, name);
            // Confirms that the key really names version 1 of this file. Applied to any other
            // input, the patch could not give the expected result, and the failure below would be
            // harder to place.
            ASSERT_EQ(sha1Hex(old), fromHash);
            std::string oldPath = work.write("old", old), patchPath = work.write("patch", bsdiff),
                        newPath = work.file("new");
            // bspatch takes the old file, the new file and the patch in that order. An exit status
            // of 0 alone does not prove the result, so the new file is hashed as well.
            ASSERT_EQ(std::system(("bspatch '" + oldPath + "' '" + newPath + "' '" + patchPath + "'").c_str()), 0);
            EXPECT_EQ(sha1Hex(test::TempDir::read(newPath)), entry["hash"]) << name;
            ++patched;
        }
    }
    // Keeps the test from passing on a manifest without patches, where the inner loop would never
    // run.
    EXPECT_GE(patched, 3);
    EXPECT_EQ(manifest["PKVEngine"]["only"], Json::array({"linux", "darwin"}));
    // Served under its own name, inside its content's folder: a new release never writes over it.
    EXPECT_EQ(manifest["readme.txt"]["dl"],
              "files/" + manifest["readme.txt"]["hash"].get<std::string>() + "/readme.txt");
    // The CA key lies in the state directory; a path that climbs out of the served folder must not
    // reach it. The per-version folders are not offered for download either.
    EXPECT_EQ(get(HostId::Mirror1, "/pkv/../ca.key")->status, 404);
    EXPECT_EQ(get(HostId::Mirror1, "/pkv/versions/v2/readme.txt")->status, 404);
}

// As real mirrors answer a resumed download: one range of the file the validator names, else all of it.
TEST_F(SandboxTest, MirrorsAnswerOneRangeOfTheFileTheirValidatorNames) {
    Json manifest = Json::parse(get(HostId::Cdn, "/content/patchmanifest.txt")->body);
    const std::string path = "/pkv/" + manifest["data/world.pak"]["dl"].get<std::string>();
    auto whole = get(HostId::Mirror1, path);
    ASSERT_TRUE(whole);
    const std::string etag = whole->get_header_value("ETag");
    // The validator is the SHA-1 of the bytes sent, in the double quotes an ETag requires.
    // If-Range must repeat it with those quotes.
    EXPECT_EQ(etag, "\"" + sha1Hex(whole->body) + "\"");
    // The range runs from a third of the file to its end. For a file of 900 bytes it is
    // bytes=300-, the answer holds 600 bytes and Content-Range reads bytes 300-899/900, the last
    // position being inclusive.
    const std::size_t from = whole->body.size() / 3;
    const std::string range = "bytes=" + std::to_string(from) + "-";
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
        std::string body;
    } cases[] = {
        {"a range", {{"Range", range}}, 206, whole->body.substr(from)},
        {"a range of the same file", {{"Range", range}, {"If-Range", etag}}, 206, whole->body.substr(from)},
        {"a range of another file", {{"Range", range}, {"If-Range", "\"0123\""}}, 200, whole->body},
        {"two ranges", {{"Range", "bytes=0-9,20-29"}}, 200, whole->body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = client(HostId::Mirror1)->Get(path.c_str(), c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Compared inside EXPECT_TRUE, so a mismatch does not print the whole binary body.
        EXPECT_TRUE(r->body == c.body);
        EXPECT_EQ(r->get_header_value("ETag"), etag);
        if (c.status == 206) {
            EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(from) + "-" +
                                                                std::to_string(whole->body.size() - 1) + "/" +
                                                                std::to_string(whole->body.size()));
        }
    }
}

// The documents go out gzipped to a client that asks for gzip, in a coding of its list to the launcher's
// libcurl, and plain to a client that asks for none; a mirror's file goes out as it is, whatever is asked.
TEST_F(SandboxTest, DocumentsAreCompressedForClientsThatAskAndFilesNever) {
    const std::string manifest = get(HostId::Cdn, "/content/patchmanifest.txt")->body;
    const std::string file = "/pkv/" + Json::parse(manifest)["data/world.pak"]["dl"].get<std::string>();
    for (auto [host, path] : {std::pair{HostId::Cdn, "/content/patchmanifest.txt"},
                              {HostId::Cdn, "/mirrors.txt"},
                              {HostId::Web, "/api/mirrors"},
                              {HostId::Download, "/patches/"}}) {
        SCOPED_TRACE(path);
        // The order matters: the first case sends no Accept-Encoding and fills plain, which the
        // later cases compare against. An empty contentEncoding stands for a missing header, since
        // that is what get_header_value returns then.
        struct Case {
            const char* acceptEncoding;
            const char* contentEncoding;
        } cases[] = {{nullptr, ""}, {"gzip", "gzip"}, {"deflate, gzip, br, zstd", "br"}};
        std::string plain;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.acceptEncoding ? c.acceptEncoding : "no Accept-Encoding");
            httplib::Headers asked;
            if (c.acceptEncoding) asked.emplace("Accept-Encoding", c.acceptEncoding);
            // With decompression off this client shows the bytes as they travelled. The second
            // client decodes them, so one request checks the coding and the other the content.
            auto raw = client(host);
            raw->set_decompress(false);
            auto sent = raw->Get(path, asked);
            auto decoded = client(host)->Get(path, asked);
            ASSERT_TRUE(sent && decoded);
            EXPECT_EQ(sent->status, 200);
            EXPECT_EQ(sent->get_header_value("Content-Encoding"), c.contentEncoding);
            // Expected on the plain answer as well: a cache that stored it must know that another
            // Accept-Encoding may get other bytes.
            EXPECT_EQ(sent->get_header_value("Vary"), "Accept-Encoding");
            if (!c.acceptEncoding) {
                plain = sent->body;
            } else {
                EXPECT_NE(sent->body, plain);
            }
            if (c.contentEncoding == std::string("gzip")) {
                // The two bytes every gzip stream starts with, so the body really is gzip and not
                // just labelled so.
                EXPECT_EQ(sent->body.substr(0, 2), "\x1f\x8b");
            }
            EXPECT_EQ(decoded->body, plain);
        }
        const Json mirrors = Json::array({server->mirrorBase(HostId::Mirror1), server->mirrorBase(HostId::Mirror2)});
        // Wrapping the literal in std::string compares text; two char pointers would compare
        // addresses. The mirror lists must match the compact dump byte for byte, not merely parse
        // to the same value.
        EXPECT_EQ(plain, path == std::string("/content/patchmanifest.txt") ? manifest : mirrors.dump());
    }
    auto raw = client(HostId::Mirror1);
    raw->set_decompress(false);
    auto whole = raw->Get(file.c_str());
    auto asked = raw->Get(file.c_str(), {{"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(whole && asked);
    EXPECT_FALSE(asked->has_header("Content-Encoding"));
    EXPECT_TRUE(asked->body == whole->body);
}

TEST_F(SandboxTest, PublishingAnOlderVersionChangesManifestAndOwnNameDownload) {
    server->publish(1);
    GameContent content = GameContent::load(PKV_SANDBOX_CONTENT_DIR);
    Json manifest = Json::parse(get(HostId::Cdn, "/content/patchmanifest.txt")->body);
    EXPECT_TRUE(manifest.contains("data/legacy.idx"));
    EXPECT_FALSE(manifest.contains("data/maps/harbour.map"));
    // Version 1 has nothing older to patch from. The field is still there as an empty object, not
    // null or absent, which this comparison tells apart.
    EXPECT_EQ(manifest["data/world.pak"]["patches"], Json::object());
    EXPECT_EQ(bunzip(get(HostId::Mirror1, "/pkv/" + manifest["readme.txt"]["dl"].get<std::string>())->body),
              content.installedFile(1, "readme.txt"));
    EXPECT_THROW(server->publish(9), std::invalid_argument);
}

// Given a signing key the sandbox signs each release it publishes, numbered above the one before (also
// across a restart) and vouching for the manifest's exact bytes; without one the CDN has no signed release.
TEST_F(SandboxTest, SignedReleasesVouchForTheManifestServedAndOnlyGrow) {
    // The server from SetUp has no signing key, so this runs before the restart below that
    // supplies one.
    EXPECT_EQ(get(HostId::Cdn, "/content/patchmanifest.txt.sig")->status, 404);
    const auto key = ReleaseSigningKey::generate();
    const std::string keyFile = state.path() + "/release-key.pem";
    // The temporary stream is closed at the end of this statement, so the key is completely
    // written before startSandbox has it read.
    std::ofstream(keyFile) << key.pem();
    startSandbox({}, 20, keyFile);
    // Fetches the signed document and the manifest it vouches for, checks them together against
    // the public key, and returns the release number. The check is given a clock 89 days ahead, so
    // a release has to be still acceptable by then.
    auto taken = [&] {
        auto document = get(HostId::Cdn, "/content/patchmanifest.txt.sig");
        EXPECT_EQ(document->status, 200);
        return checkSignedRelease(document->body, get(HostId::Cdn, "/content/patchmanifest.txt")->body,
                                  {key.publicKey()}, std::chrono::system_clock::now() + std::chrono::hours(24 * 89),
                                  std::nullopt)
            .document.release;
    };
    const std::uint64_t first = taken();
    // Release numbers follow the clock in seconds since the epoch; 60 seconds of slack cover the
    // time between signing and this line.
    EXPECT_GE(first, static_cast<std::uint64_t>(epochSeconds(std::chrono::system_clock::now())) - 60);
    server->publish(1);
    const std::uint64_t second = taken();
    EXPECT_GT(second, first);
    EXPECT_EQ(Json::parse(control()->Get("/state")->body)["signedRelease"], second);
    startSandbox({}, 20, keyFile);
    EXPECT_GE(taken(), second) << "a restarted sandbox never goes below the releases it signed before";
    // Last in the test because startSandbox drops the running server before it fails, leaving none
    // to ask.
    EXPECT_THROW(startSandbox({}, 20, state.path() + "/ca.key"), ReleaseKeyError) << "the CA's key is no Ed25519 key";
}

TEST_F(SandboxTest, AccountApiAnswersEveryDemoAccount) {
    const std::string tail = "&password=oskaval&persistent=false";
    Json alice = login("username=alice&password=oskaval&persistent=true");
    EXPECT_EQ(alice["success"], "true");
    EXPECT_EQ(alice["gameserver"], "127.0.0.1:27015");
    ASSERT_TRUE(alice["cookie"].is_string());
    EXPECT_EQ(login("cookie=" + alice["cookie"].get<std::string>())["success"], "true");
    Json badCookie = login("cookie=not-one-of-ours");
    EXPECT_EQ(badCookie["success"], "false");
    EXPECT_TRUE(badCookie["banner"].is_string());

    Json wrong = login("username=alice&password=nope&persistent=false");
    EXPECT_EQ(wrong, Json({{"success", "false"}}));  // no banner: the launcher's own text
    Json bob = login("username=bob" + tail);
    EXPECT_EQ(bob["success"], "false");
    EXPECT_TRUE(bob["banner"].is_string());

    Json carol = login("username=carol" + tail);
    ASSERT_EQ(carol["success"], "partial");
    // A wrong code uses up the token it came with and brings a new one. So the right code fails
    // with carol's first token and succeeds with the one from again.
    Json again = login("appToken=111111&authToken=" + carol["responseToken"].get<std::string>());
    ASSERT_EQ(again["success"], "partial");
    EXPECT_TRUE(again["banner"].is_string());
    EXPECT_EQ(login("appToken=424242&authToken=" + carol["responseToken"].get<std::string>())["success"],
              "false");  // used once
    EXPECT_EQ(login("appToken=424242&authToken=" + again["responseToken"].get<std::string>())["success"], "true");

    Json dave = login("username=dave" + tail);
    std::vector<Json> etas;
    // Each delayed answer carries the token for the next question. The bound of 10 ends the loop
    // if the queue never lets dave in; the check of etas then shows how far it came.
    while (dave["success"] == "delayed" && etas.size() < 10) {
        etas.push_back(dave["eta"]);
        dave = login("queueToken=" + dave["queueToken"].get<std::string>());
    }
    EXPECT_EQ(dave["success"], "true");
    // Comparison keeps JSON types apart, so the text "1" and the number 1 are different entries
    // and the order is checked too.
    EXPECT_EQ(etas, (std::vector<Json>{2, "1", 1}));  // a number and a text of one

    login("username=erin" + tail, 503);
    EXPECT_EQ(login("username=frank" + tail)["gameserver"], "127.0.0.1:27015?exit=19");
    // The server remembers that grace has logged in: the first login asks for a crash, the next
    // one does not. Swapping these two lines would fail both.
    EXPECT_EQ(login("username=grace" + tail)["gameserver"], "127.0.0.1:27015?exit=crash");
    EXPECT_EQ(login("username=grace" + tail)["gameserver"], "127.0.0.1:27015");
    login("nonsense=1", 400);
}

TEST_F(SandboxTest, OnlyRememberedCookiesSurviveARestartAndNoneIsStoredInTheClear) {
    std::string kept = login("username=alice&password=oskaval&persistent=true")["cookie"];
    std::string session = login("username=alice&password=oskaval&persistent=false")["cookie"];
    // Same state directory, new server: what it knows of earlier cookies can only come from the
    // files there.
    startSandbox({});
    EXPECT_EQ(login("cookie=" + kept)["success"], "true");
    EXPECT_EQ(login("cookie=" + session)["success"], "false");
    std::string stored = test::TempDir::read(state.file("cookies.json"));
    EXPECT_EQ(stored.find(kept), std::string::npos);
    // The file holds the SHA-256 of the cookie in hex, enough to recognise a cookie that is
    // presented but not to read one back.
    EXPECT_NE(stored.find(sha256Hex(kept)), std::string::npos);
}

// A second sandbox (another ./run, another checkout's tests) must not listen beside the first on its
// ports and take half its connections: it fails to start, naming the port it could not have.
TEST_F(SandboxTest, PortsAnotherSandboxListensOnAreRefused) {
    struct Case {
        const char* taken;
        bool hosts;
        bool control;
        std::string expected;
    };
    const Case cases[] = {
        {"every host port", true, false,
         "cannot listen on 127.0.0.1:" + std::to_string(server->port(HostId::Web)) + " (web)"},
        {"the control port", false, true,
         "cannot listen on 127.0.0.1:" + std::to_string(server->controlPort()) + " (control)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        // A directory of its own, so that the ports are the only thing the two sandboxes compete
        // for.
        test::TempDir otherState;
        SandboxOptions o;
        o.stateDir = otherState.path();
        for (HostId id : kAllHosts) o.ports[id] = c.hosts ? server->port(id) : 0;
        o.controlPort = c.control ? server->controlPort() : 0;
        // Built outside the try block: constructing must succeed even with taken ports, and
        // start() is where they are claimed and refused.
        SandboxServer second(o, GameContent::load(PKV_SANDBOX_CONTENT_DIR));
        try {
            second.start();
            ADD_FAILURE() << "the second sandbox started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
    // The first sandbox still answers every request itself.
    for (int i = 0; i < 20; ++i) {
        auto r = get(HostId::Site, "/news/launcher");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

TEST_F(SandboxTest, FaultsBreakWhatTheySayAndClearAgain) {
    // The 1 is the stall time in seconds. It replaces the default of 20, which would not leave the
    // stall check at the end its margin.
    startSandbox({{HostId::Cdn, {Fault::Down}}, {HostId::Mirror1, {Fault::Broken}}, {HostId::Web, {Fault::Error}}}, 1);
    auto down = get(HostId::Cdn, "/mirrors.txt");
    EXPECT_FALSE(down);
    // A host that is down keeps its port: no other program (a test beside this one) takes it meanwhile.
    EXPECT_FALSE(portFree(server->port(HostId::Cdn)));
    auto error = get(HostId::Web, "/api/mirrors");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 500);
    EXPECT_NE(error->body.find("<html>"), std::string::npos);

    // Taken from the content directly because the CDN, where the manifest is normally fetched, is
    // down at this point.
    Json manifest = GameContent::load(PKV_SANDBOX_CONTENT_DIR).manifest(2);
    const std::string path = "/pkv/" + manifest["data/music/theme.bin"]["dl"].get<std::string>();
    // A broken mirror still answers HEAD properly; the fault shows when a body is sent.
    auto head = client(HostId::Mirror1)->Head(path.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    auto broken = get(HostId::Mirror1, path);
    EXPECT_FALSE(broken);  // the body stops halfway and the connection closes

    server->setFault(HostId::Status, Fault::Down, true);
    EXPECT_FALSE(get(HostId::Status, "/status"));
    EXPECT_FALSE(portFree(server->port(HostId::Status)));
    server->setFault(HostId::Status, Fault::Down, false);
    EXPECT_TRUE(get(HostId::Status, "/status"));
    server->setFault(HostId::Cdn, Fault::Down, false);
    // Faults on one host are separate switches, so Broken is cleared before Slow is set; otherwise
    // the slow answer would also stop halfway.
    server->setFault(HostId::Mirror1, Fault::Broken, false);
    server->setFault(HostId::Mirror2, Fault::Stall, true);
    server->setFault(HostId::Mirror1, Fault::Slow, true);
    EXPECT_TRUE(get(HostId::Cdn, "/mirrors.txt"));
    auto slow = get(HostId::Mirror1, "/pkv/readme.txt");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body.size(), std::stoul(slow->get_header_value("Content-Length")));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(get(HostId::Mirror2, path));
    // The limit lies below the client's read timeout of 30 seconds. A server that stayed silent
    // until the client gave up would therefore fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // a stall ends: silent for 1 s here, then closed
}

TEST_F(SandboxTest, ControlListenerPublishesAndSetsFaults) {
    auto c = control();
    auto p = c->Post("/publish?version=1", "", "text/plain");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    // Gives -1 when no answer came, which matches no HTTP status, so a lost connection shows up as
    // a failed comparison.
    auto status = [&](const char* path) {
        auto answer = c->Post(path, "", "text/plain");
        return answer ? answer->status : -1;
    };
    EXPECT_EQ(status("/publish?version=7"), 400);
    EXPECT_EQ(status("/fault?set=down:site"), 200);
    EXPECT_FALSE(get(HostId::Site, "/news/launcher"));
    auto shown = c->Get("/state");
    ASSERT_TRUE(shown);
    Json st = Json::parse(shown->body);
    EXPECT_EQ(st["published"], 1);
    EXPECT_EQ(st["faults"]["site"], Json::array({"down"}));
    EXPECT_EQ(status("/fault?set=bogus:site"), 400);
}

// The control port answers any local user and any web page that posts to it: without the token in the
// state directory (the sandbox user's alone) a request changes nothing and shows nothing, and the issued
// cookies are kept where only that user can read them.
TEST_F(SandboxTest, ControlRequestsNeedTheTokenAndTheStateKeepsSecretsToItsUser) {
    // A remembered login makes the sandbox write cookies.json, whose permissions are checked
    // below.
    ASSERT_TRUE(login("username=alice&password=oskaval&persistent=true").contains("cookie"));
    const std::string token = test::TempDir::read(state.path() + "/control-token");
    // The file ends in a newline that is not part of the token. A shell's $(cat ...) strips it, so
    // the file can be used in a command as it is.
    EXPECT_EQ(token, server->controlToken() + "\n");
    for (const char* secret : {"/control-token", "/cookies.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((state.path() + secret).c_str(), &st), 0) << secret;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
    }
    // Besides none and a wrong one, these are near misses: the token with one character more, and
    // without its first. A comparison of just a part of the token would let one of them through.
    for (const std::string& given :
         {std::string(), std::string("wrong"), server->controlToken() + "x", server->controlToken().substr(1)}) {
        SCOPED_TRACE(given);
        httplib::Client c("127.0.0.1", server->controlPort());
        if (!given.empty()) c.set_bearer_token_auth(given);
        auto answer = c.Get("/state");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
        EXPECT_EQ(answer->body.find("cookies"), std::string::npos);
        EXPECT_EQ(c.Post("/publish?version=1", "", "text/plain")->status, 403);
        EXPECT_EQ(c.Post("/fault?set=down:site", "", "text/plain")->status, 403);
    }
    // Checked after all the refused requests: the site is still up and version 2 still published,
    // so a 403 did not merely hide a change that was made.
    EXPECT_TRUE(get(HostId::Site, "/news/launcher"));
    EXPECT_EQ(Json::parse(control()->Get("/state")->body)["published"], 2);
}

// What a shell command printed on standard output, and its exit status.
std::pair<std::string, int> runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {out, -1};
    char buf[4096];
    // Reads to the end of the output before pclose waits, so a command that prints more than the
    // pipe holds is not cut off or left blocked.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The control commands of README.md, run as written there (on this sandbox's port): curl sends such a
// POST with neither a body nor a Content-Length.
TEST_F(SandboxTest, ReadmeControlCommandsWorkAsWritten) {
    const std::string readme = test::TempDir::read(PKV_README);
    const std::string documentedPort = "127.0.0.1:" + std::to_string(kDefaultBasePort + 7);
    const std::string documentedToken = "sandbox-state/control-token";
    // Ends with the quote that opens the URL, so the next single quote after a match closes the
    // command.
    const std::string start = "curl -H \"Authorization: Bearer $(cat " + documentedToken + ")\" -X POST '";
    std::vector<std::string> commands;
    for (std::size_t at = 0; (at = readme.find(start, at)) != std::string::npos;) {
        std::size_t end = readme.find('\'', at + start.size());
        ASSERT_NE(end, std::string::npos);
        // The + 1 takes in the closing quote. With a match at 100 and its quote at 190 the command
        // is 91 characters long, and the search goes on from 190.
        commands.push_back(readme.substr(at, end + 1 - at));
        at = end;
    }
    ASSERT_EQ(commands.size(), 2u) << "README.md shows a publish and a fault command";
    for (auto& c : commands) {
        ASSERT_NE(c.find(documentedPort), std::string::npos) << c;
        c.replace(c.find(documentedPort), documentedPort.size(), "127.0.0.1:" + std::to_string(server->controlPort()));
        c.replace(c.find(documentedToken), documentedToken.size(), state.path() + "/control-token");
    }
    // The first README command publishes version 2, which is already out at the start. Going back
    // to 1 makes the later check of published prove that the command did something.
    server->publish(1);
    EXPECT_EQ(runCommand(commands[0] + " -sS"), std::make_pair(std::string("published 2\n"), 0));
    EXPECT_EQ(runCommand(commands[1] + " -sS"), std::make_pair(std::string("set down:mirror1\n"), 0));
    // Leaves the quote around the URL open: each use below appends a path and the closing quote.
    std::string url = "-H 'Authorization: Bearer " + server->controlToken() +
                      "' 'http://127.0.0.1:" + std::to_string(server->controlPort());
    Json st = Json::parse(runCommand("curl -sS " + url + "/state'").first);
    EXPECT_EQ(st["published"], 2);
    EXPECT_EQ(st["faults"]["mirror1"], Json::array({"down"}));

    // Errors come with a text saying what was wrong; a body that is sent is read past.
    std::string base = "curl -sS -w ' %{http_code}' " + url;
    EXPECT_EQ(runCommand(base + "/publish?version=9' -X POST").first, "the demo game has no version 9\n 400");
    EXPECT_EQ(runCommand(base + "/publish' -X POST").first, "expected version=N, got \"\"\n 400");
    EXPECT_EQ(runCommand(base + "/publish?version=1' --data-binary ignored").first, "published 1\n 200");
    // The misspelt path is intended. Without -f curl exits 0 on an HTTP error, so the refusal
    // shows only in the 404 that -w appends.
    auto [unknown, status] = runCommand(base + "/publsh?version=1' -X POST");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(unknown.substr(0, unknown.find('\n')), "no such control request: POST /publsh");
    EXPECT_EQ(unknown.substr(unknown.size() - 4), " 404");
}

// The real executable: ready with ports.json, one per state directory, and gone soon after SIGTERM.
// A sandbox stopped right after its start (a test's next sandbox, SIGTERM at once) stops: every listener
// serves by the time the start returns, so that the stop reaches it instead of leaving it running unjoined.
TEST(SandboxStart, AStopRightAfterTheStartEnds) {
    test::TempDir state;
    const GameContent content = GameContent::load(PKV_SANDBOX_CONTENT_DIR);
    SandboxOptions o;
    o.stateDir = state.path();
    for (HostId id : kAllHosts) o.ports[id] = 0;
    o.controlPort = 0;
    // The order in which listener threads get going varies, so one round could pass by luck. The
    // rounds share a state directory, which means that each stop must also release it for the next
    // start.
    for (int i = 0; i < 20; ++i) {
        SandboxServer server(o, content);
        server.start();
        server.stop();
    }
}

TEST(SandboxProcess, StartsOncePerStateDirectoryAndStopsOnSigterm) {
    test::TempDir state;
    // Takes args by value because argv points into these strings. The program name goes in before
    // the pointers are collected, since inserting later could move the strings; the list ends with
    // the null pointer posix_spawn expects.
    auto spawn = [&](std::vector<std::string> args) {
        args.insert(args.begin(), PKV_SANDBOX_EXE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, PKV_SANDBOX_EXE, nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    };
    // Polls, since waitpid has no time limit of its own. It returns the raw wait status, to be
    // read with WIFEXITED and WEXITSTATUS. A process that outlives the limit is killed and reaped,
    // and the -1 returned then does not count as a normal exit on Linux.
    auto waitExit = [](pid_t pid, std::chrono::seconds limit) {
        int status = 0;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    };
    pid_t pid = spawn({"--state-dir", state.path(), "--base-port", "0"});
    // Waits up to 1200 times 50 ms, one minute, for the file that announces the sandbox is ready.
    for (int i = 0; i < 1200 && !std::filesystem::exists(state.file("ports.json")); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(state.file("ports.json")));
    Json ports = Json::parse(test::TempDir::read(state.file("ports.json")));
    EXPECT_EQ(ports.size(), 8u);

    pid_t second = spawn({"--state-dir", state.path(), "--base-port", "0"});
    // The first process is still running and holds the directory; with system-chosen ports, the
    // directory is all the two can clash over.
    int secondStatus = waitExit(second, 60s);
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 1);

    ::kill(pid, SIGTERM);
    int status = waitExit(pid, 60s);
    // Exit status 0 means the process handled SIGTERM and ended by itself; death by the signal
    // would fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every number takes the values its help promises, the defaults among them; others are refused by name.
TEST(SandboxOptions, NumbersTakeTheirOwnRanges) {
    auto parse = [](std::vector<std::string> args) {
        Asked asked = Asked::Run;
        return parseOptions(args, asked);
    };
    // Turns the outcome into text: the exception's message, or "accepted" when nothing was thrown,
    // so a value wrongly let through shows up in the comparison.
    auto refusal = [&](std::vector<std::string> args) {
        try {
            parse(args);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(parse({"--slow-rate", "65536"}).slowBytesPerSecond, 65536);
    EXPECT_EQ(parse({"--slow-rate", "10000000"}).slowBytesPerSecond, 10000000);
    EXPECT_EQ(parse({"--stall-seconds", "0"}).stallSeconds, 0);
    EXPECT_EQ(parse({"--publish", "2"}).publishedVersion, 2);
    EXPECT_EQ(parse({"--sign", "release-key.pem"}).signKey, "release-key.pem");
    EXPECT_EQ(refusal({"--sign"}), "--sign needs a value");
    // One below the lowest value allowed, as 601 further down is one above the highest, so a limit
    // that shifts by one is noticed.
    EXPECT_EQ(refusal({"--slow-rate", "1023"}), "--slow-rate expects bytes per second, at least 1024: 1023");
    // The whole text has to be a number; 64k is not read as 64 with the rest ignored.
    EXPECT_EQ(refusal({"--slow-rate", "64k"}), "--slow-rate expects bytes per second, at least 1024: 64k");
    EXPECT_EQ(refusal({"--stall-seconds", "601"}), "--stall-seconds expects seconds, at most 600: 601");
    EXPECT_EQ(refusal({"--publish", "0"}), "--publish expects a version number >= 1: 0");
    EXPECT_EQ(refusal({"--base-port", "70000"}), "not a port: 70000");
    EXPECT_EQ(refusal({"--base-port", ""}), "not a port: ");
}

// The options are one table: each is taken, and listed by --help and the manual page.
TEST(SandboxOptions, EveryOptionOfTheTableIsTakenAndDocumented) {
    // One valid value for each argument placeholder in the option table. An option with a new
    // placeholder needs an entry here, or the test stops with a message naming it.
    const std::map<std::string, std::string> examples = {
        {"DIR", "/srv/sandbox"},       {"N", "2"},        {"HOST=N", "cdn=0"},   {"V", "2.0.1"},
        {"KIND:HOST", "slow:mirror1"}, {"BYTES", "4096"}, {"KEY_FILE", "/k.pem"}};
    const std::string help = usage(), man = manPage("1.0", "2027-01-05");
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(sandboxOptions().empty());
    for (const auto& o : sandboxOptions()) {
        SCOPED_TRACE(o.longName);
        test::expectDocumentedOption(help, man, o.shortName, o.longName, o.argument);
        for (const char* name : {o.shortName, o.longName}) {
            // An option may lack one of its two names; the null pointer is skipped.
            if (!name) continue;
            std::vector<std::string> args{name};
            if (o.argument) {
                ASSERT_TRUE(examples.count(o.argument)) << "an example for " << o.argument;
                args.push_back(examples.at(o.argument));
            }
            Asked asked = Asked::Run;
            EXPECT_NO_THROW(parseOptions(args, asked)) << testing::PrintToString(args);
        }
    }
}

// Usage errors exit 2 and point to --help; --help and --version exit 0.
TEST(SandboxProcess, UsageErrorsExitTwoHelpAndVersionZero) {
    const std::string exe = PKV_SANDBOX_EXE;
    struct Case {
        std::string args;
        int status;
        std::string output;  // the start of standard output, or of standard error for a usage error
    };
    const Case cases[] = {
        {"--version", 0, "pellwick-sandbox " PKV_VERSION_FOR_TESTS "\n"},
        {"--help", 0, "Usage: pellwick-sandbox [options]\n"},
        {"--fault melt:web", 2,
         "pellwick-sandbox: unknown fault: melt\nTry 'pellwick-sandbox --help' for the options.\n"},
        {"--bogus", 2, "pellwick-sandbox: unknown option: --bogus\nTry 'pellwick-sandbox --help' for the options.\n"},
        {"--base-port", 2,
         "pellwick-sandbox: --base-port needs a value\nTry 'pellwick-sandbox --help' for the options.\n"},
    };
    for (const Case& c : cases) {
        // For usage errors the order of redirections matters: standard error is first pointed at
        // the pipe, then standard output is thrown away. The other way round both would be lost
        // and out would be empty.
        auto [out, status] = runCommand(exe + " " + c.args + (c.status == 2 ? " 2>&1 >/dev/null" : " 2>/dev/null"));
        EXPECT_EQ(status, c.status) << c.args;
        // Compares just the beginning, as the help text goes on after its first line. The version
        // line is compared whole below, so nothing may follow it.
        EXPECT_EQ(out.substr(0, c.output.size()), c.output) << c.args;
        if (c.args == "--version") {
            EXPECT_EQ(out, c.output);
        }
    }
}

}  // namespace
}  // namespace pkv::sandbox
