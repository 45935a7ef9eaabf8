// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cstring>
#include <set>

#include "http/Transfer.h"

namespace pkv::http::detail {

namespace {

// Bytes of a body that wait for their reader; one more piece from curl may go over it before the
// transfer pauses.
constexpr std::size_t kBufferBytes = 1u << 20;

}  // namespace

// One transfer, shared by the thread inside get() and the transfer thread. get() owns it while the
// queues hold bare pointers, so once queued it may be destroyed only after done is set. Until then
// the easy handle and x belong to the transfer thread.
struct StreamedTransfers::Job {
    std::string url;
    std::string host;
    Easy easy;
    HeaderList headers;
    Exchange x;
    char detail[CURL_ERROR_SIZE] = {};
    StreamedTransfers* owner = nullptr;
    int crowdedRetries = 0;
    std::uint64_t answersAtStart = 0;

    // Under the owner's mutex.
    std::condition_variable changed;
    std::string buffer;
    std::optional<ResponseHead> head;
    bool paused = false;
    bool dropped = false;
    bool done = false;
    CURLcode code = CURLE_OK;
};

// Transfers whose URLs share a hostKey(). Only the transfer thread touches it, hence no lock. The
// limit caps running transfers; collectFinished() lowers it and nothing raises it again.
struct StreamedTransfers::Host {
    std::deque<Job*> waiting;
    std::set<Job*> running;
    int limit = kStreamConnectionsPerHost;
    std::uint64_t answers = 0;  // transfers that got an answer
};

// Runs before the first attempt and before each retry, so that nothing a failed attempt recorded
// survives. attach() installs its own body callback, so onBody must be set after it.
void StreamedTransfers::prepare(Job& job) {
    job.x = Exchange{};
    // For HTTP/2 curl passes a line such as "HTTP/2 200", which the HTTP/1.x check would refuse.
    job.x.checkStatusLine = false;
    job.x.rejectErrorStatus = true;
    job.x.cancelled = settings_.closed;
    attach(job.easy.get(), job.x, settings_.options->stallTimeoutSeconds);
    curl_easy_setopt(job.easy.get(), CURLOPT_WRITEFUNCTION, &StreamedTransfers::onBody);
    curl_easy_setopt(job.easy.get(), CURLOPT_WRITEDATA, &job);
}

StreamedTransfers::StreamedTransfers(const BatchSettings& settings) : settings_(settings) {
    multi_ = curl_multi_init();
    if (!multi_) throw Error("libcurl could not make a multi handle");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kStreamConnectionsPerHost));
    thread_ = std::thread([this] { loop(); });
}

StreamedTransfers::~StreamedTransfers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Ends a poll in progress so that the loop sees stopping_ at once. The join must come before
    // the cleanup, because the loop uses multi_ until it returns.
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
}

// Queues the transfer, then acts as its reader until it ends: the callbacks run on the caller's
// thread without the lock, so a slow one does not block the transfer thread. An answer with no
// body reaches neither callback; its head is only in the return value.
ResponseHead StreamedTransfers::get(const std::string& url, const StreamedGet& request) {
    // On the heap, where a sanitizer sees any use the transfer thread would make of it once it is gone.
    auto owned = std::make_unique<Job>();
    Job& job = *owned;
    job.owner = this;
    job.url = url;
    job.host = hostKey(url);
    job.easy = newEasy();
    CURL* easy = job.easy.get();
    const ClientOptions& options = *settings_.options;
    setCommonOptions(easy, options.tls.extraCaFile, options.connectTimeoutSeconds, options.stallTimeoutSeconds,
                     options.minimumRate);
    // Without a minimum rate curl's low-speed check is only a stall's backstop, and it would count a pause
    // of ours as one; the progress callback knows them apart.
    if (options.minimumRate.windowSeconds <= 0 || options.minimumRate.bytesPerSecond <= 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    }
    // HTTP/2 when the server offers it, every transfer to a host multiplexed on one connection.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waits for a connection still being set up to show whether it can be multiplexed, rather than
    // opening another.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, settings_.share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    for (const curl_slist* h = settings_.headers; h; h = h->next) append(job.headers, h->data);
    if (request.from > 0) {
        // With from = 500 this asks for "bytes=500-". If-Range makes a server whose copy has
        // changed send the whole body with 200 instead of 206, so the reader has to look at the
        // head's status.
        append(job.headers, "Range: bytes=" + std::to_string(request.from) + "-");
        if (!request.ifRange.empty()) append(job.headers, "If-Range: " + request.ifRange);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job.headers.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job.detail);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
    prepare(job);

    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the push: a job queued after the loop has ended would
        // never be marked done.
        if (stopping_) throw TransportError("HTTP client closed", url);
        queued_.push_back(&job);
    }
    curl_multi_wakeup(multi_);

    bool headGiven = false;
    std::string taken;
    std::exception_ptr failure;
    for (;;) {
        std::optional<ResponseHead> head;
        {
            std::unique_lock lock(mutex_);
            job.changed.wait(lock, [&] { return !job.buffer.empty() || job.done; });
            // Tests the buffer rather than done, so that bytes left when the transfer ended are
            // still delivered.
            if (job.buffer.empty()) break;
            // taken is empty here, so the swap empties the buffer without copying, and the
            // callbacks can use the bytes unlocked.
            taken.swap(job.buffer);
            if (job.paused && !job.done) {
                job.paused = false;
                resumed_.push_back(&job);
                curl_multi_wakeup(multi_);
            }
            if (!headGiven) head = job.head;
        }
        try {
            if (!headGiven) {
                headGiven = true;
                if (request.onHead) request.onHead(*head);
            }
            request.onChunk(taken.data(), taken.size());
        } catch (...) {
            failure = std::current_exception();
            std::unique_lock lock(mutex_);
            // A transfer that ended meanwhile is no longer the transfer thread's to drop.
            if (!job.done) {
                job.dropped = true;
                dropped_.push_back(&job);
                curl_multi_wakeup(multi_);
                // The transfer thread may be using the job at this moment; returning before it
                // reports done would destroy the job underneath it.
                job.changed.wait(lock, [&] { return job.done; });
            }
            break;
        }
        taken.clear();
    }
    // The reader's own exception takes precedence over whatever code the transfer ended with.
    if (failure) std::rethrow_exception(failure);
    return finishedExchange(easy, job.code, job.detail, job.x, url, settings_.closed->load());
}

