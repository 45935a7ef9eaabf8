// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/Http.h"
#include "support/Gzip.h"
#include "support/TlsServer.h"

namespace pkv::http {
namespace {

using namespace std::chrono_literals;
using test::Request;
using test::Response;
using test::TlsServer;

// Tests the three ways of making requests, a one-off fetch, a one-off POST and a shared client
// with pooled connections, against a local TLS server whose answers are scripted by path. The
// scripts include stalls, cuts, resets and malformed status lines. The tests then look both at
// what the caller got and at what the server saw: requests, headers, connections and handshakes. A
// recurring distinction is where an exchange broke: the one-off calls return a partial body with
// bodyError once the headers have arrived, while the client throws. Several tests rely on short
// stall limits set against much longer scripted pauses.
std::vector<std::string> headerNames(const Request& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

// GoogleTest makes a new fixture object for each test, so each has its own server and its request
// and connection counts start at zero.
class HttpTest : public ::testing::Test {
protected:
    TlsServer server;

    TlsOptions tls() const { return TlsOptions{server.caFile()}; }

    FetchOptions fetchOptions() const {
        FetchOptions o;
        o.tls = tls();
        o.connectTimeoutSeconds = 30;
        // One second keeps the stall tests short, as their answers idle for 60000 ms. The connect
        // limit stays long so that a slow handshake on a busy machine is not taken for a failure.
        o.stallTimeoutSeconds = 1;
        return o;
    }
    PostOptions postOptions() const {
        PostOptions o;
        o.tls = tls();
        o.connectTimeoutSeconds = 30;
        o.stallTimeoutSeconds = 1;
        return o;
    }
    ClientOptions clientOptions() const {
        ClientOptions o;
        o.tls = tls();
        o.userAgent = "Brackenway/1.5.9 (linux)";
        o.connectTimeoutSeconds = 30;
        o.stallTimeoutSeconds = 1;
        return o;
    }
    // Connects by the name "localhost" rather than by address, which is what the exact Host header
    // check below expects. The default path must match the one the tests register.
    PostResult post(const Headers& headers, const std::string& body,
                    const std::string& path = "/api/login?format=json") {
        return postOnNewConnection("localhost", server.port(), path, headers, body, postOptions());
    }
};

const Headers kForm = {{"Content-type", "application/x-www-form-urlencoded"}};

// ---- fetch -----------------------------------------------------------------------------------------------

TEST_F(HttpTest, FetchFollowsRedirectsAndAddsNoHeadersOfOurs) {
    // The first hop is an absolute address under another host name and the second is a bare path
    // with a query, so both forms of Location are resolved.
    server.handle("/start", Response::redirect(302, server.localhostUrl("/moved")));
    server.handle("/moved", Response::redirect(301, "/final?x=1"));
    server.handle("/final?x=1", Response::ok("{\"version\":\"1.5.9\"}"));

    FetchResult r = fetch(server.url("/start"), fetchOptions());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"version\":\"1.5.9\"}");
    EXPECT_FALSE(r.bodyError);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/final?x=1");
    for (const auto& req : requests) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_FALSE(req.header("User-Agent")) << req.target;
    }
    // Compares the complete list in order, so any header added by default would fail here.
    EXPECT_EQ(headerNames(requests[0]), (std::vector<std::string>{"Host", "Accept"}));

    FetchOptions asked = fetchOptions();
    asked.headers = {{"X-Asked", "yes"}};
    // With following turned off, the redirect is returned as an ordinary result with its own
    // status instead of being an error.
    asked.followRedirects = false;
    r = fetch(server.url("/start"), asked);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(server.requests().back().header("X-Asked"), "yes");
}

TEST_F(HttpTest, FetchRefusesARedirectToAPlainHttpAddress) {
    server.handle("/down", Response::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
    EXPECT_THROW(fetch(server.url("/down"), fetchOptions()), TransportError);
    // The redirect itself was answered, and no second request reached the server.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpTest, FetchGivesUpOnARedirectLoop) {
    server.handle("/loop", Response::redirect(307, "/loop"));
    FetchOptions o = fetchOptions();
    o.maxRedirects = 3;
    EXPECT_THROW(fetch(server.url("/loop"), o), TransportError);
    EXPECT_EQ(server.requestCount(), 4u);  // the first request and three redirects followed
}

TEST_F(HttpTest, FetchErrorStatusIsAnAnswer) {
    // Without a Content-Length, the end of the body is marked by the close of the connection,
    // which must not count as a broken body.
    server.handle("/gone", Response::text(404, "no such page").withoutContentLength());
    server.handle("/down", Response::empty(503));
    FetchResult r = fetch(server.url("/gone"), fetchOptions());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "no such page");
    EXPECT_FALSE(r.bodyError);
    r = fetch(server.url("/down"), fetchOptions());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
}

// A failure before the answer's headers is a transport error; one after them is a broken body.
TEST_F(HttpTest, FetchTellsFailuresBeforeAndAfterTheHeadersApart) {
    const std::string body(200, 'b');
    server.handle("/stall-head", Response::ok(body).idleBefore(60000));
    server.handle("/reset-head", Response::resetBeforeStatus());
    server.handle("/close-head", Response::closeBeforeStatus());
    server.handle("/garbage", Response::rawBytes("garbage\r\n\r\n"));
    server.handle("/stall-body", Response::ok(body).idleMidBody(50, 60000));
    server.handle("/close-body", Response::ok(body).closeMidBody(50));
    server.handle("/reset-body", Response::ok(body).resetMidBody(50));
    // 25 bytes at 100 ms each take about 2.5 s, which is over the 2 s stall limit used below
    // although no single gap comes near it.
    server.handle("/slow", Response::ok(std::string(25, 's')).trickle(100));
    // 1000 bytes at 20 ms each would need about 20 s, so the 3 s total limit is sure to cut this
    // body short.
    server.handle("/endless", Response::ok(std::string(1000, 'e')).trickle(20));

    for (const char* path : {"/stall-head", "/reset-head", "/close-head", "/garbage"}) {
        SCOPED_TRACE(path);
        try {
            fetch(server.url(path), fetchOptions());
            ADD_FAILURE() << "no failure";
        } catch (const TransportError& e) {
            // The exception names the address that was asked for, so a caller working through
            // several servers can tell which one failed.
            EXPECT_EQ(e.url(), server.url(path));
        }
    }
    for (const char* path : {"/stall-body", "/close-body", "/reset-body"}) {
        SCOPED_TRACE(path);
        FetchResult r = fetch(server.url(path), fetchOptions());
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.bodyError);
        // What arrived before the break is kept, here the first 50 of 200 bytes, next to the
        // error.
        EXPECT_EQ(r.body, body.substr(0, 50));
    }

