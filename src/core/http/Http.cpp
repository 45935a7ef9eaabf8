/*
 * Performs HTTP requests through libcurl in three ways: a download that follows redirects, a POST
 * on a connection of its own, and a pooled client for HEAD and GET calls from several threads. All
 * of them prepare a handle with setCommonOptions, then attach an Exchange, which the header, body
 * and progress callbacks fill while curl_easy_perform blocks. The first two pass the outcome to
 * classify, which tells a missing answer from a broken body; the pooled client turns any failed
 * transfer into an exception. An Exchange serves one transfer and must be attached before it
 * starts.
 */
#include "http/Http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/Sockets.h"
#include "settings/Settings.h"

namespace pkv::http {

TlsOptions TlsOptions::fromSettings() {
    return TlsOptions{settings().ExtraCaFile};
}

// Names are stored in lower case by onHeaderLine and the lookup is exact, so "Content-Type" finds
// nothing where "content-type" does. An empty string means the header came without a value;
// nullopt means it did not come.
std::optional<std::string> ResponseHead::header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

namespace {

// If the initialisation throws, call_once leaves the flag unset and the next caller tries again.
void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
    });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Easy newEasy() {
    ensureCurlInitialised();
    Easy easy(curl_easy_init());
    if (!easy) throw Error("libcurl could not make a transfer handle");
    return easy;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into the caller's text and is valid only as long as that text. Line ends
// are stripped from the back only, where curl's header lines carry them.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool hasHeader(const Headers& headers, std::string_view name) {
    std::string wanted = lowerCase(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lowerCase(h.first) == wanted; });
}

// curl_slist_append returns the head of the list, which is the same pointer once the list has an
// entry. Ownership is therefore released before reset, which would otherwise free the list it has
// just been given. When the append fails, the old list is still owned and is freed as usual.
void append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw Error("out of memory building request headers");
    (void)list.release();
    list.reset(grown);
}

// curl's syntax: "Name: value" sends a header, "Name:" suppresses curl's own, "Name;" sends it empty.
HeaderList requestHeaders(const Headers& headers, std::initializer_list<const char*> suppressed) {
    HeaderList list;
    for (const auto& [name, value] : headers) {
        // A line break inside a name or value would start another header line, and a colon in the
        // name would move the point where the value begins, so the whole request is refused.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            throw Error("invalid request header: " + name);
        }
        append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : suppressed) {
        // A header the caller supplied is left alone, whatever the case of its name; only curl's
        // own default is suppressed.
        if (!hasHeader(headers, name)) append(list, std::string(name) + ":");
    }
    return list;
}

// Adds the extra CA file's certificates to the store curl has already filled with the system roots.
CURLcode addExtraCa(CURL*, void* sslCtx, void* userData) {
    // An empty path means no extra file: the handshake goes on with the store as it is.
    const auto* file = static_cast<const std::string*>(userData);
    if (file->empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    BIO* bio = BIO_new_file(file->c_str(), "r");
    if (!bio) {
        // OpenSSL keeps errors in a queue per thread; an entry left there could be taken for a
        // failure of the TLS connection itself.
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store holds its own reference to a certificate it accepted, so this one is dropped
        // in either case.
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the read loop ends on an expected "no start line"
    // A file that yields no certificate fails the connection, so a wrong path or format shows up
    // instead of being ignored.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// curl's own sockets would be inherited by the game the launcher starts.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    std::intptr_t fd = openUninheritedSocket(address->family, address->socktype, address->protocol);
    return fd == -1 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

// Options every transfer of ours has. `extraCaFile` must outlive the handle's transfers.
void setCommonOptions(CURL* easy, const std::string& extraCaFile, double connectTimeoutSeconds,
                      double stallTimeoutSeconds) {
    // Keeps curl from using signals for time-outs, which is required when several threads transfer
    // at once.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    // validStatusLine accepts only HTTP/1.0 and HTTP/1.1, so an answer over HTTP/2 would be
    // rejected by the transfers that check the line.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&extraCaFile));
    // Zero or less leaves curl's default in place. Rounding up keeps a tiny value from becoming 0,
    // which curl also reads as its default: 0.0004 s becomes 1 ms.
    if (connectTimeoutSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(connectTimeoutSeconds * 1000)));
    }
    if (stallTimeoutSeconds > 0) {
        // curl averages the speed over its last few seconds, so after a burst it notices a stall late;
        // the progress callback (onProgress) is what ends a stall on time, this is a backstop.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // This option takes whole seconds, so 2.3 becomes 3.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(stallTimeoutSeconds))));
    }
}

// A status line as HTTP/1.x defines it: version, a three-digit code from 100 to 599, an optional reason.
bool validStatusLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The shortest valid line, such as "HTTP/1.1 200", has 12 characters. Testing the size first
    // makes the fixed positions below valid to read: the minor version at 7, a space at 8 and the
    // code at 9 to 11.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ') {
        return false;
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(line[9]) || !digit(line[10]) || !digit(line[11]) || line[9] < '1' || line[9] > '5') return false;
    // The code must end the line or be followed by a space, so "HTTP/1.1 2000" is rejected.
    return line.size() == 12 || line[12] == ' ';
}

