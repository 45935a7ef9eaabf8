// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/Http.h"

namespace pkv::test {

// What the fake HTTP client answers for one URL.
struct Route {
    Route() = default;
    Route(long status_, std::string body_, bool contentLength_ = true)
        : status(status_), body(std::move(body_)), contentLength(contentLength_) {}

    long status = 200;
    std::string body;
    bool contentLength = true;  // HEAD answers carry "content-length" with the body's size
    enum class Fault { None, Transport, TransportMidBody, Tls } fault = Fault::None;
    int faultTimes = -1;       // how many requests fail before the route answers; -1 for all
    bool faultOnHead = false;  // the fault hits HEAD requests too, not only GET
    std::size_t chunk = 8192;  // body chunk size
    // Runs on the requesting thread when a GET arrives (before any answer).
    std::function<void()> onRequest;
    // Runs on the requesting thread before each body chunk of a GET, with the chunk's offset.
    std::function<void(std::size_t)> beforeChunk;
};

// The servers behind the fake client: routes by URL, whole hosts that cannot be reached, and a log of
// every request ("HEAD url", "GET url"). Shared by the test and the client the patcher owns.
class FakeMirrors {
public:
    void serve(const std::string& url, Route route);
    void serve(const std::string& url, const std::string& body) { serve(url, Route(200, body)); }
    // Every URL that starts with the prefix fails with a transport error before any answer.
    void kill(const std::string& urlPrefix);
    std::vector<std::string> requests() const;
    int count(const std::string& request) const;

    std::unique_ptr<http::Client> makeClient();
    http::ClientOptions lastOptions;

    // For the client.
    Route lookup(const std::string& method, const std::string& url);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> faultsLeft_;
    std::vector<std::string> dead_;
    std::vector<std::string> requests_;
};

}  // namespace pkv::test
