// SPDX-License-Identifier: Apache-2.0
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "http/Transfer.h"

namespace pkv::http {

using namespace detail;

// The lookup is exact and onHeaderLine() stores names in lower case, so "ETag" finds nothing where
// "etag" does. A header the server repeated comes back as one value joined with ", ".
std::optional<std::string> ResponseHead::header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

ResponseHead Client::stream(const std::string& url, const StreamedGet& request) {
    bool started = false;
    return get(url, [&](const char* data, std::size_t size) {
        if (!started && request.onHead) request.onHead(ResponseHead{200, {}});
        started = true;
        request.onChunk(data, size);
    });
}

ResponseHead Client::getDocument(const std::string& url, const DocumentGet& request) {
    return get(url, [&](const char* data, std::size_t size) {
        if (request.onProgress) request.onProgress();
        request.onChunk(data, size);
    });
}

namespace {

// Transfer handles are pooled: each keeps its own live connections, and a request takes whichever
// handle is free, so every thread reuses the connections the others opened. (curl cannot share one
// connection cache between threads that transfer at the same time; DNS and TLS sessions it can.)
class PooledClient final : public Client {
public:
    explicit PooledClient(const ClientOptions& options) : options_(options) {
        ensureCurlInitialised();
        share_ = curl_share_init();
        if (!share_) throw Error("libcurl could not make a share handle");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &PooledClient::lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &PooledClient::unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        append(headers_, "user-agent: " + options_.userAgent);
    }

    ~PooledClient() override {
        close();
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return busy_ == 0; });
        lock.unlock();
        streamed_.reset();
        curl_share_cleanup(share_);
    }

    ResponseHead head(const std::string& url) override { return perform(url, nullptr); }

    ResponseHead get(const std::string& url, const std::function<void(const char*, std::size_t)>& onChunk) override {
        return perform(url, &onChunk);
    }

    ResponseHead getDocument(const std::string& url, const DocumentGet& request) override {
        return perform(url, &request.onChunk, &request.onProgress, true);
    }

    ResponseHead stream(const std::string& url, const StreamedGet& request) override {
        StreamedTransfers* transfers = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw TransportError("HTTP client closed", url);
            ++busy_;
            if (!streamed_) {
                try {
                    streamed_ =
                        std::make_unique<StreamedTransfers>(BatchSettings{&options_, share_, headers_.get(), &closed_});
                } catch (...) {
                    --busy_;
                    throw;
                }
            }
            transfers = streamed_.get();
        }
        struct Release {
            PooledClient* self;
            ~Release() { self->release(nullptr); }
        } releaseOnExit{this};
        return transfers->get(url, request);
    }

    std::unique_ptr<HeadBatch> headBatch() override {
        return makeConcurrentHeadBatch(BatchSettings{&options_, share_, headers_.get(), &closed_});
    }

    void close() override {
        std::vector<CURL*> idle;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            idle.swap(idle_);
            if (busy_ == 0) streamed_.reset();
        }
        // Cleaning a handle up closes the connections it keeps; busy ones are cleaned when handed back,
        // and the streamed transfers' connections when the last of them ends.
        for (CURL* easy : idle) curl_easy_cleanup(easy);
    }

private:
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // Shared access is locked exclusively too, since the unlock callback is not told which
        // kind of access it ends.
        static_cast<PooledClient*>(self)->shareLocks_[static_cast<std::size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* self) {
        static_cast<PooledClient*>(self)->shareLocks_[static_cast<std::size_t>(data)].unlock();
    }

    CURL* acquire(const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw TransportError("HTTP client closed", url);
            ++busy_;
            if (!idle_.empty()) {
                CURL* easy = idle_.back();
                idle_.pop_back();
                return easy;
            }
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            release(nullptr);
            throw Error("libcurl could not make a transfer handle");
        }
        setCommonOptions(easy, options_.tls.extraCaFile, options_.connectTimeoutSeconds, options_.stallTimeoutSeconds,
                         options_.minimumRate);
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
        return easy;
    }

    void release(CURL* easy) {
        std::lock_guard lock(mutex_);
        if (easy) {
            if (closed_) {
                curl_easy_cleanup(easy);
            } else {
                idle_.push_back(easy);
            }
        }
        --busy_;
        // Under the lock, so that the destructor never sees the client idle before they are gone.
        if (closed_ && busy_ == 0) streamed_.reset();
        released_.notify_all();
    }

    // A HEAD without `onChunk`. A compressed GET is asked for in any coding curl decodes; the handle is
    // reset for the next request, which may be a download.
    ResponseHead perform(const std::string& url, const std::function<void(const char*, std::size_t)>* onChunk,
                         const std::function<void()>* onProgress = nullptr, bool compressed = false) {
        CURL* easy = acquire(url);
        struct Release {
            PooledClient* self;
            CURL* easy;
            ~Release() { self->release(easy); }
        } releaseOnExit{this, easy};

        Exchange x;
        x.checkStatusLine = false;  // curl's own reading of the status line is enough here
        x.rejectErrorStatus = true;
        x.onChunk = onChunk;
        if (onProgress && *onProgress) x.onProgress = onProgress;
        x.cancelled = &closed_;  // close() ends transfers in progress
        attach(easy, x, options_.stallTimeoutSeconds);
        char detail[CURL_ERROR_SIZE];
        detail[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, compressed ? "" : nullptr);
        if (onChunk) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        }
        CURLcode code = curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        return finishedExchange(easy, code, detail, x, url, closed_.load());
    }

    ClientOptions options_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
    HeaderList headers_;

    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<CURL*> idle_;
    std::unique_ptr<StreamedTransfers> streamed_;  // started on the first streamed GET
    int busy_ = 0;
    // Set by close(): later requests fail, and transfers in progress end at their next progress call.
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Client> makeClient(const ClientOptions& options) { return std::make_unique<PooledClient>(options); }

}  // namespace pkv::http