// What one curl_easy_perform saw, filled by the header and body callbacks.
struct Exchange {
    CURL* easy = nullptr;
    // PooledClient turns this off; fetch and postOnNewConnection keep it on.
    bool checkStatusLine = true;
    bool inHead = false;          // between a status line and the blank line after its headers
    bool statusLineSeen = false;  // a status line curl accepted reached us
    bool statusLineInvalid = false;
    bool headersDone = false;  // the final answer's headers are complete
    int code = 0;
    std::map<std::string, std::string> headers;

    std::string body;
    // Applies only while onChunk is null. At the default of 0 the first body byte ends the
    // transfer, so a caller that collects a body must set it.
    std::size_t maxBody = 0;
    bool bodyTooLong = false;
    // Not owned; must stay valid until the transfer ends. When set, `body` stays empty.
    const std::function<void(const char*, std::size_t)>* onChunk = nullptr;
    std::exception_ptr chunkFailure;

    // No byte in either direction for stallSeconds once the request is under way: the transfer ends.
    double stallSeconds = 0;
    // Counted here because the byte counts curl passes to onProgress cover the body, not the
    // headers.
    std::size_t headerBytes = 0;
    // No real count equals -1, so the first look at a transfer is taken as progress and sets
    // lastProgress.
    curl_off_t lastCount = -1;
    std::chrono::steady_clock::time_point lastProgress;
    bool stalled = false;
    // Null when the transfer cannot be cancelled from outside.
    const std::atomic<bool>* cancelled = nullptr;
};

// curl calls this once per complete header line, status line and closing blank line included.
// Returning anything other than the line's length aborts the transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& x = *static_cast<Exchange*>(userData);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    x.headerBytes += length;
    if (x.headersDone) return length;  // trailers of a chunked body
    if (!x.inHead) {
        x.inHead = true;
        x.statusLineSeen = true;
        // Drops the headers of an earlier 1xx answer, so that only those of the final answer
        // remain.
        x.headers.clear();
        if (x.checkStatusLine && !validStatusLine(line)) {
            x.statusLineInvalid = true;
            return 0;  // stops the transfer
        }
        auto space = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
        // Without a space the code is 0, which is treated as a final answer below.
        x.code = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    if (trimmed(line).empty()) {
        x.inHead = false;
        if (x.code >= 200 || x.code == 0) x.headersDone = true;  // 1xx answers are followed by the real one
        return length;
    }
    // Splits at the first colon only, so a value may contain colons itself.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name = lowerCase(trimmed(line.substr(0, colon)));
    std::string value(trimmed(line.substr(colon + 1)));
    auto [it, inserted] = x.headers.emplace(name, value);
    // A repeated header is joined in order of arrival: "a" and then "b" become "a, b".
    if (!inserted) it->second += ", " + value;
    return length;
}

