// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/Error.h"

// The launcher's HTTP client over libcurl with OpenSSL: HTTP/1.1, and HTTP/2 for the patcher's batches of
// HEAD requests where the server offers it. Every TLS connection verifies the server's certificate and
// host name against the system's roots plus the extra CA file its caller names. Failures the client
// reports for an exchange are NetworkErrors: TlsError when the TLS layer refused the connection,
// TransportError for the rest (name lookup, connect, time-out, broken transfer, protocol violation).
// An answer with an error status is one only for the patcher's client (HttpStatusError).
namespace pkv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Trust settings of every connection: the system roots plus this PEM file when it is not empty.
// The caller names the file (the launcher takes it from its settings).
struct TlsOptions {
    std::string extraCaFile;
};

// The slowest a transfer may be: fewer bytes than `bytesPerSecond` on average over `windowSeconds`, in
// either direction, ends it as a time-out (a TransportError). A trickle of bytes keeps a transfer clear of
// the stall time-out for ever; this bounds it. Every transfer has one; tests shorten the window.
struct MinimumRate {
    double bytesPerSecond = 1024;
    double windowSeconds = 60;
};

// One-shot GET: the launcher-version information, the news page and its images.

struct FetchOptions {
    TlsOptions tls;
    bool followRedirects = true;  // 301, 302, 303, 307 and 308, to https or http URLs
    int maxRedirects = 10;        // one more redirect than this is a TransportError
    double connectTimeoutSeconds = 10;
    double stallTimeoutSeconds = 15;  // no byte received for this long: time-out
    double totalTimeoutSeconds = 0;   // 0: no limit on the whole exchange
    MinimumRate minimumRate;
    std::size_t maxBodyBytes = 16u << 20;  // a longer body is a broken body, so an endless one cannot exhaust memory
    Headers headers;                       // extra request headers; none of the launcher's (curl's Accept goes out)
    // Asks for the body in any content coding libcurl decodes ("Accept-Encoding") and gives it decoded:
    // `maxBodyBytes` bounds the decoded bytes, and a coding that cannot be decoded is a broken body.
    bool acceptCompressed = false;
};

struct FetchResult {
    long status = 0;
    std::string body;
    // Set when the answer's headers arrived but its body could not be read whole (broken transfer,
    // time-out while reading, body over the cap). The body then holds what arrived.
    std::optional<std::string> bodyError;
};

// GETs the URL. Throws a NetworkError when no answer's headers arrived (connection, TLS, time-out
// before the headers, too many redirects, a redirect to an address that is not https: following it would
// drop the certificate check).
FetchResult fetch(const std::string& url, const FetchOptions& options = {});

// One POST on a new connection: the account service.

struct PostOptions {
    TlsOptions tls;
    double connectTimeoutSeconds = 20;
    double stallTimeoutSeconds = 30;
    MinimumRate minimumRate;
    std::size_t maxBodyBytes = 1u << 20;
};

struct PostResult {
    // False when the server closed the connection before a status line arrived, or sent a line that is
    // not a valid HTTP status line.
    bool statusLineValid = true;
    long status = 0;
    std::string body;
    std::optional<std::string> bodyError;  // as in FetchResult
    // The body broke off because a time-out passed (not because the peer broke the transfer).
    bool bodyTimedOut = false;
};

// POSTs `body` (already encoded) to host:port + path over a new TLS connection used for this one
// request (never reused), HTTP/1.1, with exactly the given headers besides Host and Content-Length.
// Throws a NetworkError for a refused connection, a name or TLS failure, a time-out, or a reset
// while the request is sent or the status line and headers are read.
PostResult postOnNewConnection(const std::string& host, int port, const std::string& path, const Headers& headers,
                               const std::string& body, const PostOptions& options = {});

// The patcher's shared client.

struct ClientOptions {
    TlsOptions tls;
    std::string userAgent;  // sent as "user-agent" on every request
    double connectTimeoutSeconds = 30;
    double stallTimeoutSeconds = 15;  // no byte moved either way for this long; tests shorten it
    MinimumRate minimumRate;
};

// A URL the client refuses before any exchange (a space, a bad "%" escape, ...): a failure of whoever
// built it, never of the server it names.
class InvalidUrlError : public Error {
public:
    InvalidUrlError(const std::string& what, const std::string& url) : Error(what + ": " + url), url_(url) {}
    const std::string& url() const noexcept { return url_; }

private:
    std::string url_;
};