    // A slow body that keeps coming is no stall; the whole-exchange limit still ends it.
    // It takes longer than the stall limit; the limit is not too tight, so a loaded machine cannot fake a stall.
    FetchOptions patient = fetchOptions();
    patient.stallTimeoutSeconds = 2;
    FetchResult slow = fetch(server.url("/slow"), patient);
    EXPECT_EQ(slow.body, std::string(25, 's'));
    EXPECT_FALSE(slow.bodyError);
    FetchOptions limited = fetchOptions();
    limited.totalTimeoutSeconds = 3;
    FetchResult endless = fetch(server.url("/endless"), limited);
    EXPECT_EQ(endless.status, 200);
    EXPECT_TRUE(endless.bodyError);
    EXPECT_LT(endless.body.size(), 1000u);
}

TEST_F(HttpTest, FetchCapsTheBody) {
    server.handle("/big", Response::ok(std::string(10000, 'x')));
    FetchOptions o = fetchOptions();
    o.maxBodyBytes = 4096;
    FetchResult r = fetch(server.url("/big"), o);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.bodyError);
    // The body is cut at exactly the cap and marked as broken, so a caller that ignores bodyError
    // would be working with a truncated document.
    EXPECT_EQ(r.body.size(), 4096u);
    // The cap is inclusive: a body of exactly 10000 bytes under a cap of 10000 is whole.
    o.maxBodyBytes = 10000;
    EXPECT_FALSE(fetch(server.url("/big"), o).bodyError);
}