// Hands the bytes to onChunk if there is one, otherwise collects them up to maxBody.
std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& x = *static_cast<Exchange*>(userData);
    const std::size_t length = size * count;
    if (x.onChunk) {
        try {
            (*x.onChunk)(data, length);
        } catch (...) {
            // An exception must not pass through curl's C code, so it is kept here and rethrown by
            // PooledClient::perform after curl has returned.
            x.chunkFailure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    // A body of exactly maxBody bytes is accepted. With a limit of 10 and 8 bytes held, a block of
    // 5 adds 2 and then ends the transfer, so the caller still gets the first 10.
    if (x.body.size() + length > x.maxBody) {
        x.body.append(data, x.maxBody - x.body.size());
        x.bodyTooLong = true;
        return CURL_WRITEFUNC_ERROR;
    }
    x.body.append(data, length);
    return length;
}

// curl calls this regularly, also while no data moves, and a non-zero return aborts the transfer.
// The cancel flag is read first so that it works even when stall detection is off.
int onProgress(void* userData, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& x = *static_cast<Exchange*>(userData);
    if (x.cancelled && x.cancelled->load()) return 1;
    if (x.stallSeconds <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    curl_off_t started = 0;  // connecting has its own time-out; the stall clock starts with the request
    curl_easy_getinfo(x.easy, CURLINFO_PRETRANSFER_TIME_T, &started);
    const curl_off_t count = received + sent + static_cast<curl_off_t>(x.headerBytes);
    // While `started` is 0 the connection is still being set up and the clock is pushed forward on
    // every call; afterwards only a changed byte count does so.
    if (started == 0 || count != x.lastCount) {
        x.lastCount = count;
        x.lastProgress = now;
        return 0;
    }
    if (now - x.lastProgress >= std::chrono::duration<double>(x.stallSeconds)) {
        x.stalled = true;
        return 1;
    }
    return 0;
}

// The handle keeps bare pointers to `x`, so `x` must outlive the transfer, and a handle used again
// needs a new attach first. Without NOPROGRESS at 0 curl would not call onProgress, and neither
// stalls nor cancelling would be noticed.
void attach(CURL* easy, Exchange& x, double stallSeconds) {
    x.easy = easy;
    x.stallSeconds = stallSeconds;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
}

std::string describe(CURLcode code, const char* detail, const Exchange& x) {
    // A stall reaches curl as an abort by the callback, so its own text would not mention a
    // time-out.
    if (x.stalled) {
        std::ostringstream text;
        text << "time-out: no data moved for " << x.stallSeconds << " s";
        return text.str();
    }
    std::string text = curl_easy_strerror(code);
    // `detail` is empty when curl had nothing to add, provided the caller cleared it before the
    // transfer.
    if (detail && *detail) text += ": " + std::string(trimmed(detail));
    return text;
}

// The dividing line is the end of the final answer's headers: a failure before it leaves no usable
// answer, while one after it (BodyFailure) leaves a status and perhaps part of the body.
enum class Outcome { Complete, NoValidStatusLine, TransportFailure, BodyFailure };

// The order of the tests matters. A rejected status line also sets statusLineSeen, so it has to be
// tested before that flag, and headersDone implies a status line, so it too comes first.
Outcome classify(CURL* easy, CURLcode code, const Exchange& x) {
    if (code == CURLE_OK) return Outcome::Complete;
    if (x.statusLineInvalid) return Outcome::NoValidStatusLine;
    if (x.headersDone) return Outcome::BodyFailure;
    if (x.statusLineSeen) return Outcome::TransportFailure;
    switch (code) {
        case CURLE_GOT_NOTHING:         // closed before a byte of answer
        case CURLE_WEIRD_SERVER_REPLY:  // a line curl cannot read as a status line
            return Outcome::NoValidStatusLine;
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // After the request went out this is an HTTP/0.9 answer (no status line) or an unknown version.
            long sent = 0;
            curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
            // With nothing sent, the URL's scheme was refused before any exchange, so no server
            // answered wrongly.
            return sent > 0 ? Outcome::NoValidStatusLine : Outcome::TransportFailure;
        }
        default:
            return Outcome::TransportFailure;
    }
}

std::string bodyFailureText(CURLcode code, const char* detail, const Exchange& x) {
    // curl would report only a write error here, since the body callback refused the data.
    if (x.bodyTooLong) return "body longer than " + std::to_string(x.maxBody) + " bytes";
    return describe(code, detail, x);
}

// The flag is needed beside the code because a stall found by onProgress ends with curl's code for
// a callback abort.
bool isTimeOut(CURLcode code, const Exchange& x) {
    return x.stalled || code == CURLE_OPERATION_TIMEDOUT;
}

bool isHttps(const std::string& url) {
    return url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- fetch -----------------------------------------------------------------------------------------------

FetchResult fetch(const std::string& url, const FetchOptions& options) {
    Easy easy = newEasy();
    setCommonOptions(easy.get(), options.tls.extraCaFile, options.connectTimeoutSeconds, options.stallTimeoutSeconds);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https,http");
    HeaderList headers = requestHeaders(options.headers, {});
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    char detail[CURL_ERROR_SIZE];
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);

    using Clock = std::chrono::steady_clock;
    const bool limited = options.totalTimeoutSeconds > 0;
    // Negative values are raised to 0 to keep the sum sensible; the deadline is used only when
    // `limited` is true.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, options.totalTimeoutSeconds)));

    // Redirects are followed here rather than by curl, so that each answer's headers are known to be
    // complete before its body is read, and a failure after a redirect is told apart from a broken body.
    std::string current = url;
    for (int followed = 0;; ++followed) {
        if (limited) {
            // The deadline covers the whole chain of redirects, so the remainder is worked out
            // again for every hop. It must be above 0 when passed on, because curl takes 0 as no
            // limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw TransportError("time-out before an answer arrived", current);
            curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        }
        // A new Exchange per hop keeps a redirect's body, headers and flags out of the next
        // answer.
        Exchange x;
        x.maxBody = options.maxBodyBytes;
        attach(easy.get(), x, options.stallTimeoutSeconds);
        curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
        // Clears the text of the previous hop, which describe would otherwise add to a later
        // error.
        detail[0] = '\0';
        CURLcode code = curl_easy_perform(easy.get());
        switch (classify(easy.get(), code, x)) {
            case Outcome::NoValidStatusLine:
                throw TransportError("invalid answer: no valid status line (" + describe(code, detail, x) + ")",
                                     current);
            case Outcome::TransportFailure:
                throw TransportError(describe(code, detail, x), current);
            case Outcome::BodyFailure:
                // The status comes from the header callback, and the body holds whatever arrived
                // before the failure.
                return FetchResult{x.code, std::move(x.body), bodyFailureText(code, detail, x)};
            case Outcome::Complete:
                break;
        }
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
        // Redirects that are switched off or name no target fall through and are returned like any
        // other answer.
        if (options.followRedirects && isFollowedRedirect(status) && location) {
            // `followed` counts the redirects already taken, so a limit of 5 allows five and the
            // sixth throws. The error names the first URL, not the last one reached.
            if (followed >= options.maxRedirects) {
                throw TransportError("too many redirects (more than " + std::to_string(options.maxRedirects) + ")",
                                     url);
            }
            if (!isHttps(location)) {
                throw TransportError("redirect to a non-https address refused: " + std::string(location), current);
            }
            // Assigning makes a copy; the text behind `location` belongs to the handle.
            current = location;
            continue;
        }
        return FetchResult{status, std::move(x.body), std::nullopt};
    }
}

// ---- postOnNewConnection -----------------------------------------------------------------------------------

PostResult postOnNewConnection(const std::string& host, int port, const std::string& path, const Headers& headers,
                               const std::string& body, const PostOptions& options) {
    // A colon in the host marks an IPv6 literal, which needs brackets in a URL so that its colons
    // are not read as the start of the port.
    const bool literalV6 = host.find(':') != std::string::npos;
    const std::string url = "https://" + (literalV6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;

    Easy easy = newEasy();
    setCommonOptions(easy.get(), options.tls.extraCaFile, options.connectTimeoutSeconds, options.stallTimeoutSeconds);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
    // Closes the connection after the exchange instead of keeping it for another one.
    curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
    // curl does not copy the body but reads it during the transfer; the caller's string lives
    // until this function returns.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
    // With an explicit size, a body containing zero bytes is sent whole; curl would otherwise stop
    // at the first one.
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
        case Outcome::NoValidStatusLine:
            // Unlike fetch, this reports an unreadable answer in the result and throws only when
            // the transport failed before the headers were complete.
            result.statusLineValid = false;
            return result;
        case Outcome::TransportFailure:
            throw TransportError(describe(code, detail, x), url);
        case Outcome::BodyFailure:
            result.status = x.code;
            result.body = std::move(x.body);
            result.bodyError = bodyFailureText(code, detail, x);
            // Lets the caller tell a body that stopped coming from one that was too long or broke
            // off.
            result.bodyTimedOut = isTimeOut(code, x);
            return result;
        case Outcome::Complete:
            break;
    }
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(x.body);
    return result;
}

// ---- The shared client ---------------------------------------------------------------------------------------

namespace {

// Transfer handles are pooled: each keeps its own live connections, and a request takes whichever
// handle is free, so every thread reuses the connections the others opened. (curl cannot share one
// connection cache between threads that transfer at the same time; DNS and TLS sessions it can.)
class PooledClient final : public Client {
public:
    // The options are copied because handles point at the CA file path inside options_ for as long
    // as they live. DNS entries and TLS sessions are shared by handles on different threads, which
    // is why curl needs the lock callbacks.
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

    // Waits until every borrowed handle is back, since the share may be cleaned up only when no
    // handle uses it. The calls in progress are cut short by close(), so the wait does not last
    // for their full length.
    ~PooledClient() override {
        close();
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return busy_ == 0; });
        lock.unlock();
        curl_share_cleanup(share_);
    }

    // The null callback is what makes perform send a HEAD request.
    ResponseHead head(const std::string& url) override { return perform(url, nullptr); }

    ResponseHead get(const std::string& url, const std::function<void(const char*, std::size_t)>& onChunk) override {
        return perform(url, &onChunk);
    }

    // May be called more than once: a later call finds no idle handles. Requests that start
    // afterwards throw in acquire.
    void close() override {
        std::vector<CURL*> idle;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            closing_ = true;
            // Moving the handles out lets the slow closing of connections happen without holding
            // the mutex.
            idle.swap(idle_);
        }
        // Cleaning a handle up closes the connections it keeps; busy ones are cleaned when handed back.
        for (CURL* easy : idle) curl_easy_cleanup(easy);
    }

