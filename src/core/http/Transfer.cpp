// SPDX-License-Identifier: Apache-2.0
#include "http/Transfer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/Sockets.h"

namespace pkv::http::detail {

namespace {

std::string lowerCase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool hasHeader(const Headers& headers, std::string_view name) {
    std::string wanted = lowerCase(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lowerCase(h.first) == wanted; });
}

// The certificates every TLS connection trusts: the roots curl would load itself (its CA file and
// directory), plus the extra CA file's. Reading the system's bundle costs tens of milliseconds of CPU, which
// curl would spend again on every new connection; the store is built once per process for each extra CA
// file and shared by every connection (OpenSSL locks a store inside). No value when a named file cannot
// be read or holds no certificate.
X509_STORE* trustStore(const std::string& extraCaFile) {
    // Never destroyed: a detached thread may still connect while the process exits.
    static auto* mutex = new std::mutex;
    static auto* stores = new std::map<std::string, X509_STORE*>;
    std::lock_guard lock(*mutex);
    if (auto it = stores->find(extraCaFile); it != stores->end()) return it->second;

    char* caFile = nullptr;
    char* caPath = nullptr;
    {
        Easy defaults(curl_easy_init());
        if (defaults) {
            curl_easy_getinfo(defaults.get(), CURLINFO_CAINFO, &caFile);
            curl_easy_getinfo(defaults.get(), CURLINFO_CAPATH, &caPath);
        }
    }
    X509_STORE* store = X509_STORE_new();
    bool ok = store != nullptr;
    // The CA file whole, so that the store is never written once connections use it; a directory is looked
    // up lazily, adding certificates while other connections read the store, so it serves only when there
    // is no file (where both are set, as on Debian, they hold the same roots).
    if (ok && caFile && *caFile) {
        ok = X509_STORE_load_file(store, caFile) == 1;
    } else if (ok && caPath && *caPath) {
        ok = X509_STORE_load_path(store, caPath) == 1;
    }
    if (ok && !extraCaFile.empty()) {
        BIO* bio = BIO_new_file(extraCaFile.c_str(), "r");
        int added = 0;
        if (bio) {
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                if (X509_STORE_add_cert(store, cert) == 1) ++added;
                X509_free(cert);
            }
            BIO_free(bio);
        }
        ok = added > 0;
    }
    ERR_clear_error();  // a read loop ends on an expected "no start line"
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;  // not kept: the file may be readable at the next connection
    }
    // As curl sets its own store: trusted certificates first, and an intermediate may be the anchor.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // OpenSSL fills a certificate's cached extensions on its first use in a verification, writing into an
    // object that other connections read at the same time: filled here, before any connection has it.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_check_purpose(cert, -1, 0);
    }
    stores->emplace(extraCaFile, store);
    return store;
}

CURLcode useTrustStore(CURL*, void* sslCtx, void* userData) {
    X509_STORE* store = trustStore(*static_cast<const std::string*>(userData));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
    return CURLE_OK;
}

// curl's own sockets would be inherited by the game the launcher starts.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    std::intptr_t fd = openUninheritedSocket(address->family, address->socktype, address->protocol);
    return fd == -1 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

// A status line as HTTP/1.x defines it: version, a three-digit code from 100 to 599, an optional reason.
bool validStatusLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ') {
        return false;
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(line[9]) || !digit(line[10]) || !digit(line[11]) || line[9] < '1' || line[9] > '5') return false;
    return line.size() == 12 || line[12] == ' ';
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& x = *static_cast<Exchange*>(userData);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    x.headerBytes += length;
    if (x.headersDone) return length;  // trailers of a chunked body
    if (!x.inHead) {
        x.inHead = true;
        x.statusLineSeen = true;
        x.headers.clear();
        if (x.checkStatusLine && !validStatusLine(line)) {
            x.statusLineInvalid = true;
            return 0;  // stops the transfer
        }
        auto space = line.find(' ');
        x.code = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    if (trimmed(line).empty()) {
        x.inHead = false;
        if (x.code >= 200 || x.code == 0) x.headersDone = true;  // 1xx answers are followed by the real one
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name = lowerCase(trimmed(line.substr(0, colon)));
    std::string value(trimmed(line.substr(colon + 1)));
    auto [it, inserted] = x.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
    return length;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& x = *static_cast<Exchange*>(userData);
    const std::size_t length = size * count;
    if (x.rejectErrorStatus && !isSuccessStatus(x.code)) {
        x.statusRejected = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (x.onChunk) {
        try {
            (*x.onChunk)(data, length);
        } catch (...) {
            x.chunkFailure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    if (x.body.size() + length > x.maxBody) {
        x.body.append(data, x.maxBody - x.body.size());
        x.bodyTooLong = true;
        return CURL_WRITEFUNC_ERROR;
    }
    x.body.append(data, length);
    return length;
}

int onProgress(void* userData, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& x = *static_cast<Exchange*>(userData);
    if (x.cancelled && x.cancelled->load()) return 1;
    if (x.onProgress) {
        try {
            (*x.onProgress)();
        } catch (...) {
            x.chunkFailure = std::current_exception();
            return 1;
        }
    }
    if (x.stallSeconds <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (x.heldBack) {  // paused by its reader: no byte is expected
        x.lastProgress = now;
        return 0;
    }
    curl_off_t started = 0;  // connecting has its own time-out; the stall clock starts with the request
    curl_easy_getinfo(x.easy, CURLINFO_PRETRANSFER_TIME_T, &started);
    const curl_off_t count = received + sent + static_cast<curl_off_t>(x.headerBytes);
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

}  // namespace

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
    });
}

Easy newEasy() {
    ensureCurlInitialised();
    Easy easy(curl_easy_init());
    if (!easy) throw Error("libcurl could not make a transfer handle");
    return easy;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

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
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            throw Error("invalid request header: " + name);
        }
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one header line
        append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* name : suppressed) {
        if (!hasHeader(headers, name)) append(list, std::string(name) + ":");
    }
    return list;
}

