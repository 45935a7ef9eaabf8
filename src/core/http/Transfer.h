// SPDX-License-Identifier: Apache-2.0
#pragma once

// What fetch, post and the pooled client share: curl handles, the options every transfer of ours has,
// and the callbacks that record one exchange. Private to the HTTP layer.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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
    std::exception_ptr chunkFailure;

    // No byte in either direction for stallSeconds once the request is under way: the transfer ends.
    double stallSeconds = 0;
    std::size_t headerBytes = 0;
    curl_off_t lastCount = -1;
    std::chrono::steady_clock::time_point lastProgress;
    bool stalled = false;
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

// Raises the failure of an exchange with `url` that ended with `code`: TlsError when the TLS layer
// refused the connection, TransportError otherwise.
[[noreturn]] void throwExchangeFailure(CURLcode code, const std::string& what, const std::string& url);

}  // namespace pkv::http::detail
