// SPDX-License-Identifier: Apache-2.0
#include "http/Transfer.h"

namespace pkv::http {

using namespace detail;

// Sends one HTTPS POST over a connection of its own and blocks until it ends. The callbacks record
// what arrives in the Exchange, and classify() sorts the outcome from that record and curl's code.
// A failure after the response headers still returns the status and the bytes received; an earlier
// one throws, unless it shows that no valid status line came, which is only flagged.
PostResult postOnNewConnection(const std::string& host, int port, const std::string& path, const Headers& headers,
                               const std::string& body, const PostOptions& options) {
    const bool literalV6 = host.find(':') != std::string::npos;
    const std::string url = "https://" + (literalV6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;

    Easy easy = newEasy();
    setCommonOptions(easy.get(), options.tls.extraCaFile, options.connectTimeoutSeconds, options.stallTimeoutSeconds,
                     options.minimumRate);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must outlive the perform call; the explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Exactly the caller's headers: drop the ones curl would add to a POST by itself.
    HeaderList list = requestHeaders(headers, {"Accept", "Expect", "Content-Type"});
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list.get());
    char detail[CURL_ERROR_SIZE];
    detail[0] = '\0';
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);

    Exchange x;
    x.maxBody = options.maxBodyBytes;
    attach(easy.get(), x, options.stallTimeoutSeconds);
    CURLcode code = curl_easy_perform(easy.get());
    PostResult result;
    switch (classify(easy.get(), code, x)) {
        case Outcome::NoValidStatusLine: result.statusLineValid = false; return result;
        // No break is needed: throwExchangeFailure() throws in every branch.
        case Outcome::TransportFailure: throwExchangeFailure(easy.get(), code, describe(code, detail, x), url);
        case Outcome::BodyFailure:
            result.status = x.code;
            result.body = std::move(x.body);
            result.bodyError = bodyFailureText(code, detail, x);
            result.bodyTimedOut = isTimeOut(code, x);
            return result;
        case Outcome::Complete: break;
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(x.body);
    return result;
}

}  // namespace pkv::http