void setCommonOptions(CURL* easy, const std::string& extraCaFile, double connectTimeoutSeconds,
                      double stallTimeoutSeconds, const MinimumRate& minimumRate) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A time-out while the name lookup still runs leaves the lookup's thread to end by itself; without
    // this curl waits for it, past every time-out (a DNS server that never answers).
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl reads no CA file of its own: the shared store replaces what it would have read.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&extraCaFile));
    if (connectTimeoutSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(connectTimeoutSeconds * 1000)));
    }
    // curl's low-speed check is the minimum rate. A stall (no byte at all) is ended on time by the progress
    // callback (onProgress); without a minimum rate the check stays as its backstop.
    if (minimumRate.windowSeconds > 0 && minimumRate.bytesPerSecond > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                         std::max(1L, static_cast<long>(std::ceil(minimumRate.bytesPerSecond))));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(std::ceil(minimumRate.windowSeconds))));
    } else if (stallTimeoutSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(stallTimeoutSeconds))));
    }
}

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
    if (x.stalled) {
        std::ostringstream text;
        text << "time-out: no data moved for " << x.stallSeconds << " s";
        return text.str();
    }
    std::string text = curl_easy_strerror(code);
    if (code == CURLE_BAD_CONTENT_ENCODING) {  // curl's own text names no coding
        auto coding = x.headers.find("content-encoding");
        text = "body in a coding that cannot be decoded (Content-Encoding: " +
               (coding == x.headers.end() ? std::string("none") : coding->second) + ")";
    }
    if (detail && *detail) text += ": " + std::string(trimmed(detail));
    return text;
}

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
            return sent > 0 ? Outcome::NoValidStatusLine : Outcome::TransportFailure;
        }
        default: return Outcome::TransportFailure;
    }
}

std::string bodyFailureText(CURLcode code, const char* detail, const Exchange& x) {
    if (x.bodyTooLong) return "body longer than " + std::to_string(x.maxBody) + " bytes";
    return describe(code, detail, x);
}

bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

ResponseHead finishedExchange(CURL* easy, CURLcode code, const char* detail, Exchange& x, const std::string& url,
                              bool closed) {
    if (x.chunkFailure) std::rethrow_exception(x.chunkFailure);
    ResponseHead result;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    if (x.statusRejected) throw HttpStatusError(result.status, url);
    // Nothing was exchanged: the URL itself is at fault, not the server it names.
    if (code == CURLE_URL_MALFORMAT) throw InvalidUrlError(describe(code, detail, x), url);
    if (code != CURLE_OK) {
        if (closed) throw TransportError("HTTP client closed", url);
        throwExchangeFailure(easy, code, describe(code, detail, x), url);
    }
    if (!isSuccessStatus(result.status)) throw HttpStatusError(result.status, url);
    result.headers = std::move(x.headers);
    return result;
}

bool failedToConnect(CURL* easy, CURLcode code, const Exchange& x) {
    if (x.statusLineSeen || code == CURLE_OK) return false;
    curl_off_t requestSent = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &requestSent);
    return requestSent == 0 &&
           (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR ||
            code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR);
}

std::string hostKey(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
    std::string key;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value) {
            key += value;
            curl_free(value);
        }
        key += '|';
    }
    return key;
}

bool isTimeOut(CURLcode code, const Exchange& x) { return x.stalled || code == CURLE_OPERATION_TIMEDOUT; }

void throwExchangeFailure(CURL* easy, CURLcode code, const std::string& what, const std::string& url) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: throw UnreachableError(what, url);
        case CURLE_OPERATION_TIMEDOUT: {
            // Timed out before a connection was made (a reused connection counts as made).
            curl_off_t connected = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0) throw UnreachableError(what, url);
            throw TransportError(what, url);
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT: throw TlsError(what, url);
        default: throw TransportError(what, url);
    }
}

}  // namespace pkv::http::detail