// A fetch that accepts compressed bodies (the news page) says so, and its cap holds for the decoded bytes;
// a body it cannot decode is a broken body.
TEST_F(HttpTest, FetchOfACompressedBodyDecodesItWithinTheCap) {
    const std::string page(10000, 'x');
    server.handle("/news", test::gzippedAnswer(page));
    server.handle("/damaged", Response::ok("not gzip").header("Content-Encoding", "gzip"));
    FetchOptions o = fetchOptions();
    o.acceptCompressed = true;
    FetchResult r = fetch(server.url("/news"), o);
    EXPECT_FALSE(r.bodyError);
    EXPECT_EQ(r.body, page);
    EXPECT_NE(server.requests().back().header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    // 10000 equal characters compress to far less than 4096 bytes, so the cap can trip here just
    // because it counts decoded bytes. Counting bytes on the wire would let a small answer grow
    // without bound in memory.
    o.maxBodyBytes = 4096;
    r = fetch(server.url("/news"), o);
    ASSERT_TRUE(r.bodyError);
    EXPECT_EQ(r.body, page.substr(0, 4096));
    r = fetch(server.url("/damaged"), o);
    ASSERT_TRUE(r.bodyError);
    EXPECT_NE(r.bodyError->find("cannot be decoded (Content-Encoding: gzip)"), std::string::npos) << *r.bodyError;
}

// The extra CA file is what makes the test CA trusted; without it only the system roots count.
TEST_F(HttpTest, ServerCertificateIsVerifiedAgainstTheExtraCaFile) {
    server.handle("/", Response::ok("hi"));
    EXPECT_EQ(fetch(server.url("/"), fetchOptions()).body, "hi");
    // The same certificate has to be valid for both the address and the name "localhost".
    EXPECT_EQ(fetch(server.localhostUrl("/"), fetchOptions()).body, "hi");

    FetchOptions systemOnly = fetchOptions();
    systemOnly.tls.extraCaFile = "";
    EXPECT_THROW(fetch(server.url("/"), systemOnly), TlsError);
    FetchOptions missing = fetchOptions();
    // A CA file that cannot be found is a TLS failure; the fetch does not quietly go on with the
    // system roots.
    missing.tls.extraCaFile = server.caFile() + ".missing";
    EXPECT_THROW(fetch(server.url("/"), missing), TlsError);

    TlsServer untrusted(TlsServer::Options{.untrustedCertificate = true});
    untrusted.handle("/", Response::ok("hi"));
    EXPECT_THROW(fetch(untrusted.url("/"), fetchOptions()), TlsError);
    EXPECT_THROW(postOnNewConnection(untrusted.host(), untrusted.port(), "/", kForm, "a=b", postOptions()), TlsError);
    auto client = makeClient(clientOptions());
    EXPECT_THROW(client->head(untrusted.url("/")), TlsError);
    // All three ways of making a request gave up during the handshake, before any request line or
    // form body was sent.
    EXPECT_EQ(untrusted.requestCount(), 0u);
}

// ---- postOnNewConnection ---------------------------------------------------------------------------------

TEST_F(HttpTest, PostSendsExactlyTheGivenHeadersAndBody) {
    server.handle("/api/login?format=json", Response::text(200, "{\"success\":\"true\"}", "application/json"));
    const Headers headers = {{"Content-type", "application/x-www-form-urlencoded"},
                             {"User-Agent", "Brackenway/1.5.9 (linux)"}};
    const std::string body = "username=Ann+Lee&password=%C3%A9~%2A&persistent=false";

    PostResult r = post(headers, body);
    EXPECT_TRUE(r.statusLineValid);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"success\":\"true\"}");

    // A large body must not make curl add "Expect: 100-continue".
    const std::string large(1536 * 1024, 'z');
    post(kForm, large);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Request& login = requests[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/api/login?format=json");
    EXPECT_EQ(login.version, "HTTP/1.1");
    // The whole list is compared, with order and spelling. It proves that the caller's
    // "Content-type" keeps its small t and that no Accept header is added.
    EXPECT_EQ(login.headers, (test::HeaderList{{"Host", "localhost:" + std::to_string(server.port())},
                                               {"Content-type", "application/x-www-form-urlencoded"},
                                               {"User-Agent", "Brackenway/1.5.9 (linux)"},
                                               {"Content-Length", std::to_string(body.size())}}));
    EXPECT_EQ(login.body, body);

    // A header that would smuggle in another line is refused before anything is sent.
    EXPECT_THROW(post({{"User-Agent", "x\r\nX-Injected: 1"}}, "a=b"), Error);
    // Still the two earlier requests, so the refusal came before anything reached the server.
    EXPECT_EQ(server.requestCount(), 2u);

    const Request& plain = requests[1];
    EXPECT_EQ(headerNames(plain), (std::vector<std::string>{"Host", "Content-type", "Content-Length"}));
    EXPECT_EQ(plain.body, large);
}

TEST_F(HttpTest, EveryPostUsesANewConnectionThatIsClosedAfterwards) {
    server.handle("/api/login?format=json", Response::ok("{}"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(kForm, "a=" + std::to_string(i)).status, 200);
    // The server tags each request with the connection it came on; three different tags mean that
    // no connection was used twice.
    std::set<int> connections;
    for (const auto& r : server.requests()) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_EQ(server.connectionsAccepted(), 3);
    // The server notices a close a little after the client returns, so the test waits for the
    // count to drop instead of reading it once.
    EXPECT_TRUE(test::waitFor([&] { return server.openConnections() == 0; }, 30s));
}

TEST_F(HttpTest, PostWithoutAValidStatusLine) {
    // None of these is thrown as an exception. Whether the peer sent nonsense or simply closed,
    // the result comes back with statusLineValid false, unlike a reset connection, which the
    // transport failure test below expects to throw.
    const std::pair<const char*, Response> cases[] = {
        {"status 999", Response::rawBytes("HTTP/1.1 999 X\r\nContent-Length: 0\r\n\r\n")},
        {"status -1", Response::rawBytes("HTTP/1.1 -1\r\n\r\n")},
        {"one digit", Response::rawBytes("HTTP/1.1 2 OK\r\n\r\n")},
        {"a hundred digits", Response::rawBytes("HTTP/1.1 " + std::string(100, '2') + " OK\r\n\r\n")},
        {"HTTP/0.9 body", Response::rawBytes("{\"success\":\"true\"}")},
        {"garbage", Response::rawBytes("\x16\x03garbage\r\n\r\n")},
        {"HTTP/2 line", Response::rawBytes("HTTP/2 200\r\n\r\n")},
        {"closed before the status line", Response::closeBeforeStatus()},
        {"dropped before the status line", Response::dropBeforeStatus()},
    };
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        server.handle("/api/login?format=json", response);
        PostResult r = post(kForm, "a=b");
        EXPECT_FALSE(r.statusLineValid);
        EXPECT_FALSE(r.bodyError);
    }
    // One request per case, nine in all: a POST with an unusable answer is not sent again.
    EXPECT_EQ(server.requestCount(), std::size(cases));
}

TEST_F(HttpTest, PostAnswersWithErrorStatusesAreAnswers) {
    const std::tuple<const char*, Response, long, std::string> cases[] = {
        {"503 with a body", Response::text(503, "down"), 503, "down"},
        {"503 without a body", Response::empty(503), 503, ""},
        {"503 without a length", Response::text(503, "down").withoutContentLength(), 503, "down"},
        {"404 without a length", Response::text(404, "nope").withoutContentLength(), 404, "nope"},
        {"500 without body or length", Response::empty(500).withoutContentLength(), 500, ""},
    };
    // An error status is a full answer, so neither a missing length nor an empty body may set
    // bodyError.
    for (const auto& [name, response, status, body] : cases) {
        SCOPED_TRACE(name);
        server.handle("/api/login?format=json", response);
        PostResult r = post(kForm, "a=b");
        EXPECT_TRUE(r.statusLineValid);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, body);
        EXPECT_FALSE(r.bodyError);
    }
}

