// SPDX-License-Identifier: Apache-2.0
#include <deque>
#include <map>
#include <memory>

#include "http/Transfer.h"

namespace pkv::http {

namespace {

// The fallback of clients that cannot do better: one request at a time, in the order added.
class SequentialHeadBatch final : public HeadBatch {
public:
    explicit SequentialHeadBatch(Client& client) : client_(client) {}

    std::size_t add(const std::string& url) override {
        queued_.emplace_back(nextId_, url);
        return nextId_++;
    }

    void cancel(std::size_t id) override {
        std::erase_if(queued_, [&](const auto& request) { return request.first == id; });
    }

    std::optional<std::pair<std::size_t, HeadOutcome>> next() override {
        if (queued_.empty()) return std::nullopt;
        auto [id, url] = std::move(queued_.front());
        queued_.pop_front();
        HeadOutcome outcome;
        try {
            outcome.head = client_.head(url);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return std::make_pair(id, std::move(outcome));
    }

private:
    Client& client_;
    std::deque<std::pair<std::size_t, std::string>> queued_;
    std::size_t nextId_ = 0;
};

}  // namespace

std::unique_ptr<HeadBatch> Client::headBatch() { return std::make_unique<SequentialHeadBatch>(*this); }

namespace detail {
namespace {

// An HTTP/2 host takes this many requests at once over its connections (a common server's default
// limit of concurrent streams on one connection; curl opens another connection beyond it).
constexpr int kStreamsPerHttp2Host = 100;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Requests are queued per host (scheme, name and port) and started in the order added, no more at once
// than the host's limit: kBatchConnectionsPerHost over HTTP/1.1, where each request holds a connection;
// more once an answer has come over HTTP/2, where they share one. A request waiting in the queue has no
// connection yet, so its time-outs have not begun.
class ConcurrentHeadBatch final : public HeadBatch {
public:
    explicit ConcurrentHeadBatch(const BatchSettings& settings) : settings_(settings), multi_(curl_multi_init()) {
        if (!multi_) throw Error("libcurl could not make a multi handle");
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kBatchConnectionsPerHost));
    }

    ~ConcurrentHeadBatch() override {
        for (auto& [id, request] : requests_) {
            if (request->easy) curl_multi_remove_handle(multi_.get(), request->easy.get());
        }
    }

    ConcurrentHeadBatch(const ConcurrentHeadBatch&) = delete;
    ConcurrentHeadBatch& operator=(const ConcurrentHeadBatch&) = delete;

    std::size_t add(const std::string& url) override {
        const std::size_t id = nextId_++;
        auto request = std::make_unique<Request>();
        request->id = id;
        request->url = url;
        request->host = hostKey(url);
        hosts_[request->host].waiting.push_back(id);
        requests_.emplace(id, std::move(request));
        return id;
    }

    void cancel(std::size_t id) override {
        std::erase_if(completed_, [&](const auto& done) { return done.first == id; });
        auto it = requests_.find(id);
        if (it == requests_.end()) return;
        if (it->second->easy) stop(*it->second);
        requests_.erase(it);  // a waiting request's number stays in its host's queue and is skipped there
    }

    std::optional<std::pair<std::size_t, HeadOutcome>> next() override {
        while (completed_.empty()) {
            startWaiting();
            if (running_ == 0) return std::nullopt;
            int stillRunning = 0;
            curl_multi_perform(multi_.get(), &stillRunning);
            collectFinished();
            if (completed_.empty()) curl_multi_poll(multi_.get(), nullptr, 0, kPollMilliseconds, nullptr);
        }
        auto done = std::move(completed_.front());
        completed_.pop_front();
        return done;
    }

private:
    struct Request {
        std::size_t id = 0;
        std::string url;
        std::string host;
        Easy easy;  // set while the request runs
        Exchange exchange;
        int crowdedRetries = 0;
        std::uint64_t answersAtStart = 0;
        char detail[CURL_ERROR_SIZE] = {};
    };

    struct Host {
        std::deque<std::size_t> waiting;
        int running = 0;
        int limit = kBatchConnectionsPerHost;
        std::uint64_t answers = 0;  // requests that got an answer
    };

    void startWaiting() {
        for (auto& [name, host] : hosts_) {
            while (host.running < host.limit && !host.waiting.empty()) {
                const std::size_t id = host.waiting.front();
                host.waiting.pop_front();
                auto it = requests_.find(id);
                if (it == requests_.end()) continue;  // cancelled while it waited
                start(*it->second);
                it->second->answersAtStart = host.answers;
                ++host.running;
                ++running_;
            }
        }
    }

    void start(Request& request) {
        request.exchange = Exchange{};
        request.easy = newEasy();
        CURL* easy = request.easy.get();
        const ClientOptions& options = *settings_.options;
        setCommonOptions(easy, options.tls.extraCaFile, options.connectTimeoutSeconds, options.stallTimeoutSeconds,
                         options.minimumRate);
        // HTTP/2 when the server offers it in the TLS handshake; and a request waits for the first connection
        // to a host to learn whether it can share it instead of opening one of its own.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_SHARE, settings_.share);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, settings_.headers);
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request.detail);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &request);
        Exchange& x = request.exchange;
        x.checkStatusLine = false;
        x.rejectErrorStatus = true;
        x.cancelled = settings_.closed;
        attach(easy, x, options.stallTimeoutSeconds);
        if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
            request.easy.reset();
            throw Error("libcurl could not add a transfer to its multi handle");
        }
    }

    // Takes a request off the multi handle; its connection stays with the handle for the next one.
    void stop(Request& request) {
        curl_multi_remove_handle(multi_.get(), request.easy.get());
        request.easy.reset();
        --hosts_[request.host].running;
        --running_;
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Request* request = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
            if (!request) continue;
            long version = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_HTTP_VERSION, &version);
            Host& host = hosts_[request->host];
            if (version == CURL_HTTP_VERSION_2_0) host.limit = kStreamsPerHttp2Host;
            if (request->exchange.statusLineSeen) ++host.answers;
            if (host.answers > request->answersAtStart && request->crowdedRetries < kCrowdedRetries &&
                failedToConnect(request->easy.get(), message->data.result, request->exchange)) {
                stop(*request);
                host.limit = std::max(1, host.running);
                ++request->crowdedRetries;
                host.waiting.push_front(request->id);
                continue;
            }
            HeadOutcome outcome;
            try {
                outcome.head = finishedExchange(request->easy.get(), message->data.result, request->detail,
                                                request->exchange, request->url, settings_.closed->load());
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            const std::size_t id = request->id;
            stop(*request);
            requests_.erase(id);
            completed_.emplace_back(id, std::move(outcome));
        }
    }

    BatchSettings settings_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::map<std::size_t, std::unique_ptr<Request>> requests_;  // queued or running
    std::map<std::string, Host> hosts_;
    std::deque<std::pair<std::size_t, HeadOutcome>> completed_;
    std::size_t nextId_ = 0;
    int running_ = 0;
};

}  // namespace

std::unique_ptr<HeadBatch> makeConcurrentHeadBatch(const BatchSettings& settings) {
    return std::make_unique<ConcurrentHeadBatch>(settings);
}

}  // namespace detail
}  // namespace pkv::http
