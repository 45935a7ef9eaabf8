// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pkv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived on the wire.
struct Request {
    std::string method;
    std::string target;   // path with query, as sent
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // in order, names exactly as sent
    std::string body;     // exact bytes (de-chunked when sent chunked)
    int connection = 0;   // which accepted connection carried it, from 1

    std::string path() const;  // target without the query
    // First header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

// What the server does with a request: a normal answer, or one of the faults a client must survive.
struct Response {
    enum class Kind {
        Normal,             // status line, headers, body
        Raw,                // `raw` sent verbatim, then a clean close
        CloseBeforeStatus,  // clean close (TLS close_notify, then FIN) without a byte of answer
        DropBeforeStatus,   // TCP close (FIN) without TLS close_notify, as many servers do
        ResetBeforeStatus,  // TCP reset without a byte of answer
    };
    enum class Cut { None, Close, Reset };

    Kind kind = Kind::Normal;
    int status = 200;
    std::string reason;         // empty: the usual phrase for the status
    HeaderList headers;         // sent in order, before the generated ones
    std::string body;           // not sent to a HEAD request; its length still goes into Content-Length
    bool contentLength = true;  // add "Content-Length"; without it a body ends with the connection
    bool closeAfter = false;    // add "Connection: close" and close after the answer
    std::string raw;

    int idleBeforeMs = 0;   // silence before the first byte of the answer
    int idleMidBodyMs = 0;  // silence after `idleAfterBodyBytes` bytes of the body
    std::size_t idleAfterBodyBytes = 0;
    int trickleMs = 0;    // the body goes out one byte at a time with this pause before each
    Cut cut = Cut::None;  // the body breaks off after `cutAfterBodyBytes` bytes
    std::size_t cutAfterBodyBytes = 0;

    static Response text(int status, std::string body, std::string contentType = "text/plain");
    static Response ok(std::string body) { return text(200, std::move(body)); }
    static Response empty(int status);  // no body, Content-Length: 0
    static Response redirect(int status, std::string location);
    static Response rawBytes(std::string bytes);
    // A file as a mirror that answers single ranges serves it under the validator `etag`: 206 with the
    // rest for "Range: bytes=N-" (when If-Range is absent or names `etag`), else 200 with the whole body.
    static Response file(const Request& request, std::string body, const std::string& etag);
    static Response closeBeforeStatus();
    static Response dropBeforeStatus();
    static Response resetBeforeStatus();

    Response& header(std::string name, std::string value);
    Response& withoutContentLength();
    Response& closing();
    Response& idleBefore(int ms);
    Response& idleMidBody(std::size_t afterBytes, int ms);
    Response& trickle(int msPerByte);
    Response& closeMidBody(std::size_t afterBytes);
    Response& resetMidBody(std::size_t afterBytes);
};

// A real HTTPS/1.1 server on 127.0.0.1 (ephemeral port) for tests. Its certificate names DNS:localhost
// and IP:127.0.0.1 and is signed by a test CA made with OpenSSL at run time; the CA is one per test
// process, so every server of a process is trusted through the same caFile(). Each connection runs on
// a thread of its own and is kept alive across requests. Handlers run on those threads.
class TlsServer {
public:
    using Handler = std::function<Response(const Request&)>;

    struct Options {
        // The certificate comes from another CA than caFile()'s: clients must refuse it.
        bool untrustedCertificate = false;
        // A kept-alive connection with no request for this long is closed.
        int idleConnectionTimeoutMs = 30000;
        // At most this many connections are served at once (0: no limit); further ones wait in the listen
        // queue, connected but without a TLS handshake, until one closes.
        int maxConnections = 0;
    };

    TlsServer();
    explicit TlsServer(Options options);
    ~TlsServer();  // ends every connection (idling ones too) and joins every thread
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    std::string url(const std::string& target = "/") const;           // https://127.0.0.1:port/...
    std::string localhostUrl(const std::string& target = "/") const;  // https://localhost:port/...
    const std::string& caFile() const;  // PEM of the CA that signs a trusted server's certificate

    // Exact target (path with query) first, then the longest prefix; anything else gets 404.
    void handle(const std::string& target, Handler handler);
    void handle(const std::string& target, Response response);
    void handlePrefix(const std::string& prefix, Handler handler);
    void handlePrefix(const std::string& prefix, Response response);

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    void clearRequests();
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    int connectionsAccepted() const { return accepted_.load(); }
    int handshakesCompleted() const { return handshakes_.load(); }
    int openConnections() const;
    // Bytes of answers' bodies written to the connections so far.
    std::size_t bodyBytesSent() const { return bodyBytesSent_.load(); }

private:
    struct Connection;
    struct Tls;

    void acceptLoop();
    void serve(Connection& connection);
    Response dispatch(const Request& request);
    // Sleeps up to ms; false when the server is stopping.
    bool pause(int ms);
    void reapFinished();

    Options options_;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Handler> exact_;
    std::map<std::string, Handler> prefixes_;
    std::vector<Request> requests_;
    std::set<int> openFds_;
    std::list<std::unique_ptr<Connection>> connections_;

    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<std::size_t> bodyBytesSent_{0};
    std::thread acceptThread_;
};

// Polls the predicate every few milliseconds until it holds or the time is up; gives its last value.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace pkv::test