TEST_F(HttpTest, PostTransportFailuresAndBrokenBodies) {
    server.handle("/reset", Response::resetBeforeStatus());
    server.handle("/stall", Response::ok("{}").idleBefore(60000));
    server.handle("/cut", Response::ok("{\"success\":\"true\"}").closeMidBody(5));
    server.handle("/stall-body", Response::ok("{\"success\":\"true\"}").idleMidBody(5, 60000));

    // Nothing of an answer had arrived in these two cases, so there is no result to return and the
    // call throws.
    EXPECT_THROW(post(kForm, "a=b", "/reset"), TransportError);
    EXPECT_THROW(post(kForm, "a=b", "/stall"), TransportError);
    for (const char* path : {"/cut", "/stall-body"}) {
        SCOPED_TRACE(path);
        PostResult r = post(kForm, "a=b", path);
        EXPECT_TRUE(r.statusLineValid);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.bodyError);
        // The five bytes sent before the break, kept as they came.
        EXPECT_EQ(r.body, "{\"suc");
        // A time-out is told apart from a body the peer broke off.
        EXPECT_EQ(r.bodyTimedOut, std::string(path) == "/stall-body");
    }

    int closedPort = 0;
    {
        // Starting a server and destroying it yields a port on which nothing listens any more, so
        // connecting to it is refused. Later tests get their dead ports in the same way.
        TlsServer gone;
        closedPort = gone.port();
    }
    EXPECT_THROW(postOnNewConnection("127.0.0.1", closedPort, "/", kForm, "a=b", postOptions()), TransportError);
}

// ---- The shared client ---------------------------------------------------------------------------------

TEST_F(HttpTest, ClientReusesOneConnectionAndSendsItsUserAgent) {
    server.handle("/file", Response::ok("contents").header("X-Mixed-Case", "v").header("ETag", "\"1\""));
    // An answer to HEAD has no body, so the missing length does not force the connection closed
    // and the reuse check below still holds.
    server.handle("/missing", Response::empty(404).withoutContentLength());
    server.handle("/redirect", Response::redirect(302, "/file"));
    auto client = makeClient(clientOptions());

    for (int i = 0; i < 5; ++i) {
        ResponseHead h = client->head(server.url("/file"));
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.header("content-length"), "8");
        // The server sends "X-Mixed-Case" and the lookup uses small letters, so header names are
        // matched without regard to case.
        EXPECT_EQ(h.header("x-mixed-case"), "v");
        EXPECT_EQ(h.header("etag"), "\"1\"");
        std::string body;
        h = client->get(server.url("/file"), [&](const char* d, std::size_t n) { body.append(d, n); });
        EXPECT_EQ(body, "contents");
    }
    // An answer outside 2xx is a failure of that server, a redirect included (never followed).
    for (const char* target : {"/missing", "/redirect"}) {
        try {
            client->head(server.url(target));
            ADD_FAILURE() << target;
        } catch (const HttpStatusError& e) {
            // The redirect is reported with its own 302. Had it been followed to /file, the call
            // would have returned 200 and reached the ADD_FAILURE above.
            EXPECT_EQ(e.status(), std::string(target) == "/missing" ? 404 : 302);
            EXPECT_EQ(e.url(), server.url(target));
        }
    }
    EXPECT_EQ(client->head(server.url("/file")).status, 200);

    // Thirteen requests so far, two of them with error statuses, went over one connection and one
    // handshake. The check stands before the /error-page request, so it says nothing about reuse
    // after an unread error body.
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(server.handshakesCompleted(), 1);

    server.handle("/error-page", Response::text(503, "<html>Down for maintenance</html>", "text/html"));
    std::string got;
    EXPECT_THROW(client->get(server.url("/error-page"), [&](const char* d, std::size_t n) { got.append(d, n); }),
                 HttpStatusError);
    EXPECT_EQ(got, "") << "an error page never reaches the caller";
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.version, "HTTP/1.1");
        ASSERT_FALSE(r.headers.empty());
        // Looks for an exact name and value pair, so the client's header name must be in small
        // letters, unlike the caller-spelled one in the POST test.
        EXPECT_NE(std::find(r.headers.begin(), r.headers.end(),
                            std::pair<std::string, std::string>{"user-agent", "Brackenway/1.5.9 (linux)"}),
                  r.headers.end());
    }
}