std::size_t StreamedTransfers::onBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& job = *static_cast<Job*>(userData);
    return job.owner->take(job, data, size * count);
}

std::size_t StreamedTransfers::take(Job& job, const char* data, std::size_t length) {
    Exchange& x = job.x;
    // An error answer's body is refused before any of it reaches the reader; finishedExchange()
    // turns the flag into an HttpStatusError.
    if (x.rejectErrorStatus && !isSuccessStatus(x.code)) {
        x.statusRejected = true;
        return CURL_WRITEFUNC_ERROR;
    }
    std::lock_guard lock(mutex_);
    if (job.dropped) return CURL_WRITEFUNC_ERROR;
    if (!job.head) job.head = ResponseHead{x.code, x.headers};
    // The size is tested before appending: at 1048575 bytes one more piece is still taken, at
    // 1048576 the transfer pauses.
    if (job.buffer.size() >= kBufferBytes) {
        job.paused = true;
        x.heldBack = true;
        return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again once resumed
    }
    job.buffer.append(data, length);
    job.changed.notify_one();
    return length;
}

// Each pass takes over what the readers queued, applies resumes and drops, fills free slots, lets
// curl work and reports what ended. Apart from wakeups, the multi handle is used only here while
// the loop runs, since curl handles are not thread-safe.
void StreamedTransfers::loop() {
    int running = 0;
    for (;;) {
        std::deque<Job*> resumed, dropped;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            for (Job* job : queued_) hosts_[job->host].waiting.push_back(job);
            queued_.clear();
            resumed.swap(resumed_);
            dropped.swap(dropped_);
        }
        // Outside the lock: curl hands a resumed transfer's held bytes to its callback at once.
        for (Job* job : resumed) {
            // Cleared before the resume, because that call may run take(), which can pause the
            // transfer again and set the flag anew.
            job->x.heldBack = false;
            job->x.lastProgress = std::chrono::steady_clock::now();
            curl_easy_pause(job->easy.get(), CURLPAUSE_CONT);
        }
        for (Job* job : dropped) {
            Host& host = hosts_[job->host];
            // erase() yields 1 for a job already given to curl; one still waiting has no handle to
            // remove.
            if (host.running.erase(job)) {
                curl_multi_remove_handle(multi_, job->easy.get());
            } else {
                std::erase(host.waiting, job);
            }
            std::lock_guard lock(mutex_);
            std::erase(resumed_, job);
            job->code = CURLE_WRITE_ERROR;
            job->done = true;
            job->changed.notify_one();
        }
        for (auto& [name, host] : hosts_) {
            // Oldest first. A job that start() cannot add takes no slot, so the loop goes on to
            // the next.
            while (static_cast<int>(host.running.size()) < host.limit && !host.waiting.empty()) {
                Job* job = host.waiting.front();
                host.waiting.pop_front();
                start(*job);
            }
        }
        curl_multi_perform(multi_, &running);
        collectFinished();
        // A wakeup sent before the poll begins makes it return at once, so a job queued since the
        // lock was released does not wait out the interval.
        curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
}

void StreamedTransfers::start(Job& job) {
    if (curl_multi_add_handle(multi_, job.easy.get()) == CURLM_OK) {
        Host& host = hosts_[job.host];
        host.running.insert(&job);
        job.answersAtStart = host.answers;
        return;
    }
    std::lock_guard lock(mutex_);
    job.code = CURLE_FAILED_INIT;
    job.done = true;
    // Notified with the lock held: once get() can take the lock and see done, it may destroy the
    // job, and changed with it.
    job.changed.notify_one();
}

void StreamedTransfers::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
        if (!job) continue;
        // Copied first, as removing the handle invalidates message.
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, job->easy.get());
        Host& host = hosts_[job->host];
        host.running.erase(job);
        if (job->x.statusLineSeen) ++host.answers;
        // Tells a host that limits its connections from one that cannot be reached: answers has
        // risen from 3 at the start to 4, say, or a running transfer already has its status line.
        const bool othersAnswered =
            host.answers > job->answersAtStart || std::any_of(host.running.begin(), host.running.end(),
                                                              [](const Job* other) { return other->x.statusLineSeen; });
        // If five run and one cannot connect, the limit becomes 4 and that job goes back to the
        // front of the queue. With none left running the limit is 1, so the retry can still start.
        // Once kCrowdedRetries is used up, the failure is reported.
        if (othersAnswered && job->crowdedRetries < kCrowdedRetries && failedToConnect(job->easy.get(), code, job->x)) {
            // Served no more connections than it answers now: the host's limit, and this one waits its turn.
            host.limit = std::max(1, static_cast<int>(host.running.size()));
            ++job->crowdedRetries;
            prepare(*job);
            host.waiting.push_front(job);
            continue;
        }
        std::lock_guard lock(mutex_);
        // Its reader may have asked for more meanwhile; once it is done, the reader lets go of it.
        std::erase(resumed_, job);
        std::erase(dropped_, job);
        job->code = code;
        job->done = true;
        job->changed.notify_one();
    }
}

}  // namespace pkv::http::detail