struct ResponseHead {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// What one request of a HeadBatch came to: the answer's head, or the failure that head() would raise.
struct HeadOutcome {
    std::optional<ResponseHead> head;
    std::exception_ptr failure;
};

// HEAD requests sent together rather than one after the other. Used from one thread.
class HeadBatch {
public:
    virtual ~HeadBatch() = default;
    // Queues a request; returns its number, counted from 0 in the order of adding.
    virtual std::size_t add(const std::string& url) = 0;
    // Withdraws a request that has not completed: its outcome never comes.
    virtual void cancel(std::size_t id) = 0;
    // Waits for the next request to complete; no value when none is queued or running.
    virtual std::optional<std::pair<std::size_t, HeadOutcome>> next() = 0;
};

// At most this many connections to one host (scheme, name and port) carry a batch's requests.
inline constexpr int kBatchConnectionsPerHost = 16;

// A streamed GET that may continue a body already partly held.
struct StreamedGet {
    // From this byte on ("Range: bytes=N-"); with a validator, only while the body is still the one it
    // names ("If-Range"): the answer is then 206 with the rest, or 200 with the whole body.
    std::int64_t from = 0;
    std::string ifRange;
    // The answer's head, once, before its first chunk (not called for an empty body: get returns it).
    std::function<void(const ResponseHead&)> onHead;
    std::function<void(const char*, std::size_t)> onChunk;
};

// A document read whole (the mirror list, the manifest): asked for in any content coding libcurl decodes
// ("Accept-Encoding"), so that a text of megabytes crosses the network compressed. Downloads never are:
// their bytes, ranges and digests are those of the file as the mirror holds it.
struct DocumentGet {
    // The decoded bytes as they arrive.
    std::function<void(const char*, std::size_t)> onChunk;
    // Called again and again while the transfer runs, whether or not decoded bytes arrive (a coded body
    // can carry bytes that decode to nothing); a failure it raises ends the transfer and passes out
    // unchanged. May be empty.
    std::function<void()> onProgress;
};

// At most this many streamed GETs run at once to one host: kept-alive HTTP/1.1 connections, as browsers
// keep per host, or streams of one HTTP/2 connection where the server offers it. A host that serves
// fewer connections gets fewer.
inline constexpr int kStreamConnectionsPerHost = 8;

// One client shared by all of a patcher's threads: connections kept alive and reused by every thread,
// no redirects followed, no limit on a whole transfer. An answer whose status lies outside 2xx raises
// HttpStatusError, before any of its body reaches the caller.
class Client {
public:
    virtual ~Client() = default;
    virtual ResponseHead head(const std::string& url) = 0;
    // Both throw InvalidUrlError for a URL refused before any exchange.
    // Streams the body: `onChunk` gets each chunk as it arrives. A failure raised by `onChunk` stops the
    // transfer and passes out unchanged; transfer failures are NetworkErrors.
    virtual ResponseHead get(const std::string& url, const std::function<void(const char*, std::size_t)>& onChunk) = 0;
    // The same with a range and the answer's head before the body. The real client reads the socket on a
    // thread of its own, at most kStreamConnectionsPerHost transfers per host at once, into a bounded buffer
    // per transfer; the callbacks run on the calling thread. This default asks for the whole body and
    // gives its head as a 200 without headers.
    virtual ResponseHead stream(const std::string& url, const StreamedGet& request);
    // A document. A body in a coding libcurl cannot decode, or a damaged one, is a TransportError. This
    // default is get, with `onProgress` called before each chunk.
    virtual ResponseHead getDocument(const std::string& url, const DocumentGet& request);
    // Closes every connection; later requests fail.
    virtual void close() = 0;
    // A batch of HEAD requests, each with the outcome head() would give. The real client sends them
    // concurrently over at most kBatchConnectionsPerHost connections per host, multiplexed over HTTP/2
    // where the server offers it; each request has the time-outs of a single one. This default sends
    // them one at a time. The batch must not outlive the client.
    virtual std::unique_ptr<HeadBatch> headBatch();
};

std::unique_ptr<Client> makeClient(const ClientOptions& options);

}  // namespace pkv::http