// One pooled handle serves a document, then a file: the document is asked for compressed and read
// decoded, the file asked for as it is, even where the server labels it with a coding.
TEST_F(HttpTest, ClientAsksForDocumentsCompressedAndForNothingElse) {
    const std::string document(5000, 'd');
    server.handle("/document", test::gzippedAnswer(document));
    // The label says gzip but the bytes are not gzip. A client that decoded plain file transfers
    // would fail on this answer.
    server.handle("/file", Response::ok("BZh9 as the mirror holds it").header("Content-Encoding", "gzip"));
    auto client = makeClient(clientOptions());
    // Two rounds, so that a document request also follows file requests on the same handle.
    // Compression settings left over from the previous transfer would show in the second round or
    // in the header check at the end.
    for (int i = 0; i < 2; ++i) {
        std::string got;
        client->getDocument(server.url("/document"), {[&](const char* d, std::size_t n) { got.append(d, n); }, {}});
        EXPECT_EQ(got, document);
        got.clear();
        client->get(server.url("/file"), [&](const char* d, std::size_t n) { got.append(d, n); });
        EXPECT_EQ(got, "BZh9 as the mirror holds it");
        EXPECT_EQ(client->head(server.url("/file")).status, 200);
    }
    EXPECT_EQ(server.connectionsAccepted(), 1) << "one handle served them all";
    for (const auto& r : server.requests()) {
        // The header must be present for /document and absent for every GET and HEAD of /file.
        EXPECT_EQ(r.header("Accept-Encoding").has_value(), r.target == "/document") << r.method << " " << r.target;
    }
}

TEST_F(HttpTest, HeadBatchAsksEveryUrlAtOnceOverABoundedSetOfConnections) {
    server.handlePrefix("/files/", [](const Request& r) {
        if (r.path() == "/files/17") return Response::empty(404);
        // Holding each answer for 50 ms makes the requests overlap. If answers came at once, one
        // connection might serve them all and the check for more than one would prove nothing.
        return Response::ok(std::string(r.path().size(), 'x')).idleBefore(50);
    });
    int deadPort;
    {
        TlsServer gone;
        deadPort = gone.port();
    }
    auto client = makeClient(clientOptions());
    auto batch = client->headBatch();
    std::map<std::size_t, std::string> urls;
    for (int i = 0; i < 60; ++i) {
        std::string url = server.url("/files/" + std::to_string(i));
        // add returns the id under which the outcome will come back. Outcomes may arrive in any
        // order, so the map leads from id to address.
        urls[batch->add(url)] = url;
    }
    const std::size_t dead = batch->add("https://127.0.0.1:" + std::to_string(deadPort) + "/x");
    const std::size_t withdrawn = batch->add(server.url("/files/withdrawn"));
    batch->cancel(withdrawn);
    std::set<std::size_t> seen;
    while (auto done = batch->next()) {
        const auto& [id, outcome] = *done;
        EXPECT_TRUE(seen.insert(id).second) << "each outcome comes once";
        // This has to be tested first: the dead id is not in urls, and at() would throw for it.
        // The withdrawn id is missing from the map too, so an outcome for it would also fail the
        // test.
        if (id == dead) {
            EXPECT_THROW(std::rethrow_exception(outcome.failure), TransportError);
        } else if (urls.at(id) == server.url("/files/17")) {
            EXPECT_THROW(std::rethrow_exception(outcome.failure), HttpStatusError);
        } else {
            ASSERT_TRUE(outcome.head) << urls.at(id);
            // Works out the length of the path from the address: "/files/7" is the base, which
            // ends in a slash, plus 7 characters, and adding that slash back gives 8, the body
            // length the handler chose.
            EXPECT_EQ(outcome.head->header("content-length"),
                      std::to_string(urls.at(id).size() - server.url("/").size() + 1));
        }
    }
    // The 60 files and the dead host. The cancelled request yields no outcome at all, not even a
    // failure.
    EXPECT_EQ(seen.size(), 61u);
    EXPECT_FALSE(seen.count(withdrawn));
    EXPECT_LE(server.connectionsAccepted(), kBatchConnectionsPerHost);
    EXPECT_GT(server.connectionsAccepted(), 1) << "the requests went out together";
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("user-agent"), "Brackenway/1.5.9 (linux)");
}

