// SPDX-License-Identifier: Apache-2.0
#pragma once

// What fetch, post and the pooled client share: curl handles, the options every transfer of ours has,
// and the callbacks that record one exchange. Private to the HTTP layer.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "http/Http.h"

namespace pkv::http::detail {

void ensureCurlInitialised();

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Easy newEasy();

std::string_view trimmed(std::string_view s);

void append(HeaderList& list, const std::string& line);

// The caller's headers in curl's form, plus an empty "Name:" for each of curl's own headers in
// `suppressed` that the caller does not set, which keeps curl from sending it.
HeaderList requestHeaders(const Headers& headers, std::initializer_list<const char*> suppressed);

// Options every transfer of ours has. `extraCaFile` must outlive the handle's transfers.
void setCommonOptions(CURL* easy, const std::string& extraCaFile, double connectTimeoutSeconds,
                      double stallTimeoutSeconds, const MinimumRate& minimumRate);

// What one curl_easy_perform saw, filled by the header and body callbacks.
struct Exchange {
    CURL* easy = nullptr;
    bool checkStatusLine = true;
    bool inHead = false;          // between a status line and the blank line after its headers
    bool statusLineSeen = false;  // a status line curl accepted reached us
    bool statusLineInvalid = false;
    bool headersDone = false;  // the final answer's headers are complete
    int code = 0;
    std::map<std::string, std::string> headers;

    // An answer outside 2xx: its body is not handed on, and the transfer stops at its first byte.
    bool rejectErrorStatus = false;
    bool statusRejected = false;

    std::string body;
    std::size_t maxBody = 0;
    bool bodyTooLong = false;
    const std::function<void(const char*, std::size_t)>* onChunk = nullptr;
    // Called at each progress call of curl's; like a failure of onChunk, a failure it raises ends the
    // transfer and is kept in chunkFailure.
    const std::function<void()>* onProgress = nullptr;
    std::exception_ptr chunkFailure;

    // No byte in either direction for stallSeconds once the request is under way: the transfer ends.
    double stallSeconds = 0;
    std::size_t headerBytes = 0;
    curl_off_t lastCount = -1;
    std::chrono::steady_clock::time_point lastProgress;
    bool stalled = false;
    bool heldBack = false;  // paused because its reader is behind: not a stall
    const std::atomic<bool>* cancelled = nullptr;
};

// Points the handle's callbacks at `x` for the next perform.
void attach(CURL* easy, Exchange& x, double stallSeconds);

std::string describe(CURLcode code, const char* detail, const Exchange& x);

enum class Outcome { Complete, NoValidStatusLine, TransportFailure, BodyFailure };

Outcome classify(CURL* easy, CURLcode code, const Exchange& x);

std::string bodyFailureText(CURLcode code, const char* detail, const Exchange& x);

bool isTimeOut(CURLcode code, const Exchange& x);

bool isSuccessStatus(long status);

// The outcome of a finished exchange of the patcher's client with `url`: the answer's head, or the
// failure to raise (InvalidUrlError, TransportError, TlsError, HttpStatusError). `closed`: the client
// was closed meanwhile.
ResponseHead finishedExchange(CURL* easy, CURLcode code, const char* detail, Exchange& x, const std::string& url,
                              bool closed);

// What a HeadBatch of the patcher's client shares with the client: trust, time-outs, the DNS and TLS
// session cache, the request headers, and the flag that close() sets.
struct BatchSettings {
    const ClientOptions* options = nullptr;
    CURLSH* share = nullptr;
    curl_slist* headers = nullptr;
    const std::atomic<bool>* closed = nullptr;
};

// HEAD requests over one curl multi handle: kBatchConnectionsPerHost connections per host at most,
// HTTP/2 multiplexing where the server offers it.
std::unique_ptr<HeadBatch> makeConcurrentHeadBatch(const BatchSettings& settings);

// The longest wait of a multi handle's loop for activity; curl's own timers, and curl_multi_wakeup, end it
// sooner.
inline constexpr int kPollMilliseconds = 1000;

// Whether the exchange failed before its request went out: at the connection or its TLS handshake.
bool failedToConnect(CURL* easy, CURLcode code, const Exchange& x);

// A request that could not connect to a host which answered other requests of ours meanwhile met a host
// that serves fewer connections than we opened, not a failing one: it is tried again this many times,
// with the host's limit lowered to the requests it does serve.
inline constexpr int kCrowdedRetries = 3;

// Requests to one server (scheme, name and port) share its connections and its limit; a URL curl cannot
// read is a host of its own, and fails when it is started.
std::string hostKey(const std::string& url);

// Streamed GETs on a thread of their own over one curl multi handle. Each body waits in a buffer of its
// own for the thread that asked for it, and a full buffer pauses its transfer: the sockets are read
// whatever the readers do, and memory stays bounded.
class StreamedTransfers {
public:
    explicit StreamedTransfers(const BatchSettings& settings);
    ~StreamedTransfers();
    StreamedTransfers(const StreamedTransfers&) = delete;
    StreamedTransfers& operator=(const StreamedTransfers&) = delete;

    // As Client::stream, called from any thread; the callbacks run on the calling thread.
    ResponseHead get(const std::string& url, const StreamedGet& request);

private:
    struct Job;
    struct Host;
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData);
    // What the transfer thread does with a piece of a body: buffered, or the transfer paused.
    std::size_t take(Job& job, const char* data, std::size_t length);
    // The callbacks and a fresh record of the exchange, before each start.
    void prepare(Job& job);
    void loop();
    void start(Job& job);
    void collectFinished();

    BatchSettings settings_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<Job*> queued_;            // waiting to be handed to the transfer thread
    std::deque<Job*> resumed_;           // paused transfers whose reader has room again
    std::deque<Job*> dropped_;           // transfers whose reader gave up
    std::map<std::string, Host> hosts_;  // the transfer thread's own
    bool stopping_ = false;
};

// Raises the failure of an exchange with `url` that ended with `code`: UnreachableError when no
// connection to the host was made, TlsError when the TLS layer refused the connection, TransportError
// otherwise.
[[noreturn]] void throwExchangeFailure(CURL* easy, CURLcode code, const std::string& what, const std::string& url);

}  // namespace pkv::http::detail