private:
    // There is one mutex per kind of shared data, so DNS and TLS session access do not block each
    // other. The access mode is ignored, which makes readers exclusive too.
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<PooledClient*>(self)->shareLocks_[static_cast<std::size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* self) {
        static_cast<PooledClient*>(self)->shareLocks_[static_cast<std::size_t>(data)].unlock();
    }

    CURL* acquire(const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw TransportError("HTTP client closed", url);
            // Counted under the same lock as the closed_ test, so the destructor also waits for a
            // handle that is still being created.
            ++busy_;
            if (!idle_.empty()) {
                // Takes the handle returned last.
                CURL* easy = idle_.back();
                idle_.pop_back();
                return easy;
            }
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            // Undoes the count taken above; without it the destructor would wait for ever.
            release(nullptr);
            throw Error("libcurl could not make a transfer handle");
        }
        setCommonOptions(easy, options_.tls.extraCaFile, options_.connectTimeoutSeconds, options_.stallTimeoutSeconds);
        // These options are set once and stay with the handle; perform sets only what differs
        // between requests.
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
        return easy;
    }

    void release(CURL* easy) {
        std::lock_guard lock(mutex_);
        if (easy) {
            // close() could not reach this handle while it was in use, so it is cleaned up here,
            // before busy_ drops and the destructor may go on to free the share.
            if (closed_) {
                curl_easy_cleanup(easy);
            } else {
                idle_.push_back(easy);
            }
        }
        --busy_;
        // Notifying under the lock keeps a waiting destructor from finishing while this call still
        // uses the condition variable.
        released_.notify_all();
    }

    ResponseHead perform(const std::string& url, const std::function<void(const char*, std::size_t)>* onChunk) {
        CURL* easy = acquire(url);
        // Returns the handle on every way out, including the exceptions thrown below.
        struct Release {
            PooledClient* self;
            CURL* easy;
            ~Release() { self->release(easy); }
        } releaseOnExit{this, easy};

        Exchange x;
        x.checkStatusLine = false;  // whatever answer arrives is used; its status is not examined here
        x.onChunk = onChunk;
        x.cancelled = &closing_;  // close() ends transfers in progress
        attach(easy, x, options_.stallTimeoutSeconds);
        char detail[CURL_ERROR_SIZE];
        detail[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // A pooled handle remembers the method of its last request, so both branches set it; a GET
        // after a HEAD would otherwise bring no body.
        if (onChunk) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        }
        CURLcode code = curl_easy_perform(easy);
        // The handle outlives `detail`, so it must not keep a pointer to it.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        // Comes before the checks of `code`, which would report the callback's own exception as a
        // plain transport error.
        if (x.chunkFailure) std::rethrow_exception(x.chunkFailure);
        // Nothing was exchanged: the URL itself is at fault, not the server it names.
        if (code == CURLE_URL_MALFORMAT) throw InvalidUrlError(describe(code, detail, x), url);
        if (code != CURLE_OK) {
            // Once closing has begun, any failure is reported as the client being closed, because
            // the abort by onProgress would read as an unclear curl error.
            throw TransportError(closing_.load() ? "HTTP client closed" : describe(code, detail, x), url);
        }
        ResponseHead result;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
        result.headers = std::move(x.headers);
        return result;
    }

    // Must not change after construction, as the handles hold a pointer into it.
    ClientOptions options_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
    // One list used by all handles; it is built in the constructor and only read afterwards.
    HeaderList headers_;

    // Guards idle_, busy_ and closed_.
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<CURL*> idle_;
    int busy_ = 0;
    bool closed_ = false;
    // Atomic because onProgress reads it during transfers without taking mutex_.
    std::atomic<bool> closing_{false};
};

}  // namespace

std::unique_ptr<Client> makeClient(const ClientOptions& options) {
    return std::make_unique<PooledClient>(options);
}

}  // namespace pkv::http