TEST_F(HttpTest, ClientServesFourThreadsOverReusedConnections) {
    const std::string payload = [] {
        std::string s(64 * 1024, '\0');
        // 251 is prime, so the pattern does not line up with power-of-two buffer sizes, and a
        // lost, doubled or swapped chunk changes the body.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 % 251);
        return s;
    }();
    server.handlePrefix("/files/", Response::ok(payload));
    auto client = makeClient(clientOptions());

    constexpr int kThreads = 4, kRounds = 10;
    std::atomic<int> good{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // An exception leaving a thread function ends the whole program, so failures are
            // collected under the mutex and checked after the joins.
            try {
                for (int i = 0; i < kRounds; ++i) {
                    std::string url = server.url("/files/" + std::to_string(t) + "-" + std::to_string(i));
                    ResponseHead h = client->head(url);
                    std::string body;
                    client->get(url, [&](const char* d, std::size_t n) { body.append(d, n); });
                    // Counts a round when the length from HEAD and the body from GET both match
                    // the payload, so a mix-up between threads lowers the total below 40.
                    if (h.header("content-length") == std::to_string(payload.size()) && body == payload) ++good;
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(failuresMutex);
                failures.push_back(e.what());
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(good.load(), kThreads * kRounds);
    // A HEAD and a GET in each of 4 times 10 rounds make 80, which also shows that none was
    // repeated.
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(2 * kThreads * kRounds));
    EXPECT_GE(server.connectionsAccepted(), 1);
    // Each thread has one request under way at a time, so four connections are enough if idle ones
    // are reused.
    EXPECT_LE(server.connectionsAccepted(), kThreads);
    EXPECT_LE(server.handshakesCompleted(), kThreads);

    // Done with: close() ends every connection, and later requests fail.
    client->close();
    EXPECT_TRUE(test::waitFor([&] { return server.openConnections() == 0; }, 30s));
    // The server is still running, so the failure comes from the closed client and not from the
    // network.
    EXPECT_THROW(client->head(server.url("/files/x")), TransportError);
}

// Deliberately not derived from std::exception: it gets through just if the client carries the
// original exception object across the transfer instead of translating it.
struct ChunkRefused {
    int code;
};

TEST_F(HttpTest, ClientPassesAFailureOfTheChunkHandlerOutUnchanged) {
    server.handle("/file", Response::ok(std::string(100000, 'x')));
    auto client = makeClient(clientOptions());
    int calls = 0;
    try {
        client->get(server.url("/file"), [&](const char*, std::size_t) {
            ++calls;
            throw ChunkRefused{42};
        });
        ADD_FAILURE() << "no failure";
    } catch (const ChunkRefused& e) {
        EXPECT_EQ(e.code, 42);
    }
    // The transfer ends at the first refusal; the rest of the 100000 bytes is not offered to the
    // handler.
    EXPECT_EQ(calls, 1);
    std::size_t received = 0;
    client->get(server.url("/file"), [&](const char*, std::size_t n) { received += n; });
    // The aborted transfer leaves the client usable, and the next body arrives whole, without
    // remains of the first.
    EXPECT_EQ(received, 100000u);
}

// A host nobody could connect to is told apart from one that took the connection and then failed: only the
// first says nothing about the service.
TEST_F(HttpTest, NoConnectionIsUnreachableAndAFailureAfterConnectingIsNot) {
    server.handle("/reset", Response::resetBeforeStatus());
    server.handle("/silent", Response::ok("x").idleBefore(5000));
    int deadPort;
    {
        TlsServer gone;
        deadPort = gone.port();
    }
    const std::string dead = "https://127.0.0.1:" + std::to_string(deadPort) + "/x";
    // Turns the outcome into a word. UnreachableError must be caught first because it is a kind of
    // TransportError; in the other order its handler would not be reached.
    auto kind = [](const std::function<void()>& exchange) -> std::string {
        try {
            exchange();
        } catch (const UnreachableError&) {
            return "unreachable";
        } catch (const TransportError&) {
            return "transport";
        }
        return "answered";
    };
    auto client = makeClient(clientOptions());
    auto ignore = [](const char*, std::size_t) {};
    FetchOptions impatient = fetchOptions();
    // The answer idles for 5000 ms, so the total limit of 1 s ends the exchange and the 30 s stall
    // limit plays no part.
    impatient.stallTimeoutSeconds = 30;
    impatient.totalTimeoutSeconds = 1;  // runs out after the connection was made
    EXPECT_EQ(kind([&] { fetch(dead, fetchOptions()); }), "unreachable");
    EXPECT_EQ(kind([&] { postOnNewConnection("127.0.0.1", deadPort, "/", kForm, "a=b", postOptions()); }),
              "unreachable");
    EXPECT_EQ(kind([&] { client->get(dead, ignore); }), "unreachable");
    EXPECT_EQ(kind([&] { client->head(dead); }), "unreachable");
    EXPECT_EQ(kind([&] { fetch(server.url("/reset"), fetchOptions()); }), "transport");
    EXPECT_EQ(kind([&] { fetch(server.url("/silent"), impatient); }), "transport");
    EXPECT_EQ(kind([&] { client->get(server.url("/reset"), ignore); }), "transport");
    // This client has no total limit set, so here its 1 s stall limit ends the wait.
    EXPECT_EQ(kind([&] { client->head(server.url("/silent")); }), "transport");
}

TEST_F(HttpTest, ClientTransferFailuresAreTransportErrors) {
    server.handle("/stall-head", Response::ok("x").idleBefore(60000));
    server.handle("/stall-body", Response::ok(std::string(100, 'x')).idleMidBody(10, 60000));
    server.handle("/cut", Response::ok(std::string(100, 'x')).closeMidBody(10));
    server.handle("/reset", Response::resetBeforeStatus());
    server.handle("/slow", Response::ok(std::string(25, 's')).trickle(100));
    auto client = makeClient(clientOptions());
    auto ignore = [](const char*, std::size_t) {};
    for (const char* path : {"/stall-head", "/stall-body", "/cut", "/reset"}) {
        SCOPED_TRACE(path);
        // The client throws for a body that breaks off as well, where fetch would return the
        // partial body. Chunks handed over before the break have already reached the caller.
        EXPECT_THROW(client->get(server.url(path), ignore), TransportError);
    }
    EXPECT_THROW(client->head(server.url("/stall-head")), TransportError);
    ClientOptions patient = clientOptions();
    patient.stallTimeoutSeconds = 2;
    std::string slow;
    makeClient(patient)->get(server.url("/slow"), [&](const char* d, std::size_t n) { slow.append(d, n); });
    EXPECT_EQ(slow, std::string(25, 's'));  // no whole-transfer limit while data keeps coming
}

// Connections must not leak into the game process the launcher starts.
TEST_F(HttpTest, ConnectionsAreCloseOnExec) {
    server.handle("/file", Response::ok(std::string(1000, 'x')));
    // Counted on this thread and on the server's (whose answer reaches here only through a socket).
    std::atomic<int> connections = 0, inheritable = 0;
    // Walks the open descriptors of this process and keeps the sockets whose peer is the server's
    // port. The server lives in the same process, but its own ends have the client's port as peer,
    // so just the client ends are counted.
    auto inspect = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::stoi(entry.path().filename().string());
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
                ntohs(peer.sin_port) != server.port()) {
                continue;
            }
            ++connections;
            // Without this flag a descriptor stays open in a program started through exec.
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inheritable;
        }
    };
    auto client = makeClient(clientOptions());
    // Inspecting from the chunk handler guarantees that the connection is open at that moment.
    client->get(server.url("/file"), [&](const char*, std::size_t) { inspect(); });
    FetchOptions o = fetchOptions();
    // The one-off calls offer no such moment to the test, so the server looks from its handler
    // while the caller is still waiting for the answer.
    server.handle("/inspect", [&](const Request&) {
        inspect();
        return Response::ok("");
    });
    fetch(server.url("/inspect"), o);
    postOnNewConnection(server.host(), server.port(), "/inspect", kForm, "", postOptions());
    // At least one for each of the three calls. The pooled connection may still be open during the
    // later two and be counted again, so the total is not exact. The bound also keeps the next
    // check from passing on an empty count.
    EXPECT_GE(connections.load(), 3);
    EXPECT_EQ(inheritable.load(), 0);
}

