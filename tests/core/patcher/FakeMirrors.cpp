// SPDX-License-Identifier: Apache-2.0
#include "FakeMirrors.h"

#include <algorithm>
#include <atomic>

namespace pkv::test {
namespace {

// Plays back, for each HTTP call, the Route that the shared FakeMirrors looks up. Both head and
// get pass through answer() first, so a closed client or a connection fault throws before the
// status is examined, and a status outside 200 to 299 throws before any body byte is delivered.
// The client holds only a reference, so the FakeMirrors must outlive it.
class FakeClient : public http::Client {
public:
    explicit FakeClient(FakeMirrors& mirrors) : mirrors_(mirrors) {}

    http::ResponseHead head(const std::string& url) override {
        Route r = answer("HEAD", url);
        if (r.status < 200 || r.status > 299) throw HttpStatusError(r.status, url);
        http::ResponseHead head{r.status, {}};
        if (r.contentLength) head.headers["content-length"] = std::to_string(r.body.size());
        return head;
    }

    http::ResponseHead get(const std::string& url,
                           const std::function<void(const char*, std::size_t)>& onChunk) override {
        Route r = answer("GET", url);
        if (r.status < 200 || r.status > 299) throw HttpStatusError(r.status, url);
        // A mid-body fault delivers the first half, rounded down, and then throws: of 5 bytes, 2
        // arrive.
        std::size_t limit = r.fault == Route::Fault::TransportMidBody ? r.body.size() / 2 : r.body.size();
        // The chunk size must not be zero, or the offset would never advance. 20000 bytes in
        // chunks of 8192 arrive as 8192, 8192 and 3616; an empty body makes no callback.
        for (std::size_t at = 0; at < limit; at += r.chunk) {
            if (r.beforeChunk) r.beforeChunk(at);
            onChunk(r.body.data() + at, std::min(r.chunk, limit - at));
        }
        if (r.fault == Route::Fault::TransportMidBody) throw TransportError("Connection reset by peer", url);
        return http::ResponseHead{r.status, {{"content-length", std::to_string(r.body.size())}}};
    }

    void close() override { closed_ = true; }

private:
    Route answer(const std::string& method, const std::string& url) {
        // Checked before the lookup, so a call after close is neither logged nor counted against
        // the route's faults.
        if (closed_) throw TransportError("client closed", url);
        Route r = mirrors_.lookup(method, url);
        // The lookup has released the mutex by now, so the callback may call serve() or kill();
        // this answer, already copied, stays as it was.
        if (r.onRequest && method == "GET") r.onRequest();
        if (r.fault == Route::Fault::Transport) throw TransportError("Could not connect to server", url);
        if (r.fault == Route::Fault::Tls) throw TlsError("SSL connect error: TLS alert: handshake failure", url);
        return r;
    }

    FakeMirrors& mirrors_;
    std::atomic<bool> closed_{false};
};

}  // namespace

void FakeMirrors::serve(const std::string& url, Route route) {
    std::lock_guard lock(mutex_);
    // Serving a URL again restarts its fault count.
    faultsLeft_[url] = route.faultTimes;
    routes_[url] = std::move(route);
}

void FakeMirrors::kill(const std::string& urlPrefix) {
    std::lock_guard lock(mutex_);
    dead_.push_back(urlPrefix);
}

std::vector<std::string> FakeMirrors::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int FakeMirrors::count(const std::string& request) const {
    // requests() takes the non-recursive mutex itself, so it must not be held here.
    auto all = requests();
    return static_cast<int>(std::count(all.begin(), all.end(), request));
}

std::unique_ptr<http::Client> FakeMirrors::makeClient() { return std::make_unique<FakeClient>(*this); }

// Logs the request even if it then fails; dead prefixes win over routes.
Route FakeMirrors::lookup(const std::string& method, const std::string& url) {
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + url);
    for (const auto& prefix : dead_) {
        if (url.rfind(prefix, 0) == 0) {
            Route dead(0, "", false);
            dead.fault = Route::Fault::Transport;
            dead.faultOnHead = true;
            return dead;
        }
    }
    auto it = routes_.find(url);
    if (it == routes_.end()) return Route(404, "<html><body><h1>404 Not Found</h1></body></html>");
    Route r = it->second;
    int& left = faultsLeft_[url];
    // Such a HEAD uses up none of the faults meant for GET.
    if (method == "HEAD" && !r.faultOnHead) {
        r.fault = Route::Fault::None;
    } else if (r.fault != Route::Fault::None) {
        // With faultTimes 2, two requests fail and the third is answered; -1 matches neither
        // branch, so the fault stays.
        if (left == 0) {
            r.fault = Route::Fault::None;
        } else if (left > 0) {
            --left;
        }
    }
    return r;
}

}  // namespace pkv::test
