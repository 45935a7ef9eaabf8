// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "http/Transfer.h"

namespace pkv::http {

using namespace detail;

namespace {

// The length test must come first, since begin() + 8 would run past a shorter string.
bool isHttps(const std::string& url) {
    return url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

FetchResult fetch(const std::string& url, const FetchOptions& options) {
    Easy easy = newEasy();
    setCommonOptions(easy.get(), options.tls.extraCaFile, options.connectTimeoutSeconds, options.stallTimeoutSeconds,
                     options.minimumRate);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https,http");
    if (options.acceptCompressed) curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
    HeaderList headers = requestHeaders(options.headers, {});
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    char detail[CURL_ERROR_SIZE];
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);

    using Clock = std::chrono::steady_clock;
    const bool limited = options.totalTimeoutSeconds > 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, options.totalTimeoutSeconds)));

    // Redirects are followed here rather than by curl, so that each answer's headers are known to be
    // complete before its body is read, and a failure after a redirect is told apart from a broken body.
    std::string current = url;
    for (int followed = 0;; ++followed) {
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw TransportError("time-out before an answer arrived", current);
            curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        }
        Exchange x;
        x.maxBody = options.maxBodyBytes;
        attach(easy.get(), x, options.stallTimeoutSeconds);
        curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
        detail[0] = '\0';
        CURLcode code = curl_easy_perform(easy.get());
        switch (classify(easy.get(), code, x)) {
            case Outcome::NoValidStatusLine:
                throw TransportError("invalid answer: no valid status line (" + describe(code, detail, x) + ")",
                                     current);
            case Outcome::TransportFailure: throwExchangeFailure(easy.get(), code, describe(code, detail, x), current);
            case Outcome::BodyFailure: return FetchResult{x.code, std::move(x.body), bodyFailureText(code, detail, x)};
            case Outcome::Complete: break;
        }
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
        if (options.followRedirects && isFollowedRedirect(status) && location) {
            if (followed >= options.maxRedirects) {
                throw TransportError("too many redirects (more than " + std::to_string(options.maxRedirects) + ")",
                                     url);
            }
            if (!isHttps(location)) {
                throw TransportError("redirect to a non-https address refused: " + std::string(location), current);
            }
            current = location;
            continue;
        }
        return FetchResult{status, std::move(x.body), std::nullopt};
    }
}

}  // namespace pkv::http