// The shared server must not hold a test up: stopping it ends a connection that is idling.
// Streamed GETs from many threads at once share at most kStreamConnectionsPerHost connections to a host,
// and each gets its own body whole, with the range asked and the answer's head before the body.
TEST_F(HttpTest, StreamedGetsShareABoundedSetOfConnectionsPerHost) {
    std::atomic<int> inFlight{0}, peak{0};
    server.handlePrefix("/f/", [&](const Request& r) {
        int now = ++inFlight;
        // Raises the peak to now. A failed exchange reloads seen, so the loop ends when this
        // thread has stored its value or another has stored one at least as high.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // Holds each answer until as many requests as the bound are under way (or a few seconds passed).
        test::waitFor([&] { return peak.load() >= kStreamConnectionsPerHost; }, 5s);
        --inFlight;
        return Response::file(r, "body of " + r.path(), "\"e\"");
    });
    // A held answer is no stall: the connections' handshakes on a loaded machine may take seconds.
    ClientOptions options = clientOptions();
    // Requests beyond the bound have to wait for the held ones, so the fixture's 1 s limit could
    // expire without any fault in the transfer.
    options.stallTimeoutSeconds = 30;
    auto client = makeClient(options);
    constexpr int kThreads = 3 * kStreamConnectionsPerHost;
    // Sized before the threads start and not resized later. Each thread writes to its own element,
    // so no lock is needed.
    std::vector<std::string> bodies(kThreads);
    std::vector<long> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            StreamedGet get;
            get.from = i % 2;  // every other one asks for its body from its second byte
            get.onHead = [&](const ResponseHead& head) { statuses[static_cast<std::size_t>(i)] = head.status; };
            get.onChunk = [&](const char* data, std::size_t size) {
                bodies[static_cast<std::size_t>(i)].append(data, size);
            };
            client->stream(server.url("/f/" + std::to_string(i)), get);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        const std::string whole = "body of /f/" + std::to_string(i);
        EXPECT_EQ(bodies[static_cast<std::size_t>(i)], whole.substr(static_cast<std::size_t>(i % 2))) << i;
        // Odd requests start at byte 1 and must get 206 with the first character missing; even
        // ones start at 0 and get 200 with the whole body.
        EXPECT_EQ(statuses[static_cast<std::size_t>(i)], i % 2 ? 206 : 200) << i;
    }
    // Neither the requests answered at one time nor the connections opened may pass the bound,
    // although three times as many threads ask.
    EXPECT_LE(peak.load(), kStreamConnectionsPerHost);
    EXPECT_LE(server.connectionsAccepted(), kStreamConnectionsPerHost);
}

// A streamed GET's reader that refuses a chunk ends its transfer and gets its own failure back, also
// when the body had already ended on the transfer thread (a small body always has).
TEST_F(HttpTest, AStreamedReadersFailurePassesOutUnchanged) {
    server.handle("/small", Response::ok("a small body"));
    server.handle("/large", Response::ok(std::string(8u << 20, 'x')));
    auto client = makeClient(clientOptions());
    for (int i = 0; i < 100; ++i) {
        StreamedGet get;
        get.onChunk = [](const char*, std::size_t) { throw std::runtime_error("refused"); };
        // Every tenth round uses the 8 MiB body, whose transfer is still going when the reader
        // refuses; the others use the small one, which may already be complete. Repeating it gives
        // different timings between the two threads a chance to occur.
        EXPECT_THROW(client->stream(server.url(i % 10 == 0 ? "/large" : "/small"), get), std::runtime_error);
    }
    std::string body;
    StreamedGet after;
    after.onChunk = [&](const char* data, std::size_t size) { body.append(data, size); };
    client->stream(server.url("/small"), after);
    EXPECT_EQ(body, "a small body") << "the client goes on serving";
}

// A reader slower than the network holds its transfer back: the body waits in a bounded buffer, the
// transfer pauses when it is full (the server stops being read), and a pause is no stall.
TEST_F(HttpTest, AReaderBehindPausesItsTransferWithoutStallingIt) {
    std::string body(64u << 20, '\0');
    // Neighbouring bytes differ by 3 or 4, as 7919 / 2048 is about 3.87, so buffers joined with a
    // gap or an overlap are very likely to show.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 >> 11);
    server.handle("/big", Response::ok(body));
    // A stall limit a loaded (sanitized) machine's sending side never misses, and a pause well beyond it.
    ClientOptions options = clientOptions();
    options.stallTimeoutSeconds = 5;
    auto client = makeClient(options);
    std::string got;
    std::size_t sentWhileBehind = 0;
    StreamedGet get;
    get.onChunk = [&](const char* data, std::size_t size) {
        // Just the first chunk is delayed, by 8 s against a stall limit of 5 s. After that the
        // reader keeps up and the paused transfer has to resume.
        if (got.empty()) {
            // Slower than the stall limit, as a decoder on a busy machine can be.
            std::this_thread::sleep_for(8s);
            // Read after the sleep, when the sender has had 8 s to fill every buffer on the way
            // and should have come to a halt.
            sentWhileBehind = server.bodyBytesSent();
        }
        got.append(data, size);
    };
    client->stream(server.url("/big"), get);
    // Compares inside EXPECT_TRUE so that a mismatch does not print two 64 MiB strings.
    EXPECT_TRUE(got == body);
    // What the server could send: the transfer's buffer, both sides' socket buffers and TLS records.
    EXPECT_LT(sentWhileBehind, std::size_t{24} << 20);
}

// A host that serves fewer connections than the client opens (the rest wait unanswered until they time
// out) is crowded, not failing: its transfers wait for the connections it serves.
TEST_F(HttpTest, AHostServingFewerConnectionsServesEveryTransfer) {
    TlsServer narrow(TlsServer::Options{.maxConnections = 2});
    narrow.handlePrefix("/f/", [](const Request& r) { return Response::ok("body of " + r.path()); });
    ClientOptions options = clientOptions();
    // Connections that the server leaves waiting give up after a second, so the test reaches the
    // crowded case quickly.
    options.connectTimeoutSeconds = 1;
    auto client = makeClient(options);
    // Twice as many transfers as the client opens connections to a host, against a server that
    // serves two at a time, so transfers must queue on both sides.
    std::vector<std::string> bodies(2 * kStreamConnectionsPerHost);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            StreamedGet get;
            get.onChunk = [&](const char* data, std::size_t size) { bodies[i].append(data, size); };
            try {
                client->stream(narrow.url("/f/" + std::to_string(i)), get);
            } catch (const NetworkError&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "body of /f/" + std::to_string(i));
}

TEST(TlsServerTest, StoppingEndsIdlingConnectionsPromptly) {
    auto server = std::make_unique<TlsServer>();
    server->handle("/idle", Response::ok("late").idleBefore(60000));
    FetchOptions o;
    o.tls.extraCaFile = server->caFile();
    // Much longer than the 60 s for which the answer idles, so the client does not end the
    // exchange by itself while the stop is being measured.
    o.stallTimeoutSeconds = 120;
    std::atomic<bool> failed{false};
    std::thread client([&] {
        try {
            fetch(server->url("/idle"), o);
        } catch (const TransportError&) {
            failed = true;
        }
    });
    // Makes sure the connection is idling inside its request before the server goes away;
    // otherwise the stop might come before the client had connected.
    ASSERT_TRUE(server->waitForRequests(1, 30s));
    auto start = std::chrono::steady_clock::now();
    server.reset();
    // Joining comes before the clock is read, so the time covers both the server's stop and the
    // client's return. 30 s is half the scripted idle time, which rules out that the answer simply
    // came.
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the stop ended the fetch, not the answer at last";
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace pkv::http
